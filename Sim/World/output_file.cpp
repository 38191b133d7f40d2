#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "host_kernel.h"

namespace sim {
namespace {

constexpr auto kTick = std::chrono::milliseconds(40);
constexpr int kMaxFiles = 8;

// The open files, for the timer, the signal handlers and exit. The handlers
// read the slots without the lock (a slot only changes on the kernel's
// thread, between runs).
std::atomic<OutputFile *> g_files[kMaxFiles];
std::mutex g_files_mu;

void write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return; // a full disk: the run goes on without its file
        p += w;
        n -= size_t(w);
    }
}

void ticker()
{
    for (;;) {
        std::this_thread::sleep_for(kTick);
        std::lock_guard<std::mutex> lk(g_files_mu);
        for (auto &slot : g_files)
            if (OutputFile *f = slot.load()) f->tick();
    }
}

// Whole lines reach the file before a signal ends the process; then the
// signal's own action (the default, or the handler that was there) goes on.
const int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT,
#if !defined(__SANITIZE_ADDRESS__)
                           // The sanitizers report crashes from handlers of their own.
                           SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT
#endif
};
struct sigaction g_previous[NSIG];

void write_everything_committed()
{
    for (auto &slot : g_files)
        if (OutputFile *f = slot.load()) f->write_committed_from_anywhere();
}

void on_end_signal(int sig)
{
    const int saved = errno;
    write_everything_committed();
    sigaction(sig, &g_previous[sig], nullptr);
    errno = saved;
    raise(sig); // delivered once this handler returns, to the previous action
}

void at_exit()
{
    // exit() without the kernel's shutdown (a bad option found late, a
    // failing start-up).
    for (auto &slot : g_files)
        if (OutputFile *f = slot.load()) f->flush();
}

void start_once()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (int sig : kEndSignals) {
            struct sigaction now;
            if (sigaction(sig, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) continue;
            struct sigaction sa = {};
            sa.sa_handler = on_end_signal;
            sigemptyset(&sa.sa_mask);
            if (sigaction(sig, &sa, &g_previous[sig]) != 0) g_previous[sig] = now;
        }
        std::atexit(at_exit);
        std::thread(ticker).detach(); // sleeps but for a glance every tick; ends with the process
    });
}

} // namespace

bool OutputFile::open(const std::string &path, bool append, std::string &err)
{
    close();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
    if (fd < 0) {
        err = std::strerror(errno);
        return false;
    }
    struct stat st;
    was_empty_ = fstat(fd, &st) != 0 || st.st_size == 0;
    start_once();
    std::lock_guard<std::mutex> lk(g_files_mu);
    for (int i = 0; i < kMaxFiles; ++i)
        if (!g_files[i].load()) {
            slot_ = i;
            break;
        }
    if (slot_ < 0) {
        ::close(fd);
        err = "too many output files";
        return false;
    }
    fd_ = fd;
    used_ = 0;
    committed_.store(0);
    posted_.store(false);
    g_files[slot_].store(this);
    return true;
}

void OutputFile::close()
{
    if (fd_ < 0) return;
    write_out();
    {
        std::lock_guard<std::mutex> lk(g_files_mu);
        g_files[slot_].store(nullptr);
    }
    slot_ = -1;
    ::close(fd_);
    fd_ = -1;
}

void OutputFile::write(const char *text, size_t n)
{
    while (n > 0) {
        const size_t k = n < kLineMax ? n : kLineMax;
        char *p = begin_line(k);
        std::memcpy(p, text, k);
        end_line(p + k);
        text += k;
        n -= k;
    }
}

void OutputFile::write_out()
{
    due_.store(false, std::memory_order_relaxed);
    if (fd_ < 0 || used_ == 0) return;
    writing_.store(true, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    write_all(fd_, buf_, used_);
    used_ = 0;
    committed_.store(0, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    writing_.store(false, std::memory_order_relaxed);
}

void OutputFile::tick()
{
    // Nothing written since the last tick although lines wait: the board
    // writes no more for now (a quiet bus, a slow trace in realtime), so the
    // kernel's thread is asked to write them.
    if (due_.load() && committed_.load() > 0 && !posted_.exchange(true)) {
        const int slot = slot_;
        hostk::post([this, slot] {
            if (g_files[slot].load() != this) return; // closed meanwhile
            posted_.store(false);
            write_out();
        });
    }
    due_.store(true);
}

void OutputFile::write_committed_from_anywhere()
{
    if (fd_ < 0 || writing_.load()) return;
    const size_t n = committed_.load();
    if (n) write_all(fd_, buf_, n);
}

} // namespace sim
