// The firmware's wall-clock time: the millisecond time built on the RTC and
// the kernel tick (first reference, setting, the tick's 32-bit wrap, write
// failures, years the calendar cannot hold). The RTC model itself:
// test_rtc_model.cpp, its battery: test_rtc_battery.cpp.
#include <gtest/gtest.h>

#include <string>

#include "cmsis_os2.h"
#include "elog.h"
#include "hal_rtc.h"
#include "host_kernel.h"
#include "kernel_test_support.h"
#include "rtc.h"
#include "rtc_model.h"
#include "rtc_test_support.h"
#include "serial_capture.h"
#include "time_utils.h"

namespace {

using rtctest::Cal;
using rtctest::kDec31_2024_235959;
constexpr uint64_t kTs = 1700000000123ull;         // 2023-11-14 22:13:20.123

using boardtest::run_ms;
using boardtest::spawn;

// Reads the calendar through the firmware's own handle, as a second view beside the model's count
// of seconds.
Cal read_rtc() { return rtctest::read(&hrtc); }

// Each test calls boot() itself instead of relying on SetUp, because the tick offset has to be
// chosen before the kernel starts.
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

TEST_F(Time, FirstTimestampTakesTheRtcReferenceAndLogsTheDate)
{
    boot();
    hostrtc::set_calendar_seconds(kDec31_2024_235959);
    // The calendar is still within 23:59:59 after these 300 ms, and the first timestamp must be
    // that second with zero milliseconds; a reference taken at boot would already have counted the
    // wait.
    run_ms(300); // the reference is taken at the first call, not at boot
    uint64_t first = 0, second = 0;
    uint32_t k0 = 0, k1 = 0;
    spawn([&] {
        first = GetTimestamp();
        // The tick is read right beside each timestamp, so the two differences can be compared
        // exactly, one tick being one millisecond.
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
    // The .123 of kTs must survive: a time rebuilt from the calendar's whole second would come out
    // 123 ms short.
    EXPECT_EQ(got, kTs + (k1 - k0));
    Cal c = read_rtc();
    // The calendar holds the year as an offset from 2000 and counts weekdays from Monday as 1, so
    // this Tuesday reads 2.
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
        // This second wait lies wholly after the wrap. It shows the wrap is counted once, as
        // counting it again at a later call would push the time on by 2^32 ms.
        osDelay(1000);
        later = GetTimestamp();
    });
    run_ms(3000);
    ASSERT_LT(k1, k0) << "the tick should have wrapped";
    // The subtraction is done in 32 bits so that it holds over the wrap: from 0xFFFFFF00 to
    // 0x000004DC it gives 0x5DC, which is 1500 ticks.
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
        EXPECT_EQ(SetTimestamp(kTs), TS_RTC_FAILED);
        got = GetTimestamp();
    });
    run_ms(100);
    // Writes may work again only after the body has run; lifted before run_ms, the failure would
    // never meet SetTimestamp.
    hostrtc::fail_writes(false);
    // Whole seconds are compared, so a few milliseconds passing between the calls do not matter.
    EXPECT_EQ(got / 1000, uint64_t(kDec31_2024_235959));
    EXPECT_NE(serial_capture_text().find("set rtc time failed"), std::string::npos);
    EXPECT_EQ(hostrtc::calendar_seconds(), kDec31_2024_235959);
}

// A time the calendar cannot hold is refused with its reason: the clock and
// the calendar run on untouched, so no time the board keeps can wrap or go
// before 1970. The ends of the calendar are taken.
TEST_F(Time, YearsOutsideTheCalendarAreRefused)
{
    boot();
    hostrtc::set_calendar_seconds(kDec31_2024_235959);
    struct Case {
        uint64_t ts;
        int8_t result;
        const char *line;
    };
    // The rows sit right at the limits: 946684799999 is the last millisecond of 1999 and
    // 4102444800000 the first of 2100. The two largest are the signed and unsigned 64-bit maxima;
    // read as signed, the last would be -1 and be taken for a time before the calendar.
    const Case cases[] = {
        {0, TS_BEFORE_CALENDAR, "time 0 refused: before 2000, the first year the calendar holds"},
        {1700000000, TS_BEFORE_CALENDAR, "time 1700000000 refused: before 2000"}, // seconds, not ms
        {946684799999ull, TS_BEFORE_CALENDAR, "time 946684799999 refused: before 2000"},
        {4102444800000ull, TS_AFTER_CALENDAR, "time 4102444800000 refused: after 2099, the last year the calendar holds"},
        {9223372036854775807ull, TS_AFTER_CALENDAR, "time 9223372036854775807 refused: after 2099"},
        {18446744073709551615ull, TS_AFTER_CALENDAR, "time 18446744073709551615 refused: after 2099"},
    };
    for (const Case &c : cases) {
        uint64_t before = 0, got = 0;
        int8_t result = 0;
        // Cleared for each row, so the line found below was logged by this row's call.
        serial_capture_clear();
        spawn([&] {
            before = GetTimestamp();
            result = SetTimestamp(c.ts);
            got = GetTimestamp();
        });
        run_ms(50);
        EXPECT_EQ(result, c.result) << c.ts;
        // Checked ahead of the difference, which is unsigned and would turn huge if the clock had
        // stepped back.
        EXPECT_GE(got, before) << c.ts;
        EXPECT_LT(got - before, 50u) << c.ts;
        EXPECT_NE(serial_capture_text().find(c.line), std::string::npos) << c.ts << serial_capture_text();
        EXPECT_GE(hostrtc::calendar_seconds(), kDec31_2024_235959);
        // The six rows run for about 300 ms in all, so the calendar may move on by a second but
        // not by five.
        EXPECT_LT(hostrtc::calendar_seconds(), kDec31_2024_235959 + 5);
    }
    for (uint64_t ts : {946684800000ull /* 2000-01-01 */, 4102444799999ull /* 2099-12-31 23:59:59.999 */}) {
        // Starts at -9 so that a body that never ran is not mistaken for a successful set.
        int8_t result = -9;
        uint64_t got = 0;
        spawn([&] {
            result = SetTimestamp(ts);
            got = GetTimestamp();
        });
        run_ms(50);
        EXPECT_EQ(result, TS_SET) << ts;
        EXPECT_GE(got, ts);
        EXPECT_LT(got - ts, 50u);
        // The calendar takes whole seconds only. For 4102444799999 it gets 4102444799 and begins
        // that second afresh, so it still shows 2099 after the 50 ms, though the millisecond time
        // has by then passed the year's end.
        EXPECT_EQ(hostrtc::calendar_seconds(), int64_t(ts / 1000)) << ts;
    }
}

} // namespace
