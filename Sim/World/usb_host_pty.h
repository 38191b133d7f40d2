// The computer at the other end of the board's USB cable, as a pty: a
// program holding the pty open is a host that has enumerated the CDC
// console; when the last one closes it, the host is unplugged. Bytes typed
// into the pty are the host's OUT data; what the device sends comes out of
// it, and output nobody reads is dropped. The --usb option (pty by default)
// puts one in the world, with a link in the state folder that keeps its
// name across system resets.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "board_usb.h"

namespace world {

class UsbHostPty : public board_usb::Host {
public:
    UsbHostPty() = default;
    ~UsbHostPty() override { close(); }
    UsbHostPty(const UsbHostPty &) = delete;
    UsbHostPty &operator=(const UsbHostPty &) = delete;

    // Opens the pty, attaches to the board's USB port and starts the reader
    // (a foreign host thread that posts into the kernel). If link_path is not
    // empty, a symbolic link there points to the pty (replacing an old link).
    // inherited_master: the master of the pty of the process before a
    // system reset (master() there, kept open across the re-execution), so a
    // terminal program holding the pty open stays connected; the device then
    // re-enumerates as after any reset. Returns the pty's path, "" on
    // failure. Boot context, once.
    std::string open(const std::string &link_path, int inherited_master = -1);
    int master() const { return fd_; } // -1 without a pty; not close-on-exec
    void close();                      // stops the reader, closes the pty, detaches

    void receive(const uint8_t *data, size_t len) override;

private:
    void reader_main();

    int fd_ = -1;
    std::atomic<bool> connected_{false};
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// What the status line `usb` shows: the USB console's pty and its link, or
// "off".
const std::string &usb_console_where();

} // namespace world
