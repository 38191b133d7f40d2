#include "pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace world {

namespace {

void make_raw(int fd)
{
    termios t{};
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
}

bool fail(int master, bool adopted, const char *what, std::string &err)
{
    err = what + std::string(strerror(errno));
    if (!adopted && master >= 0) close(master);
    return false;
}

} // namespace

bool pty_open(Pty &pty, int inherited_master, PtySlave slave, std::string &err)
{
    const bool adopted = inherited_master >= 0;
    int m = inherited_master;
    if (!adopted) {
        // Not close-on-exec: the master survives the re-execution after a
        // system reset, so the path the user connected to stays valid.
        m = posix_openpt(O_RDWR | O_NOCTTY);
        if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0)
            return fail(m, false, "cannot create a pseudo-terminal: ", err);
    }
    const char *name = ptsname(m);
    if (!name) return fail(m, adopted, "pseudo-terminal has no name: ", err);
    int fl = fcntl(m, F_GETFL);
    if (fl < 0 || fcntl(m, F_SETFL, fl | O_NONBLOCK) < 0)
        return fail(m, adopted, "cannot make the pseudo-terminal non-blocking: ", err);
    pty.master = m;
    pty.path = name;
    if (slave == PtySlave::Release && adopted) return true;
    int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s < 0) return true; // the raw mode is then left to the user's program
    make_raw(s);
    // Hold: kept open for the life of this process, intentionally never closed.
    if (slave == PtySlave::Release) close(s);
    return true;
}

} // namespace world
