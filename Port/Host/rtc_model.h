// Host model of the board's real-time clock: a calendar counter that
// advances with virtual time, behind hal_rtc.h. The counter sits in the
// battery-backed domain; the battery that keeps it while the board is off,
// and across restarts of the simulator, lives in the world
// (Sim/World/rtc_battery.h) and attaches here. Used by the simulator's
// options and by tests.
#pragma once

#include <cstdint>

namespace hostrtc {

// Tests and tools: the calendar in seconds since 1970-01-01 UTC; setting it
// starts a new second now.
int64_t calendar_seconds();
void set_calendar_seconds(int64_t epoch_s);

// Fault injection: while on, HAL_RTC_SetTime and HAL_RTC_SetDate fail with
// HAL_ERROR and leave the calendar unchanged.
void fail_writes(bool on);

// ---- the battery-backed domain ---------------------------------------------------
// Without a battery the counter still runs; nothing keeps it beyond the
// process.
class Battery {
public:
    virtual ~Battery() = default;
    // The calendar was written (the firmware set its time or date, or a test
    // set it): the battery keeps the new value. Runs in the writer's context,
    // after the counter has taken the value.
    virtual void calendar_written() = 0;
};

// nullptr detaches.
void attach(Battery *battery);

// Battery side. The counter's reading now, in ns since 1970; a counter never
// set starts at the host's current UTC time, on a whole second.
int64_t calendar_ns();
// The counter reads cal_ns at virtual time at_ns (and runs on from there).
void set_calendar(int64_t cal_ns, uint64_t at_ns);
// Forgets the counter (a battery that held nothing): the next reading starts
// it at the host's current UTC time.
void clear_calendar();

} // namespace hostrtc
