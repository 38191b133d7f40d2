// Wall-clock time: the RTC calendar model (day and year roll-over, range
// checks, the battery file), and the millisecond time built on it and the
// kernel tick (first reference, setting, the tick's 32-bit wrap, write
// failures, years the calendar cannot hold).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <list>
#include <string>

#include "cmsis_os2.h"
#include "elog.h"
#include "freertos_init.h"
#include "hal_rtc.h"
#include "host_kernel.h"
#include "kernel_test_support.h"
#include "rtc.h"
#include "rtc_model.h"
#include "serial_capture.h"
#include "time_utils.h"
#include "usart.h"

namespace {

constexpr int64_t kDec31_2024_235959 = 1735689599; // 2024-12-31 23:59:59 UTC
constexpr uint64_t kTs = 1700000000123ull;         // 2023-11-14 22:13:20.123

using boardtest::run_ms;
using boardtest::spawn;

struct Cal {
    RTC_TimeTypeDef t;
    RTC_DateTypeDef d;
};

Cal read_rtc()
{
    Cal c{};
    EXPECT_EQ(HAL_RTC_GetTime(&hrtc, &c.t, RTC_FORMAT_BIN), HAL_OK);
    EXPECT_EQ(HAL_RTC_GetDate(&hrtc, &c.d, RTC_FORMAT_BIN), HAL_OK);
    return c;
}

class Time : public ::testing::Test {
protected:
    void boot(uint32_t tick_offset = 0)
    {
        hostk::Options o;
        o.tick_offset = tick_offset;
        hostk::configure(o);
        ASSERT_NO_FATAL_FAILURE(boardtest::boot_to_logger());
        MX_RTC_Init();
        elog_start();
        serial_capture_start();
    }
};

TEST_F(Time, CalendarRollsOverTheYearWithVirtualTime)
{
    boot();
    hostrtc::set_calendar_seconds(kDec31_2024_235959);
    Cal c = read_rtc();
    EXPECT_EQ(c.d.Year, 24);
    EXPECT_EQ(c.d.Month, 12);
    EXPECT_EQ(c.d.Date, 31);
    EXPECT_EQ(c.d.WeekDay, 2); // a Tuesday
    EXPECT_EQ(c.t.Hours, 23);
    EXPECT_EQ(c.t.Minutes, 59);
    EXPECT_EQ(c.t.Seconds, 59);

    run_ms(1000);
    c = read_rtc();
    EXPECT_EQ(c.d.Year, 25);
    EXPECT_EQ(c.d.Month, 1);
    EXPECT_EQ(c.d.Date, 1);
    EXPECT_EQ(c.t.Hours, 0);
    EXPECT_EQ(c.t.Seconds, 0);
}

TEST_F(Time, CalendarRefusesImpossibleFieldsAndKeepsItsTime)
{
    boot();
    hostrtc::set_calendar_seconds(kDec31_2024_235959);
    RTC_TimeTypeDef bad_t{};
    bad_t.Hours = 24;
    EXPECT_EQ(HAL_RTC_SetTime(&hrtc, &bad_t, RTC_FORMAT_BIN), HAL_ERROR);
    const uint8_t bad_dates[][4] = {// weekday, month, day, year
                                    {1, 13, 1, 25}, {1, 0, 1, 25}, {1, 2, 30, 24}, {1, 2, 29, 25},
                                    {1, 4, 31, 25}, {0, 1, 1, 25}, {1, 1, 1, 100}};
    for (const auto &b : bad_dates) {
        RTC_DateTypeDef d{b[0], b[1], b[2], b[3]};
        EXPECT_EQ(HAL_RTC_SetDate(&hrtc, &d, RTC_FORMAT_BIN), HAL_ERROR) << int(b[1]) << "/" << int(b[2]);
    }
    EXPECT_EQ(hostrtc::calendar_seconds(), kDec31_2024_235959);
    RTC_DateTypeDef leap{4, 2, 29, 24};
    EXPECT_EQ(HAL_RTC_SetDate(&hrtc, &leap, RTC_FORMAT_BIN), HAL_OK);
    EXPECT_EQ(read_rtc().d.Date, 29);
}

TEST_F(Time, BatteryFileKeepsTheCalendarAndANewOneStartsAtHostTime)
{
    boot();
    char dir[] = "/tmp/qsim_rtc_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/rtc.txt";

    int64_t host_now = int64_t(std::time(nullptr));
    hostrtc::use_file(path);
    EXPECT_NEAR(double(hostrtc::calendar_seconds()), double(host_now), 2.0);

    hostrtc::set_calendar_seconds(kDec31_2024_235959);
    run_ms(500);
    hostrtc::save();
    // What the next start of the simulator finds (free pacing: no wall time
    // is added): the saved calendar, still on 31 December.
    hostrtc::use_file(path);
    Cal c = read_rtc();
    EXPECT_EQ(c.d.Month, 12);
    EXPECT_EQ(c.d.Date, 31);
    EXPECT_EQ(c.t.Seconds, 59);
    run_ms(500);
    EXPECT_EQ(read_rtc().d.Month, 1);

    // A system reset carries the calendar on exactly.
    std::string line = hostrtc::save_line();
    hostrtc::set_calendar_seconds(0);
    hostrtc::restore_line(line);
    EXPECT_EQ(hostrtc::calendar_seconds(), kDec31_2024_235959 + 1);

    std::remove(path.c_str());
    rmdir(dir);
}

TEST(RtcBattery, InRealtimeTheCalendarCountsTheTimeTheSimulatorWasOff)
{
    hostk::Options o;
    o.pacing = hostk::Pacing::Realtime;
    hostk::configure(o);
    ASSERT_EQ(osKernelInitialize(), osOK);
    char dir[] = "/tmp/qsim_rtc_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/rtc.txt";
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Saved an hour ago at 2024-12-31 23:59:59.
    std::fprintf(f, "rtc %lld %lld\n", (long long)kDec31_2024_235959 * 1000000000LL,
                 ((long long)now.tv_sec - 3600) * 1000000000LL + now.tv_nsec);
    std::fclose(f);
    hostrtc::use_file(path);
    EXPECT_NEAR(double(hostrtc::calendar_seconds()), double(kDec31_2024_235959 + 3600), 2.0);
    std::remove(path.c_str());
    rmdir(dir);
}

TEST_F(Time, FirstTimestampTakesTheRtcReferenceAndLogsTheDate)
{
    boot();
    hostrtc::set_calendar_seconds(kDec31_2024_235959);
    run_ms(300); // the reference is taken at the first call, not at boot
    uint64_t first = 0, second = 0;
    uint32_t k0 = 0, k1 = 0;
    spawn([&] {
        first = GetTimestamp();
        k0 = osKernelGetTickCount();
        osDelay(250);
        second = GetTimestamp();
        k1 = osKernelGetTickCount();
    });
    run_ms(1000);
    EXPECT_EQ(first, uint64_t(kDec31_2024_235959) * 1000);
    EXPECT_EQ(second - first, k1 - k0);
    std::string out = serial_capture_text();
    EXPECT_NE(out.find("TS             ") , std::string::npos);
    EXPECT_NE(out.find("date: 2024-12-31 23:59:59\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ts 1735689599\r\n"), std::string::npos) << out;
    // Read once: the second call logs nothing more.
    EXPECT_EQ(out.find("date:", out.find("date:") + 1), std::string::npos);
}

TEST_F(Time, SetTimestampKeepsMillisecondsAndTheRtcTheWholeSecond)
{
    boot();
    hostrtc::set_calendar_seconds(kDec31_2024_235959);
    uint64_t got = 0;
    uint32_t k0 = 0, k1 = 0;
    spawn([&] {
        SetTimestamp(kTs);
        k0 = osKernelGetTickCount();
        osDelay(40);
        got = GetTimestamp();
        k1 = osKernelGetTickCount();
    });
    run_ms(100);
    EXPECT_EQ(got, kTs + (k1 - k0));
    Cal c = read_rtc();
    EXPECT_EQ(c.d.Year, 23);
    EXPECT_EQ(c.d.Month, 11);
    EXPECT_EQ(c.d.Date, 14);
    EXPECT_EQ(c.d.WeekDay, 2);
    EXPECT_EQ(c.t.Hours, 22);
    EXPECT_EQ(c.t.Minutes, 13);
    EXPECT_EQ(c.t.Seconds, 20);
    EXPECT_EQ(hostrtc::calendar_seconds(), int64_t(kTs / 1000));
}

TEST_F(Time, TimestampCountsOnAcrossTheTickWrap)
{
    boot(0xFFFFFFFFu - 500); // the tick wraps half a second after boot
    hostrtc::set_calendar_seconds(kDec31_2024_235959);
    uint64_t before = 0, after = 0, later = 0;
    uint32_t k0 = 0, k1 = 0;
    spawn([&] {
        before = GetTimestamp();
        k0 = osKernelGetTickCount();
        osDelay(1500);
        after = GetTimestamp();
        k1 = osKernelGetTickCount();
        osDelay(1000);
        later = GetTimestamp();
    });
    run_ms(3000);
    ASSERT_LT(k1, k0) << "the tick should have wrapped";
    EXPECT_EQ(after - before, uint64_t(uint32_t(k1 - k0)));
    EXPECT_GE(after - before, 1500u);
    EXPECT_LT(after - before, 1600u);
    EXPECT_GE(later - after, 1000u);
    EXPECT_LT(later - after, 1100u);
}

TEST_F(Time, RtcWriteFailureKeepsTheOldReference)
{
    boot();
    hostrtc::set_calendar_seconds(kDec31_2024_235959);
    uint64_t got = 0;
    hostrtc::fail_writes(true);
    spawn([&] {
        SetTimestamp(kTs);
        got = GetTimestamp();
    });
    run_ms(100);
    hostrtc::fail_writes(false);
    EXPECT_EQ(got / 1000, uint64_t(kDec31_2024_235959));
    EXPECT_NE(serial_capture_text().find("set rtc time failed"), std::string::npos);
    EXPECT_EQ(hostrtc::calendar_seconds(), kDec31_2024_235959);
}

TEST_F(Time, YearsOutsideTheCalendarSetTheReferenceOnly)
{
    boot();
    hostrtc::set_calendar_seconds(kDec31_2024_235959);
    const uint64_t cases[] = {946684799000ull /* 1999-12-31 23:59:59 */, 4102444800000ull /* 2100-01-01 */};
    for (uint64_t ts : cases) {
        uint64_t got = 0;
        uint32_t k0 = 0, k1 = 0;
        serial_capture_clear();
        spawn([&] {
            SetTimestamp(ts);
            k0 = osKernelGetTickCount();
            got = GetTimestamp();
            k1 = osKernelGetTickCount();
        });
        run_ms(50);
        EXPECT_EQ(got, ts + (k1 - k0));
        EXPECT_NE(serial_capture_text().find("rtc unchanged"), std::string::npos);
        // The calendar runs on untouched.
        EXPECT_GE(hostrtc::calendar_seconds(), kDec31_2024_235959);
        EXPECT_LT(hostrtc::calendar_seconds(), kDec31_2024_235959 + 5);
    }
}

} // namespace
