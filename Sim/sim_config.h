// The simulator program's own settings, filled by its command-line options.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host_kernel.h"

namespace qsim {

struct Config {
    hostk::Pacing pacing = hostk::Pacing::Realtime;
    double factor = 1.0;
    bool until_set = false;
    hostk::TimeNs until = 0;        // world time at which the run ends
    std::string serial = "-";       // "-" terminal, "pty", or a file
    std::string state_dir;          // empty until resolved
    uint64_t seed = 1;
    std::string scenario;
    std::string trace_file;
    double trace_hz = 100.0;
    bool exit_on_fatal = false;
    bool resume = false;
    bool epoch_set = false;
    int64_t epoch_ns = 0;           // Unix time of world time 0
    std::string serial_where;       // what --serial became: "terminal", a pty's or a file's path
    std::vector<std::string> argv;  // as given, for the re-execution after a reset
};

Config &config();

// Declares the program's own options in the registry (before the world's).
void declare_program_options();
// Parses argv against every registered option. Prints --help and exits 0,
// or prints an error naming --help and exits 2.
void parse_command_line(int argc, char **argv);
// Default per-user state folder, created if missing. Exits 2 with advice
// when it cannot be made.
void resolve_state_dir();
// Takes the state folder's lock, so one simulator runs per folder (a second
// one exits with status 2 naming the first's process id). A resumed process
// already holds it: the lock belongs to the process id, which survives the
// re-execution, through a descriptor kept open across it (inherited_fd,
// from the saved world; -1 for a new run).
void lock_state_dir(int inherited_fd);
int state_lock_fd();

// Free runs are stamped from this fixed epoch so they stay byte-identical:
// 2026-01-01T00:00:00Z.
constexpr int64_t kFreeEpochSeconds = 1767225600;
// --epoch, or its default: the wall clock now (realtime) or the fixed epoch
// (free pacing).
void resolve_epoch();

// Prints to stderr, one line, prefixed with the program name; safe while the
// terminal is in raw mode.
void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fail(int status, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

} // namespace qsim
