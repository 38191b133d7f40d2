// The fatal paths' notice to the simulated board. Without a hook the board
// goes on blinking its LEDs as the real one does, which tests can watch.
#include "board_fatal.h"

#include <atomic>

#include "hal_base.h"

namespace {
std::function<void()> fatal_hook;
std::atomic<unsigned> fatal_entries{0};
} // namespace

void board_set_fatal_hook(std::function<void()> hook) { fatal_hook = std::move(hook); }

unsigned board_fatal_count() { return fatal_entries.load(); }

extern "C" void board_fatal_entered(void)
{
    fatal_entries++;
    if (fatal_hook) fatal_hook();
}
