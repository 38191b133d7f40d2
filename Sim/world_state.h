// A system reset restarts the firmware, not the world: the world's state is
// saved to the state folder, the program re-executes itself with --resume,
// and the new process picks the world up where it was.
#pragma once

#include <string>

#include "host_kernel.h"

namespace qsim {

// --resume: reads the saved world (exits with status 2 when it is missing
// or damaged). Call once the state folder is known.
void world_load_saved();
hostk::TimeNs world_saved_clock();
// The epoch of the run before the reset (false from an older saved world).
bool world_saved_epoch(int64_t &epoch_ns);
int world_saved_lock_fd();          // -1 when none was saved
const std::string &world_saved_console();
// Hands every registered state entry its saved line (entries saved by a
// part that no longer registers are ignored).
void world_restore_states();

void world_install_reset_handler();

} // namespace qsim
