// The C library's standard output on the board's serial port, as the board's
// C library has it: every character of stdout goes through the firmware's
// __io_putchar, line-buffered.
#pragma once

#include <cstdio>

// Installs the redirection (boot context, before the firmware runs; once is
// enough, later calls do nothing). From then on the simulator's own messages
// use stderr or board_stdio_host_stdout().
void board_stdio_install();

// The process's original standard output (fd 1), for the simulator's own
// output; stdout itself before board_stdio_install().
FILE *board_stdio_host_stdout();
