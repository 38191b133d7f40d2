// A file the simulator writes line by line through a buffer of its own (the
// CAN log, the trace): a write per line would cost more than the simulated
// board itself. Lines are written out on the simulator's own thread when the
// buffer fills, at the first line after a 40 ms tick of a background timer,
// or, when no line comes for a tick, by a flush the timer posts to the
// kernel; so a reader following the file sees each line within about 100 ms
// of wall time. flush() (before a reset, at shutdown) writes everything; at
// exit(), a terminating signal or a crash the whole lines written so far
// still reach the file.
// Kernel context only, but for open() and close() between runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace sim {

class OutputFile {
public:
    static constexpr size_t kBufferBytes = 64 * 1024;
    static constexpr size_t kLineMax = 16 * 1024; // the longest line begin_line() takes

    OutputFile() = default;
    ~OutputFile() { close(); }
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // A new file (truncated), or appended to when append; false with err set
    // to the reason.
    bool open(const std::string &path, bool append, std::string &err);
    bool is_open() const { return fd_ >= 0; }
    // Whether the file held nothing when it was opened.
    bool was_empty() const { return was_empty_; }
    // Writes what is buffered and closes the file.
    void close();

    // Room for up to n (<= kLineMax) bytes of whole lines at the end of what
    // is buffered; end_line() says where they end.
    char *begin_line(size_t n)
    {
        if (kBufferBytes - used_ < n) write_out();
        return buf_ + used_;
    }
    void end_line(char *end)
    {
        used_ = size_t(end - buf_);
        committed_.store(used_, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_release);
        if (due_.load(std::memory_order_relaxed)) write_out();
    }
    void write(const char *text, size_t n);
    // Everything buffered goes to the file now.
    void flush() { write_out(); }

    // For the timer, the signal handlers and exit (any thread).
    void tick();
    void write_committed_from_anywhere();

private:
    void write_out();

    int fd_ = -1;
    bool was_empty_ = true;
    int slot_ = -1;
    size_t used_ = 0;
    std::atomic<size_t> committed_{0};
    std::atomic<bool> writing_{false};
    std::atomic<bool> due_{false};     // the timer ticked since the last write
    std::atomic<bool> posted_{false};  // a flush is posted and has not run yet
    char buf_[kBufferBytes];
};

} // namespace sim
