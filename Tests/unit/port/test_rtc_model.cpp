// The RTC model on its own: a calendar that runs with virtual time, its day
// and year roll-over, and setters that refuse impossible fields.
#include <gtest/gtest.h>

#include "rtc_model.h"
#include "rtc_test_support.h"

namespace {

using rtctest::Cal;
using rtctest::kDec31_2024_235959;

// Both cases start the clock through the shared fixture and load the same instant, one second
// before 2025, then compare fields or the raw seconds count with what they expect.
class RtcModel : public rtctest::Rtc {};

TEST_F(RtcModel, CalendarRollsOverTheYearWithVirtualTime)
{
    start();
    hostrtc::set_calendar_seconds(kDec31_2024_235959);
    Cal c = read_rtc();
    EXPECT_EQ(c.d.Year, 24);
    EXPECT_EQ(c.d.Month, 12);
    EXPECT_EQ(c.d.Date, 31);
    EXPECT_EQ(c.d.WeekDay, 2); // a Tuesday
    EXPECT_EQ(c.t.Hours, 23);
    EXPECT_EQ(c.t.Minutes, 59);
    EXPECT_EQ(c.t.Seconds, 59);

    // One second is enough to carry through every field: 23:59:59 on 31.12.24 becomes 00:00:00 on
    // 1.1.25.
    run_ms(1000);
    c = read_rtc();
    EXPECT_EQ(c.d.Year, 25);
    EXPECT_EQ(c.d.Month, 1);
    EXPECT_EQ(c.d.Date, 1);
    EXPECT_EQ(c.t.Hours, 0);
    EXPECT_EQ(c.t.Seconds, 0);
}

TEST_F(RtcModel, CalendarRefusesImpossibleFieldsAndKeepsItsTime)
{
    start();
    hostrtc::set_calendar_seconds(kDec31_2024_235959);
    RTC_TimeTypeDef bad_t{};
    bad_t.Hours = 24;
    EXPECT_EQ(HAL_RTC_SetTime(&rtc_, &bad_t, RTC_FORMAT_BIN), HAL_ERROR);
    // Each row breaks one rule: months 13 and 0, 30 February even in leap year 24, 29 February in
    // 25, 31 April, weekday 0, and year 100, past two digits.
    const uint8_t bad_dates[][4] = {// weekday, month, day, year
                                    {1, 13, 1, 25}, {1, 0, 1, 25}, {1, 2, 30, 24}, {1, 2, 29, 25},
                                    {1, 4, 31, 25}, {0, 1, 1, 25}, {1, 1, 1, 100}};
    for (const auto &b : bad_dates) {
        RTC_DateTypeDef d{b[0], b[1], b[2], b[3]};
        EXPECT_EQ(HAL_RTC_SetDate(&rtc_, &d, RTC_FORMAT_BIN), HAL_ERROR) << int(b[1]) << "/" << int(b[2]);
    }
    // No virtual time runs in between, so an unchanged count shows that no refused call wrote part
    // of its fields.
    EXPECT_EQ(hostrtc::calendar_seconds(), kDec31_2024_235959);
    RTC_DateTypeDef leap{4, 2, 29, 24};
    EXPECT_EQ(HAL_RTC_SetDate(&rtc_, &leap, RTC_FORMAT_BIN), HAL_OK);
    EXPECT_EQ(read_rtc().d.Date, 29);
}

} // namespace
