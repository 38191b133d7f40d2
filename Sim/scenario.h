// Scenario files: timed world commands, checked before the board boots and
// run as world events at their world times, across system resets.
#pragma once

#include <string>
#include <vector>

namespace qsim {

// The program's own commands: type TEXT, reset.
void register_builtin_commands();

// Splits a command line into words: blanks separate, "double quotes" group,
// a backslash keeps the next character (quote or blank included) with
// itself for the command to decode, and a word starting with # begins a
// comment. False with err on an open quote.
bool split_command(const std::string &line, std::vector<std::string> &words, std::string &err);

// Decodes the escapes of typed text: \r \n \t \\ \" \xHH. False with err on
// an unknown or cut escape.
bool unescape_text(const std::string &in, std::string &out, std::string &err);

// Reads and checks --scenario; a bad line exits with status 2 naming
// FILE:LINE. Registers the progress as world state.
void scenario_load();
// Schedules every line not yet run (after the world state is restored).
void scenario_schedule();

} // namespace qsim
