// (Implemented in Sim/World/sim_hooks.cpp, so unit tests can link world
// parts; the simulator program drives it.)
// How parts of the simulated world plug into quorbilant-sim without editing
// its main: each part registers a Component (usually through a static
// ComponentRegistrar in its own .cpp) that declares its options, scenario
// commands, trace columns and persistent state, and builds itself once the
// options are known.
//
// Order at start: every component's declare() (so --help lists everything),
// then option parsing (apply callbacks run), then every component's start()
// in registration-name order (the program may declare or start a part ahead
// of the others, sim_registry.h), then, when resuming after a system reset,
// every state restore callback, then the firmware boots.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

struct Component {
    std::string name;
    std::function<void()> declare; // may be empty
    std::function<void()> start;   // may be empty
};

struct ComponentRegistrar {
    explicit ComponentRegistrar(Component c);
};

// ---- options -------------------------------------------------------------------
// apply() gets the value ("" for a flag) and returns false with err set on a
// bad value; the simulator then prints err and exits with status 2.
struct OptionSpec {
    std::string name;    // without the leading "--"
    std::string metavar; // empty: a flag without value
    std::string help;
    std::function<bool(const std::string &value, std::string &err)> apply;
};
void add_option(OptionSpec option);

// "--NAME FILE" and "--NAME DIR": the value is a path, kept in path (which
// outlives option parsing); an empty one is refused with "--NAME takes a
// file name" ("a folder name").
OptionSpec file_option(std::string name, std::string help, std::string &path);
OptionSpec folder_option(std::string name, std::string help, std::string &path);

// ---- numbers in options and commands ---------------------------------------------------
// The one reading of a number for every option and command: the whole text is
// the number and it lies within [lo, hi], else false and out is left alone
// ("10x" or "" is refused, never read as 10 or 0; blanks before it are
// skipped, as the C library does).
//   double      decimal or hex float, finite (an underflow reads as 0 or nearly)
//   long long   decimal, with or without a sign
//   uint64_t    decimal, 0x hex or 0-led octal, no sign (identifiers, seeds)
bool parse_number(const std::string &text, double lo, double hi, double &out);
bool parse_number(const std::string &text, long long lo, long long hi, long long &out);
bool parse_number(const std::string &text, uint64_t lo, uint64_t hi, uint64_t &out);

// ---- scenario and control-socket commands ------------------------------------------
// Runs as a world event (kernel context, at the command's time). args[0] is
// the command word. Returns false with err set for a bad command; a bad
// line in a scenario file is reported before the board boots.
using CommandFn = std::function<bool(const std::vector<std::string> &args, std::string &err)>;
// check() validates a command without running it (scenario files are checked
// up front); may be empty, then only run() judges.
void add_command(std::string word, std::string usage, CommandFn run, CommandFn check = nullptr);

// ---- trace ---------------------------------------------------------------------------
// Column groups are written in ascending order: joints 100, grip 200,
// LEDs 300, anything else after.
struct TraceColumn {
    std::string name;
    std::function<double()> value;
};
void add_trace_columns(int order, std::vector<TraceColumn> columns);

// ---- state kept across a system reset (the world carries on) ------------------------
// save() returns one line of text (no newline); restore() gets it back in the
// re-executed process.
void add_state(std::string key, std::function<std::string()> save, std::function<void(const std::string &)> restore);

// ---- outputs and status ----------------------------------------------------------------
// flush() pushes a buffered output file to disk: run before a system reset
// re-executes the program and at exit. May be called from any thread.
void add_output_flush(std::function<void()> flush);
// Runs once the world is saved for a system reset, just before the program
// re-executes itself (kernel context).
void on_reexec(std::function<void()> fn);
// One line of the control socket's `status` answer, "KEY VALUE"; value() runs
// as a world event (kernel context).
void add_status(std::string key, std::function<std::string()> value);

// ---- facts -------------------------------------------------------------------------------
const std::string &state_dir(); // folder of flash image, RTC file, saved world
bool resuming();                // this process continues the world after a reset
uint64_t seed();                // --seed
// Unix time in ns of world time 0 (--epoch): what outputs add to world time
// to give wall-clock stamps. 0 until the program sets it.
int64_t epoch_ns();

} // namespace sim
