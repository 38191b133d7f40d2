// The RTC's backup battery: the calendar file it keeps across restarts of
// the simulator (a new one starts at host time, realtime pacing counts the
// time the simulator was off) and the line that carries the calendar across
// a system reset.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "rtc_battery.h"
#include "rtc_model.h"
#include "rtc_test_support.h"

namespace {

using rtctest::Cal;
using rtctest::kDec31_2024_235959;

class RtcBattery : public rtctest::Rtc {
protected:
    void SetUp() override
    {
        ASSERT_NE(mkdtemp(dir_), nullptr);
        path_ = std::string(dir_) + "/rtc.txt";
    }
    void TearDown() override
    {
        std::remove(path_.c_str());
        rmdir(dir_);
    }

    char dir_[32] = "/tmp/qsim_rtc_XXXXXX";
    std::string path_;
};

TEST_F(RtcBattery, FileKeepsTheCalendarAndANewOneStartsAtHostTime)
{
    start();
    int64_t host_now = int64_t(std::time(nullptr));
    rtcbattery::use_file(path_);
    EXPECT_NEAR(double(hostrtc::calendar_seconds()), double(host_now), 2.0);

    hostrtc::set_calendar_seconds(kDec31_2024_235959);
    run_ms(500);
    rtcbattery::save();
    // What the next start of the simulator finds (free pacing: no wall time
    // is added): the saved calendar, still on 31 December.
    rtcbattery::use_file(path_);
    Cal c = read_rtc();
    EXPECT_EQ(c.d.Month, 12);
    EXPECT_EQ(c.d.Date, 31);
    EXPECT_EQ(c.t.Seconds, 59);
    run_ms(500);
    EXPECT_EQ(read_rtc().d.Month, 1);

    // A system reset carries the calendar on exactly.
    std::string line = rtcbattery::save_line();
    hostrtc::set_calendar_seconds(0);
    rtcbattery::restore_line(line);
    EXPECT_EQ(hostrtc::calendar_seconds(), kDec31_2024_235959 + 1);
}

TEST_F(RtcBattery, InRealtimeTheCalendarCountsTheTimeTheSimulatorWasOff)
{
    start(hostk::Pacing::Realtime);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    FILE *f = std::fopen(path_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Saved an hour ago at 2024-12-31 23:59:59.
    std::fprintf(f, "rtc %lld %lld\n", (long long)kDec31_2024_235959 * 1000000000LL,
                 ((long long)now.tv_sec - 3600) * 1000000000LL + now.tv_nsec);
    std::fclose(f);
    rtcbattery::use_file(path_);
    EXPECT_NEAR(double(hostrtc::calendar_seconds()), double(kDec31_2024_235959 + 3600), 2.0);
}

} // namespace
