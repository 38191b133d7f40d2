// The networks behind the cable. slirp: a user-mode IPv4 network
// 192.168.23.0/24 whose host and gateway is 192.168.23.2, with forwards from
// 127.0.0.1 to the board's three TCP ports; no privileges needed. tap: a TAP
// device of the host, for users who want the board's own address on their
// machine.
//
// libslirp is not thread-safe, so one host thread owns it: frames from the
// board reach it through a queue and an eventfd in its poll set, and are fed
// to it before each poll pass is processed (a frame left waiting would park
// behind ARP). Frames for the board go to the world through hostk::post.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <libslirp.h>

#include "eth_phy.h"
#include "host_kernel.h"

namespace world {

namespace {

constexpr size_t kMaxQueued = 512; // frames waiting for the wire thread
constexpr size_t kMaxFrame = 1536;
constexpr uint16_t kBoardPorts[3][2] = {{7, 8007}, {6, 8006}, {22, 8022}};
/* Connections the host may queue on each forwarded port before the wire
 * takes them. The user-mode stack listens with a backlog of one: a client
 * that connects and closes in a loop then finds the queue full every few
 * connections and waits a second for its SYN retry. */
constexpr int kHostBacklog = 16;

/* The TCP ports of an IPv4 TCP frame; false for any other frame. */
bool tcp_ports(const uint8_t *f, size_t len, uint16_t &src, uint16_t &dst)
{
    if (len < 34 || f[12] != 0x08 || f[13] != 0x00 || f[23] != 6) return false;
    const size_t ihl = size_t(f[14] & 15) * 4;
    if (ihl < 20 || len < 14 + ihl + 4) return false;
    const uint8_t *t = f + 14 + ihl;
    src = uint16_t(t[0] << 8 | t[1]);
    dst = uint16_t(t[2] << 8 | t[3]);
    return true;
}

// Called on the backend's thread. The bytes are copied because the caller's buffer may be reused
// once this returns, while the delivery runs later in kernel context.
void post_to_board(EthPhy *phy, const uint8_t *data, size_t len)
{
    std::vector<uint8_t> frame(data, data + len);
    hostk::post([phy, frame = std::move(frame)] { phy->deliver(frame.data(), frame.size()); });
}

// One clock for the library's timestamps, the timer deadlines and the poll timeouts, which are
// compared with each other.
int64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class SlirpBackend : public NetBackend {
public:
    explicit SlirpBackend(EthPhy *phy) : phy_(phy) {}

    bool open(int base, std::string &err)
    {
        // The library writes to host sockets whose peer may have reset: that
        // must be an error return, not the end of the process.
        signal(SIGPIPE, SIG_IGN);
        efd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (efd_ < 0) {
            err = std::string("eventfd: ") + strerror(errno);
            return false;
        }
        SlirpConfig cfg = {};
        cfg.version = 4;
        cfg.restricted = 1; // the board reaches nothing beyond this network
        cfg.in_enabled = true;
        inet_pton(AF_INET, "192.168.23.0", &cfg.vnetwork);
        inet_pton(AF_INET, "255.255.255.0", &cfg.vnetmask);
        inet_pton(AF_INET, "192.168.23.2", &cfg.vhost);
        inet_pton(AF_INET, "192.168.23.15", &cfg.vdhcp_start);
        inet_pton(AF_INET, "192.168.23.3", &cfg.vnameserver);
        cfg.in6_enabled = false;
        cfg.disable_dns = true;
        cfg.disable_dhcp = true;
        cfg.disable_host_loopback = true;

        cb_.send_packet = [](const void *buf, size_t len, void *opaque) -> ssize_t {
            auto *self = static_cast<SlirpBackend *>(opaque);
            uint16_t src, dst;
            if (tcp_ports(static_cast<const uint8_t *>(buf), len, src, dst) && self->vanished(src))
                return ssize_t(len);
            post_to_board(self->phy_, static_cast<const uint8_t *>(buf), len);
            return ssize_t(len);
        };
        cb_.guest_error = [](const char *, void *) {};
        cb_.clock_get_ns = [](void *) -> int64_t { return monotonic_ns(); };
        cb_.timer_new = [](SlirpTimerCb cb, void *cb_opaque, void *opaque) -> void * {
            auto *self = static_cast<SlirpBackend *>(opaque);
            self->timers_.push_back(new Timer{cb, cb_opaque, -1});
            return self->timers_.back();
        };
        cb_.timer_free = [](void *timer, void *opaque) {
            auto *self = static_cast<SlirpBackend *>(opaque);
            for (size_t i = 0; i < self->timers_.size(); i++)
                if (self->timers_[i] == timer) {
                    delete self->timers_[i];
                    self->timers_.erase(self->timers_.begin() + long(i));
                    break;
                }
        };
        cb_.timer_mod = [](void *timer, int64_t expire_ms, void *) {
            static_cast<Timer *>(timer)->expire_ms = expire_ms;
        };
        cb_.register_poll_fd = [](int, void *) {};
        cb_.unregister_poll_fd = [](int, void *) {};
        cb_.notify = [](void *opaque) { static_cast<SlirpBackend *>(opaque)->kick(); };

        slirp_ = slirp_new(&cfg, &cb_, this);
        if (!slirp_) {
            err = "cannot set up the user-mode network";
            return false;
        }
        in_addr host, guest;
        inet_pton(AF_INET, "127.0.0.1", &host);
        inet_pton(AF_INET, "192.168.23.40", &guest);
        for (const auto &p : kBoardPorts) {
            int hp = base + p[0];
            if (slirp_add_hostfwd(slirp_, 0, host, hp, guest, p[1]) < 0) {
                err = "cannot forward 127.0.0.1:" + std::to_string(hp) + " to the board (port in use?)";
                slirp_cleanup(slirp_);
                slirp_ = nullptr;
                close(efd_);
                efd_ = -1;
                return false;
            }
        }
        thread_ = std::thread([this] { loop(); });
        thread_.detach();
        return true;
    }

    void send(const uint8_t *frame, size_t len) override
    {
        if (len > kMaxFrame) return;
        uint16_t src, dst;
        if (tcp_ports(frame, len, src, dst) && vanished(dst)) return;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (queue_.size() >= kMaxQueued) return; // the wire thread is behind: the frame is lost
            queue_.emplace_back(frame, frame + len);
        }
        kick();
    }

    bool blackhole(uint16_t host_port) override
    {
        std::lock_guard<std::mutex> g(mu_);
        for (uint16_t p : vanished_)
            if (p == host_port) return true;
        vanished_.push_back(host_port);
        return true;
    }

private:
    bool vanished(uint16_t host_port)
    {
        std::lock_guard<std::mutex> g(mu_);
        for (uint16_t p : vanished_)
            if (p == host_port) return true;
        return false;
    }

    struct Timer {
        SlirpTimerCb cb;
        void *opaque;
        int64_t expire_ms;
    };

    // Adds one to the eventfd counter. Several kicks before the thread wakes add up and are
    // cleared by a single read. The result of the write can be ignored: a counter too full to take
    // more is already readable.
    void kick()
    {
        uint64_t one = 1;
        ssize_t r = write(efd_, &one, sizeof one);
        (void)r;
    }

    // Swapping keeps the lock short and leaves it free during slirp_input(), so a send() in kernel
    // context does not wait for the library.
    void feed()
    {
        std::deque<std::vector<uint8_t>> q;
        {
            std::lock_guard<std::mutex> g(mu_);
            q.swap(queue_);
        }
        for (auto &f : q) slirp_input(slirp_, f.data(), int(f.size()));
    }

    void run_timers()
    {
        int64_t now_ms = monotonic_ns() / 1000000;
        // A callback may modify or free timers: pick one at a time.
        for (bool fired = true; fired;) {
            fired = false;
            for (Timer *t : timers_)
                if (t->expire_ms >= 0 && t->expire_ms <= now_ms) {
                    // Disarmed before the call, so a deadline the callback sets survives. The
                    // callback may free t, so t is not used afterwards and the scan starts over.
                    t->expire_ms = -1;
                    t->cb(t->opaque);
                    fired = true;
                    break;
                }
        }
    }

    void loop()
    {
        for (;;) {
            fds_.clear();
            fds_.push_back(pollfd{efd_, POLLIN, 0});
            uint32_t timeout = 1000;
            slirp_pollfds_fill(
                slirp_, &timeout,
                [](int fd, int events, void *opaque) -> int {
                    auto *self = static_cast<SlirpBackend *>(opaque);
                    self->widen_backlog(fd);
                    short ev = 0;
                    if (events & SLIRP_POLL_IN) ev |= POLLIN;
                    if (events & SLIRP_POLL_OUT) ev |= POLLOUT;
                    if (events & SLIRP_POLL_PRI) ev |= POLLPRI;
                    self->fds_.push_back(pollfd{fd, ev, 0});
                    return int(self->fds_.size() - 1);
                },
                this);
            int64_t now_ms = monotonic_ns() / 1000000;
            for (Timer *t : timers_)
                if (t->expire_ms >= 0) {
                    int64_t d = t->expire_ms - now_ms;
                    if (d < 0) d = 0;
                    if (uint64_t(d) < timeout) timeout = uint32_t(d);
                }
            int r = poll(fds_.data(), fds_.size(), int(timeout));
            if (fds_[0].revents & POLLIN) {
                uint64_t v;
                ssize_t n = read(efd_, &v, sizeof v);
                (void)n;
            }
            feed();
            slirp_pollfds_poll(
                slirp_, r < 0,
                [](int idx, void *opaque) -> int {
                    auto *self = static_cast<SlirpBackend *>(opaque);
                    if (idx < 0 || size_t(idx) >= self->fds_.size()) return 0;
                    short re = self->fds_[size_t(idx)].revents;
                    int ev = 0;
                    if (re & POLLIN) ev |= SLIRP_POLL_IN;
                    if (re & POLLOUT) ev |= SLIRP_POLL_OUT;
                    if (re & POLLPRI) ev |= SLIRP_POLL_PRI;
                    if (re & POLLERR) ev |= SLIRP_POLL_ERR;
                    if (re & POLLHUP) ev |= SLIRP_POLL_HUP;
                    return ev;
                },
                this);
            run_timers();
        }
    }

    EthPhy *phy_;
    int efd_ = -1;
    Slirp *slirp_ = nullptr;
    SlirpCb cb_ = {};
    std::vector<Timer *> timers_;
    std::vector<pollfd> fds_;
    /* The forwarded ports' listening sockets whose backlog was widened. */
    std::vector<int> widened_;

    /* Once per listening socket (the first poll sees them all, as they
     * are made when the wire opens): a larger backlog. */
    void widen_backlog(int fd)
    {
        if (widened_.size() >= std::size(kBoardPorts))
            return;
        for (int w : widened_)
            if (w == fd) return;
        int listening = 0;
        socklen_t len = sizeof listening;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) return;
        if (::listen(fd, kHostBacklog) == 0) widened_.push_back(fd);
    }
    std::mutex mu_;
    std::deque<std::vector<uint8_t>> queue_;
    /* Host ports of connections whose hosts have vanished (under mu_). */
    std::vector<uint16_t> vanished_;
    std::thread thread_;
};

class TapBackend : public NetBackend {
public:
    explicit TapBackend(EthPhy *phy) : phy_(phy) {}

    bool open(const std::string &ifname, std::string &err)
    {
        fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (fd_ < 0) {
            err = std::string("cannot open /dev/net/tun: ") + strerror(errno);
            return false;
        }
        ifreq ifr = {};
        // IFF_NO_PI leaves out the packet information header, so reads and writes carry bare
        // Ethernet frames.
        ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
        strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
        if (ioctl(fd_, TUNSETIFF, &ifr) < 0) {
            err = "cannot attach to TAP device " + ifname + ": " + strerror(errno);
            close(fd_);
            fd_ = -1;
            return false;
        }
        // Keeps send() from blocking the kernel context; a read with nothing waiting returns an
        // error, which loop() skips.
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        std::thread([this] { loop(); }).detach();
        return true;
    }

    // A full device queue drops the frame, as a congested wire would.
    void send(const uint8_t *frame, size_t len) override
    {
        ssize_t r = write(fd_, frame, len);
        (void)r;
    }

private:
    void loop()
    {
        // The spare 64 bytes expose oversized frames: a read cut to 1600 bytes still exceeds 1536
        // and is dropped, where a 1536-byte buffer would pass a truncated frame as whole.
        uint8_t buf[kMaxFrame + 64];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n > 0 && size_t(n) <= kMaxFrame) post_to_board(phy_, buf, size_t(n));
        }
    }

    EthPhy *phy_;
    int fd_ = -1;
};

} // namespace

std::unique_ptr<NetBackend> make_slirp_backend(EthPhy *deliver_to, int port_base, std::string &err)
{
    auto b = std::make_unique<SlirpBackend>(deliver_to);
    // open() starts its thread as the last step, so a backend dropped on failure has no thread
    // using it.
    if (!b->open(port_base, err)) return nullptr;
    return b;
}

std::unique_ptr<NetBackend> make_tap_backend(EthPhy *deliver_to, const std::string &ifname, std::string &err)
{
    auto b = std::make_unique<TapBackend>(deliver_to);
    if (!b->open(ifname, err)) return nullptr;
    return b;
}

} // namespace world
