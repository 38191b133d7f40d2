// The board's RTC backup battery (see rtc_battery.h) and its option: the
// calendar lives in a file of the state folder (or --rtc FILE), so it
// survives both a system reset and a restart of the simulator.
#include "rtc_battery.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "host_kernel.h"
#include "rtc_model.h"
#include "sim_hooks.h"

namespace {

constexpr int64_t kNs = 1000000000;

// Serialises the file's writers: the board's writes of the calendar and the
// shutdown hook.
std::mutex mu;
std::string path;

int64_t wall_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * kNs + ts.tv_nsec;
}

// The file holds the calendar and the host's clock at the moment it was
// written: "rtc CALENDAR_NS WALL_NS".
void save_locked()
{
    if (path.empty()) return;
    std::string tmp = path + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (!f) return;
    std::fprintf(f, "rtc %lld %lld\n", (long long)hostrtc::calendar_ns(), (long long)wall_ns());
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
}

struct Battery : hostrtc::Battery {
    void calendar_written() override { rtcbattery::save(); }
};

Battery battery;
bool shutdown_hooked = false;

} // namespace

namespace rtcbattery {

void use_file(const std::string &p)
{
    std::lock_guard<std::mutex> lk(mu);
    path = p;
    long long cal = 0, wall = 0;
    bool ok = false;
    if (FILE *f = std::fopen(path.c_str(), "r")) {
        ok = std::fscanf(f, "rtc %lld %lld", &cal, &wall) == 2;
        std::fclose(f);
    }
    if (ok) {
        int64_t off = 0;
        if (hostk::options().pacing == hostk::Pacing::Realtime && wall_ns() > wall) off = wall_ns() - wall;
        hostrtc::set_calendar(cal + off, hostk::now());
    } else {
        hostrtc::clear_calendar();
    }
    save_locked();
    hostrtc::attach(&battery);
    if (!shutdown_hooked) {
        shutdown_hooked = true;
        hostk::on_shutdown([] { save(); });
    }
}

const std::string &file() { return path; }

void save()
{
    std::lock_guard<std::mutex> lk(mu);
    save_locked();
}

std::string save_line()
{
    std::lock_guard<std::mutex> lk(mu);
    save_locked();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%lld %llu", (long long)hostrtc::calendar_ns(), (unsigned long long)hostk::now());
    return buf;
}

void restore_line(const std::string &line)
{
    long long cal = 0;
    unsigned long long vt = 0;
    if (std::sscanf(line.c_str(), "%lld %llu", &cal, &vt) != 2) return;
    hostrtc::set_calendar(cal, vt);
}

} // namespace rtcbattery

namespace {

std::string rtc_file;

sim::ComponentRegistrar reg({
    "rtc",
    [] {
        sim::add_option(sim::file_option("rtc", "RTC calendar file (default: rtc.txt in the state folder)", rtc_file));
        sim::add_state(
            "rtc", [] { return rtcbattery::save_line(); },
            [](const std::string &line) { rtcbattery::restore_line(line); });
    },
    [] { rtcbattery::use_file(rtc_file.empty() ? sim::state_dir() + "/rtc.txt" : rtc_file); },
});

} // namespace
