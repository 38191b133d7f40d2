// The simulator program's side of the extension registry (sim_hooks.h):
// what the world parts declared, in the order the program needs it, and the
// facts the program sets before the components start. World parts use
// sim_hooks.h only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim_hooks.h"

namespace sim::registry {

struct Command {
    std::string word;
    std::string usage;
    CommandFn run;
    CommandFn check;
};

struct StateEntry {
    std::string key;
    std::function<std::string()> save;
    std::function<void(const std::string &)> restore;
};

// Runs every component's declare(), once.
void declare_all();
// Runs every component's start() in name order, once.
void start_all();
// Run one component's declare() or start() ahead of the others, where the
// program needs it (the consoles' options listed together in --help, the
// consoles set up together); declare_all() and start_all() then skip it.
void declare(const std::string &name);
void start(const std::string &name);

const std::vector<OptionSpec> &options();
const OptionSpec *find_option(const std::string &name);

const std::vector<Command> &commands();
// Looks the command word (args[0]) up; false with err set for an unknown
// word or a check/run that refuses.
bool check_command(const std::vector<std::string> &args, std::string &err);
bool run_command(const std::vector<std::string> &args, std::string &err);

// All trace columns, groups in ascending order (registration order within
// the same order number).
std::vector<TraceColumn> trace_columns();

const std::vector<StateEntry> &states();

// Every registered output flush, in registration order.
void flush_outputs();
// Every on_reexec() callback, in registration order.
void before_reexec();
struct StatusEntry {
    std::string key;
    std::function<std::string()> value;
};
const std::vector<StatusEntry> &status_entries();

void set_state_dir(std::string dir);
void set_resuming(bool resuming);
void set_seed(uint64_t seed);
void set_epoch_ns(int64_t epoch_ns);

} // namespace sim::registry
