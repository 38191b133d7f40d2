// A pseudo-terminal whose master side the simulator holds: the user's
// terminal program opens the other side. Used by the serial console
// (--serial pty) and the USB console's host end, which differ only in what
// they do with that side.
#pragma once

#include <string>

namespace world {

struct Pty {
    int master = -1;  // non-blocking, not close-on-exec
    std::string path; // of the other side
};

enum class PtySlave {
    // Opened, set raw and held for the life of the process: output never
    // fails while no one is connected (it is dropped when no one reads).
    Hold,
    // A new pty's other side is opened once to set it raw, then closed: the
    // master reports a hang-up until a user opens it. An adopted one is
    // left as its user has it.
    Release,
};

// Opens a new pty, or adopts inherited_master (>= 0), the master the process
// before a system reset kept open across the re-execution, so its path stays
// the same for the user's program. Raw both ways, no echo: bytes pass
// unchanged. False with err set when no pty can be had.
bool pty_open(Pty &pty, int inherited_master, PtySlave slave, std::string &err);

} // namespace world
