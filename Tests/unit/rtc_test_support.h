// Shared by the RTC tests: reading the calendar through the RTC's library
// calls, and the RTC on its own on the host kernel (no firmware), set up as
// the board's start-up sets it up.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "cmsis_os2.h"
#include "hal_rtc.h"
#include "host_kernel.h"

namespace rtctest {

constexpr int64_t kDec31_2024_235959 = 1735689599; // 2024-12-31 23:59:59 UTC

struct Cal {
    RTC_TimeTypeDef t;
    RTC_DateTypeDef d;
};

inline Cal read(RTC_HandleTypeDef *h)
{
    Cal c{};
    EXPECT_EQ(HAL_RTC_GetTime(h, &c.t, RTC_FORMAT_BIN), HAL_OK);
    EXPECT_EQ(HAL_RTC_GetDate(h, &c.d, RTC_FORMAT_BIN), HAL_OK);
    return c;
}

class Rtc : public ::testing::Test {
protected:
    void start(hostk::Pacing pacing = hostk::Pacing::Free)
    {
        hostk::Options o;
        o.pacing = pacing;
        hostk::configure(o);
        ASSERT_EQ(osKernelInitialize(), osOK);
        rtc_.Instance = RTC;
        rtc_.Init.HourFormat = RTC_HOURFORMAT_24;
        ASSERT_EQ(HAL_RTC_Init(&rtc_), HAL_OK);
    }
    Cal read_rtc() { return read(&rtc_); }
    static void run_ms(uint64_t ms) { hostk::run_for(ms * hostk::kNsPerMs); }

    RTC_HandleTypeDef rtc_{};
};

} // namespace rtctest
