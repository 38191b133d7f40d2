#include "board_wiring.h"

#include "board_uid.h"
#include "board_usb.h"
#include "sim_config.h"

namespace qsim {

void wire_board_devices()
{
    Config &c = config();
    c.usb_where = "off";
    if (c.uid_set) board_uid_set(c.uid[0], c.uid[1], c.uid[2]);
    if (c.usb == "pty") {
        // Each process gets a pty of its own; the link in the state folder is
        // the name that stays valid across system resets.
        std::string link = c.state_dir + "/usb-console";
        std::string path = board_usb_open_pty(link);
        if (path.empty())
            fail(2, "cannot create the USB console's pty; run with --usb off to boot without it");
        c.usb_where = path + " (link " + link + ")";
        if (!c.resume)
            note("USB console on %s (the same across resets: %s); open it with a serial terminal program",
                 path.c_str(), link.c_str());
    }
}

} // namespace qsim
