// --control SOCKET: a Unix stream socket taking world commands live, one per
// line, the same commands a scenario file has (without the time), and
// `status`. Each line is answered with "ok" or "error: " and the reason;
// `status` sends lines "KEY VALUE" before its "ok". A foreign host thread
// reads the socket; the commands themselves run as world events at the
// current virtual time. A `reset` is answered once the world is saved, just
// before the simulator re-executes itself (the connection then ends).
#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_kernel.h"
#include "scenario.h"
#include "sim_config.h"
#include "sim_hooks.h"
#include "sim_registry.h"
#include "usb_host_pty.h"

namespace {

std::string g_path;
ino_t g_ino = 0;          // of the socket this process bound, so exit removes only that
int g_reset_client = -1;  // answered "ok" just before the re-execution

// The path again, in storage a signal handler may read.
char g_signal_path[sizeof(sockaddr_un::sun_path)];
constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous[sizeof kEndSignals / sizeof kEndSignals[0]];

void remove_own_socket()
{
    struct stat now;
    if (::lstat(g_signal_path, &now) == 0 && now.st_ino == g_ino) ::unlink(g_signal_path);
}

struct Result {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string answer;
};

// Runs fn as a world event and waits for its answer.
std::string in_world(std::function<std::string()> fn)
{
    auto r = std::make_shared<Result>();
    hostk::post([r, fn] {
        std::string answer = fn();
        std::lock_guard<std::mutex> lock(r->mu);
        r->done = true;
        r->answer = answer;
        r->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(r->mu);
    if (!r->cv.wait_for(lock, std::chrono::seconds(10), [&] { return r->done; }))
        return "error: the simulator did not take the command in time";
    return r->answer;
}

std::string pacing_text()
{
    const qsim::Config &c = qsim::config();
    if (c.pacing == hostk::Pacing::Free) return "free";
    char buf[64];
    std::snprintf(buf, sizeof buf, "realtime:%g", c.factor);
    return buf;
}

std::string seconds_text(long long ns)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%lld.%06lld", ns / 1000000000LL, ns % 1000000000LL / 1000);
    return buf;
}

std::string status_lines()
{
    const qsim::Config &c = qsim::config();
    std::string s = "time " + seconds_text((long long)hostk::now()) + "\n";
    s += "pacing " + pacing_text() + "\n";
    s += "epoch " + seconds_text(c.epoch_ns) + "\n";
    for (const sim::registry::StatusEntry &e : sim::registry::status_entries()) s += e.key + " " + e.value() + "\n";
    s += "serial " + c.serial_where + "\n";
    s += "usb " + world::usb_console_where() + "\n";
    s += "state " + c.state_dir + "\n";
    return s + "ok";
}

std::string run_line(int fd, const std::string &line)
{
    std::vector<std::string> words;
    std::string err;
    if (!qsim::split_command(line, words, err)) return "error: " + err;
    if (words.empty()) return "ok";
    if (words[0] == "status") {
        if (words.size() != 1) return "error: status takes no arguments";
        return in_world(status_lines);
    }
    return in_world([words, fd] {
        std::string e;
        if (!sim::registry::check_command(words, e)) return "error: " + e;
        // A reset does not come back here: its answer goes out from the
        // re-execution hook.
        if (words[0] == "reset") g_reset_client = fd;
        bool ok = sim::registry::run_command(words, e);
        g_reset_client = -1;
        return ok ? std::string("ok") : "error: " + e;
    });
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
            if (!write_all(fd, run_line(fd, line) + "\n")) {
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

// A kill or Ctrl-C ends the process without its shutdown hooks; the socket
// goes all the same (lstat and unlink may be called in a handler), and then
// whatever handled the signal before (the terminal's restore, or the default
// end) runs.
void on_end_signal(int sig)
{
    int saved = errno;
    remove_own_socket();
    for (size_t i = 0; i < sizeof kEndSignals / sizeof kEndSignals[0]; i++)
        if (kEndSignals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
    ::raise(sig); // delivered once this handler returns
    errno = saved;
}

void remove_on_end_signals()
{
    for (size_t i = 0; i < sizeof kEndSignals / sizeof kEndSignals[0]; i++) {
        struct sigaction act{};
        ::sigaction(kEndSignals[i], nullptr, &g_previous[i]);
        // A signal the caller ignores (a background job's SIGINT) stays ignored.
        if (g_previous[i].sa_handler == SIG_IGN) continue;
        act.sa_handler = on_end_signal;
        sigemptyset(&act.sa_mask);
        ::sigaction(kEndSignals[i], &act, nullptr);
    }
}

[[noreturn]] void refuse(const char *what)
{
    std::fprintf(stderr, "quorbilant-sim: --control %s: %s\n", g_path.c_str(), what);
    std::exit(2);
}

// What is at the path may go only if it is a socket nobody listens on: one
// left by an earlier run, or by this run before a reset.
void clear_stale_socket(const sockaddr_un &addr)
{
    struct stat st;
    if (::lstat(g_path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        refuse(std::strerror(errno));
    }
    if (!S_ISSOCK(st.st_mode)) refuse("exists and is not a socket; remove it or give another path");
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) refuse(std::strerror(errno));
    int r = ::connect(probe, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    int e = errno;
    ::close(probe);
    if (r == 0) refuse("another simulator is listening on it; give another path");
    if (e != ECONNREFUSED) refuse(std::strerror(e));
    ::unlink(g_path.c_str());
}

void start()
{
    if (g_path.empty()) return;
    int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0) refuse(std::strerror(errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, g_path.c_str(), g_path.size() + 1);
    clear_stale_socket(addr);
    if (::bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(lfd, 4) != 0)
        refuse(std::strerror(errno));
    struct stat st;
    if (::stat(g_path.c_str(), &st) == 0) g_ino = st.st_ino;
    std::memcpy(g_signal_path, g_path.c_str(), g_path.size() + 1);
    hostk::on_shutdown(remove_own_socket);
    remove_on_end_signals();
    sim::on_reexec([] {
        if (g_reset_client >= 0) write_all(g_reset_client, "ok\n");
    });
    std::thread(serve, lfd).detach();
}

void declare()
{
    sim::add_option({"control", "SOCKET", "a Unix socket taking world commands live, and status (Tools/simctl)",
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
