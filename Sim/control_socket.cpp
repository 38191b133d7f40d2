// --control SOCKET: a Unix stream socket taking world commands live, one per
// line, the same commands a scenario file has (without the time). Each line
// is answered with "ok" or "error: " and the reason. A foreign host thread
// reads the socket; the commands themselves run as world events at the
// current virtual time.
#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_kernel.h"
#include "scenario.h"
#include "sim_hooks.h"
#include "sim_registry.h"

namespace {

std::string g_path;

struct Result {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    std::string err;
};

std::string run_line(const std::string &line)
{
    std::vector<std::string> words;
    std::string err;
    if (!qsim::split_command(line, words, err)) return "error: " + err;
    if (words.empty()) return "ok";
    auto r = std::make_shared<Result>();
    hostk::post([r, words] {
        std::string e;
        bool ok = sim::registry::check_command(words, e) && sim::registry::run_command(words, e);
        std::lock_guard<std::mutex> lock(r->mu);
        r->done = true;
        r->ok = ok;
        r->err = e;
        r->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(r->mu);
    if (!r->cv.wait_for(lock, std::chrono::seconds(10), [&] { return r->done; }))
        return "error: the simulator did not take the command in time";
    return r->ok ? "ok" : "error: " + r->err;
}

bool write_all(int fd, const std::string &s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t w = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        off += (size_t)w;
    }
    return true;
}

void serve_client(int fd)
{
    std::string buf;
    char chunk[512];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf.append(chunk, (size_t)n);
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            if (!write_all(fd, run_line(line) + "\n")) {
                ::close(fd);
                return;
            }
        }
        if (buf.size() > 4096) {
            write_all(fd, "error: line too long\n");
            break;
        }
    }
    ::close(fd);
}

void serve(int lfd)
{
    for (;;) {
        int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // One client at a time is what a person at a shell needs; a second
        // one waits in the listen queue.
        serve_client(fd);
    }
}

void start()
{
    if (g_path.empty()) return;
    int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0) {
        std::fprintf(stderr, "quorbilant-sim: --control: socket: %s\n", std::strerror(errno));
        std::exit(2);
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, g_path.c_str(), g_path.size() + 1);
    ::unlink(g_path.c_str());  // left by an earlier run, or by this run before a reset
    if (::bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(lfd, 4) != 0) {
        std::fprintf(stderr, "quorbilant-sim: --control %s: %s\n", g_path.c_str(), std::strerror(errno));
        std::exit(2);
    }
    hostk::on_shutdown([] { ::unlink(g_path.c_str()); });
    std::thread(serve, lfd).detach();
}

void declare()
{
    sim::add_option({"control", "SOCKET", "a Unix socket taking world commands live (Tools/simctl)",
                     [](const std::string &v, std::string &err) {
                         if (v.empty() || v.size() >= sizeof(sockaddr_un::sun_path)) {
                             err = "--control needs a socket path shorter than " +
                                   std::to_string(sizeof(sockaddr_un::sun_path)) + " bytes";
                             return false;
                         }
                         g_path = v;
                         return true;
                     }});
}

sim::ComponentRegistrar registrar({"control", declare, start});

} // namespace
