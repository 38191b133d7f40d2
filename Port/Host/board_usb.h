// Host side of the board's USB device port: the host computer that plugs in,
// configures the CDC console and exchanges bytes with it. Either a pty (for
// people and integration tests) or direct calls (unit tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// ---- the pty front end ------------------------------------------------------------
// Opens a pty whose other side is the USB console: the device is configured
// while some program has that side open, deconfigured when the last one
// closes it. Output nobody reads is dropped. If link_path is not empty, a
// symbolic link there points to the pty (replacing an old link), so users
// keep one name across system resets. Returns the pty's path, "" on failure.
// Boot context, once.
// inherited_master: the master of the pty of the process before a system
// reset (board_usb_pty_master() there, kept open across the re-execution),
// so a terminal program holding the pty open stays connected; the device
// then re-enumerates as after any reset.
std::string board_usb_open_pty(const std::string &link_path, int inherited_master = -1);
int board_usb_pty_master();  // -1 without a pty; not close-on-exec
void board_usb_close_pty();  // stops the reader and closes the pty

// ---- direct host (kernel context) ------------------------------------------------------
// Plug in / unplug: the device is configured once it has been started and a
// host is connected, as if the host enumerated it at once.
void board_usb_host_connect();
void board_usb_host_disconnect();
bool board_usb_configured();  // any thread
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

// Records what the device sent on its bulk IN endpoint (besides the pty),
// for tests; each completed transfer is also counted.
void board_usb_capture_start();
std::string board_usb_captured();
uint64_t board_usb_in_transfers();

// Time of one transfer of len bytes on the full-speed bus (64-byte packets).
uint64_t board_usb_transfer_ns(size_t len);
