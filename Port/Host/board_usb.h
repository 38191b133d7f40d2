// Host side of the board's USB device port (the OTG_HS core at full speed):
// the cable and whatever host computer is plugged into it. The firmware sees
// only hal_pcd.h and the device library; the world's host end (a pty,
// Sim/World/usb_host_pty.h) attaches itself here, and unit tests play the
// host with the direct calls below.
//
// The host configures the device once it has been started and a host is
// connected, as if the host enumerated it at once, and deconfigures it when
// the host goes away. Everything the firmware sees happens in its OTG_HS
// interrupt. Kernel context, unless noted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace board_usb {

// What is plugged into the cable.
class Host {
public:
    virtual ~Host() = default;
    // An IN transfer of the device's bulk endpoint ended: the host got these
    // bytes. It must not block.
    virtual void receive(const uint8_t *data, size_t len) = 0;
};

// nullptr detaches (only the direct calls and the capture remain).
void attach(Host *host);

// Bytes the host has written and the device has not taken yet wait in the
// controller, at most this many; the host holds back the rest.
constexpr size_t kHostFifoMax = 4096;

// ---- from a foreign host thread (the host end's reader) -------------------------------
// Waits at most timeout until the waiting bytes leave room (or stop is set,
// or wake_writers() is called); returns the room, 0 for none.
size_t wait_room(std::chrono::milliseconds timeout, const std::atomic<bool> &stop);
// Adds bytes the host wrote (at most the room wait_room() gave); then post
// out_ready() so the device takes them.
void write(const uint8_t *data, size_t len);
// Wakes a writer waiting in wait_room() (so it sees its stop flag).
void wake_writers();

// Kernel context: the host has new bytes; starts the next OUT packet if the
// device listens.
void out_ready();

} // namespace board_usb

// ---- the direct host (kernel context) ------------------------------------------------------
// Plug in / unplug (the host end calls these too).
void board_usb_host_connect();
void board_usb_host_disconnect();
bool board_usb_configured(); // any thread
// Bytes the host writes to the console: sent as OUT packets of at most 64
// bytes, one whenever the device has reception armed. Dropped when not
// configured.
void board_usb_host_send(const void *data, size_t len);
inline void board_usb_host_send(const std::string &s) { board_usb_host_send(s.data(), s.size()); }
// A class request on the control endpoint (e.g. CDC_SET_LINE_CODING with its
// 7 data bytes). done gets the interface's status (0 accepted) and, for a
// device-to-host request (bit 7 of bm_request set), the data it returned.
// A device that is not configured answers with status -1.
using BoardUsbControlDone = std::function<void(int status, const std::vector<uint8_t> &data)>;
void board_usb_host_control(uint8_t bm_request, uint8_t request, uint16_t value, const std::vector<uint8_t> &data,
                            BoardUsbControlDone done);

// Records what the device sent on its bulk IN endpoint (besides the attached
// host), for tests; each completed transfer is also counted.
void board_usb_capture_start();
std::string board_usb_captured();
uint64_t board_usb_in_transfers();

// Time of one transfer of len bytes on the full-speed bus (64-byte packets).
uint64_t board_usb_transfer_ns(size_t len);
