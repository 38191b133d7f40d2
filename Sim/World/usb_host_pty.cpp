#include "usb_host_pty.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "host_kernel.h"
#include "pty.h"
#include "sim_hooks.h"

namespace world {

std::string UsbHostPty::open(const std::string &link_path, int inherited_master)
{
    if (fd_ >= 0) return "";
    Pty pty;
    std::string err;
    if (!pty_open(pty, inherited_master, PtySlave::Release, err)) return "";
    if (!link_path.empty()) {
        ::unlink(link_path.c_str());
        if (::symlink(pty.path.c_str(), link_path.c_str()) != 0) {
            // A missing link only costs the stable name; the pty works.
        }
    }
    fd_ = pty.master;
    board_usb::attach(this);
    stop_ = false;
    reader_ = std::thread([this] { reader_main(); });
    return pty.path;
}

void UsbHostPty::close()
{
    if (fd_ < 0) return;
    stop_ = true;
    board_usb::wake_writers();
    if (reader_.joinable()) reader_.join();
    board_usb::attach(nullptr);
    ::close(fd_);
    fd_ = -1;
    connected_ = false;
}

void UsbHostPty::receive(const uint8_t *data, size_t len)
{
    // Non-blocking: what the reader does not take is lost, never the board
    // stalled.
    if (fd_ < 0 || !connected_.load() || len == 0) return;
    ssize_t w;
    do {
        w = ::write(fd_, data, len);
    } while (w < 0 && errno == EINTR);
}

void UsbHostPty::reader_main()
{
    bool connected = false;
    uint8_t buf[512];
    auto lost = [this, &connected]() {
        if (connected) {
            connected = false;
            connected_ = false;
            hostk::post([] { board_usb_host_disconnect(); });
        }
    };
    while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, 50);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // With nobody on the other side the master reports a hang-up at
        // once, so poll slowly until someone opens it.
        if (p.revents & POLLHUP) {
            lost();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        if (!connected) {
            connected = true;
            connected_ = true;
            hostk::post([] { board_usb_host_connect(); });
        }
        if (r == 0 || !(p.revents & POLLIN)) continue;
        size_t room = board_usb::wait_room(std::chrono::milliseconds(50), stop_);
        if (room == 0) continue;
        ssize_t n = ::read(fd_, buf, std::min(room, sizeof buf));
        if (n > 0) {
            board_usb::write(buf, size_t(n));
            hostk::post([] { board_usb::out_ready(); });
        } else if (n < 0 && errno == EIO) {
            lost();
        }
    }
}

namespace {

bool plugged = true; // --usb pty
std::string where = "off";
UsbHostPty *host = nullptr; // never destroyed: its reader runs until the process ends

void start()
{
    if (!plugged) return;
    // Each process gets a pty of its own; the link in the state folder is
    // the name that stays valid across system resets.
    std::string link = sim::state_dir() + "/usb-console";
    host = new UsbHostPty;
    std::string path = host->open(link);
    if (path.empty()) {
        std::fprintf(stderr,
                     "quorbilant-sim: cannot create the USB console's pty; run with --usb off to boot without it\n");
        std::exit(2);
    }
    where = path + " (link " + link + ")";
    if (!sim::resuming())
        std::fprintf(stderr,
                     "quorbilant-sim: USB console on %s (the same across resets: %s); open it with a serial "
                     "terminal program\n",
                     path.c_str(), link.c_str());
}

sim::ComponentRegistrar reg({
    "usb",
    [] {
        sim::add_option({"usb", "pty|off", "the USB console as a pty (default; its path is printed) or unplugged",
                         [](const std::string &v, std::string &err) {
                             if (v != "pty" && v != "off") {
                                 err = "--usb takes pty or off, not '" + v + "'";
                                 return false;
                             }
                             plugged = v == "pty";
                             return true;
                         }});
    },
    start,
});

} // namespace

const std::string &usb_console_where() { return where; }

} // namespace world
