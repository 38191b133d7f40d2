// Host side of board_fatal_entered() (hal_base.h): what the simulated board
// does when the firmware enters its fatal error or fault handler.
#pragma once

#include <functional>

// Runs in the firmware's context (interrupts masked) each time a fatal path
// is entered; may call hostk::shutdown. Boot context, before the board runs.
void board_set_fatal_hook(std::function<void()> hook);

// Times a fatal path was entered (any thread).
unsigned board_fatal_count();
