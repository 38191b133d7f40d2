#include "can_log_file.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "sim_hooks.h"

namespace world {

namespace {

constexpr size_t kBufferBytes = 64 * 1024;
constexpr auto kFlushPeriod = std::chrono::milliseconds(100);

} // namespace

FILE *can_log_open(const std::string &path, bool resume, std::string &err)
{
    FILE *f = std::fopen(path.c_str(), resume ? "ae" : "we");
    if (!f) {
        err = "cannot open the CAN log " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    static char buffer[kBufferBytes];
    std::setvbuf(f, buffer, _IOFBF, sizeof buffer);
    sim::add_output_flush([f] { std::fflush(f); });
    // stdio locks the stream, so flushing from this thread while the world
    // writes frames is safe; the thread ends with the process.
    std::thread([f] {
        for (;;) {
            std::this_thread::sleep_for(kFlushPeriod);
            std::fflush(f);
        }
    }).detach();
    return f;
}

} // namespace world
