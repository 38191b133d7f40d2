// Where the board's serial console meets the user: the terminal (raw mode,
// Ctrl-] quits), a file, or a pseudo-terminal (Sim/World/pty.h). A pty's
// master is kept open across the re-execution after a system reset (its fd
// is saved with the world), so its path stays the same for the user's
// program.
#pragma once

#include <string>

namespace qsim {

// The debug serial port per --serial: sets the board's output sink, prints a
// pty's path, and (terminal) switches the terminal to raw mode. Exits with
// status 2 and advice when the file or pty cannot be opened.
void serial_console_open();
// Starts the reader of the serial console's input (terminal or pty).
void serial_console_start_input();

// Puts the terminal back as the simulator found it; idempotent and safe in a
// signal handler.
void terminal_restore();
// What the re-executed process needs to keep the terminal and the serial
// pty consistent: text for the saved world, and its restore.
std::string console_save();
void console_restore_early(const std::string &saved);
// --resume: takes over the terminal the process before the reset left raw
// (before anything can fail and exit).
void terminal_adopt();
// The descriptor the re-executed process takes over (-1 if none).
int console_kept_fd();

} // namespace qsim
