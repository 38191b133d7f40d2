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
    std::string usb = "pty";        // "pty" or "off"
    bool uid_set = false;
    uint32_t uid[3] = {0, 0, 0};
    std::string state_dir;          // empty until resolved
    uint64_t seed = 1;
    std::string scenario;
    std::string trace_file;
    double trace_hz = 100.0;
    bool exit_on_fatal = false;
    bool resume = false;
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

// Prints to stderr, one line, prefixed with the program name; safe while the
// terminal is in raw mode.
void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fail(int status, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

} // namespace qsim
