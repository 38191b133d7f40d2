// The RTC model behind hal_rtc.h (see rtc_model.h).
#include "rtc_model.h"

#include <ctime>
#include <mutex>

#include "hal_rtc.h"
#include "host_kernel.h"

// Keeps a calendar that runs on virtual time: an anchor pairs a calendar reading with the virtual
// time it holds for, and the current value is that reading plus the virtual time elapsed since.
// The anchor is taken from the host's clock when first needed, and every setter replaces it. The
// HAL functions convert between this nanosecond count and calendar fields, while the hostrtc
// functions work on the count directly. One mutex guards the anchor and the write-failure switch;
// it is released before an attached battery is told of a write.
struct RTC_TypeDef {
    int unused;
};
// Only the address is used: HAL_RTC_Init compares the handle's Instance with it.
static RTC_TypeDef rtc_regs;
extern "C" {
RTC_TypeDef *const RTC = &rtc_regs;
}

namespace {

constexpr int64_t kNs = 1000000000;

std::mutex mu;
bool anchored = false;   // base_* hold a calendar reading
int64_t base_cal_ns = 0; // calendar (ns since 1970) at virtual time base_vt
hostk::TimeNs base_vt = 0;
bool writes_fail = false;
hostrtc::Battery *battery = nullptr;

int64_t wall_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * kNs + ts.tv_nsec;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    // With March as month 0, (153 * m + 2) / 5 gives the days before month m: 0 for March, 31 for
    // April, 61 for May.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01.
    // For 1970-01-01, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
    return era * 146097 + int64_t(doe) - 719468;
}

struct Civil {
    int64_t year;
    unsigned month, day, hour, minute, second, weekday; // weekday 1 Monday..7 Sunday
};

Civil civil_from_seconds(int64_t s)
{
    // Rounds down so that rem stays in 0..86399: s = -1 gives day -1 and rem 86399, which is
    // 23:59:59 on 1969-12-31.
    int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
    int64_t rem = s - days * 86400;
    Civil c{};
    c.hour = unsigned(rem / 3600);
    c.minute = unsigned(rem / 60 % 60);
    c.second = unsigned(rem % 60);
    c.weekday = unsigned(((days % 7) + 7 + 3) % 7) + 1; // 1970-01-01 was a Thursday
    int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    // Takes the leap days out of doe first, so that dividing by 365 gives the year within the era,
    // 0..399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Inverse of the month formula in days_from_civil: doy 306 gives mp 10, which is January, and
    // day 1.
    const unsigned mp = (5 * doy + 2) / 153;
    c.day = doy - (153 * mp + 2) / 5 + 1;
    c.month = mp < 10 ? mp + 3 : mp - 9;
    c.year = int64_t(yoe) + era * 400 + (c.month <= 2);
    return c;
}

int64_t seconds_from_civil(const Civil &c)
{
    return days_from_civil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

unsigned days_in_month(int64_t y, unsigned m)
{
    static const unsigned len[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : len[m - 1];
}

// Callers hold mu.
void anchor_locked()
{
    if (!anchored) {
        // Cut to a whole second, so the first calendar second starts exactly at base_vt.
        base_cal_ns = wall_ns() / kNs * kNs;
        base_vt = hostk::now();
        anchored = true;
    }
}

int64_t now_cal_ns_locked()
{
    anchor_locked();
    return base_cal_ns + int64_t(hostk::now() - base_vt);
}

// Whole seconds of a calendar time, rounded down (also before 1970).
int64_t floor_seconds(int64_t ns) { return ns >= 0 ? ns / kNs : -((-ns + kNs - 1) / kNs); }

// The fraction of a second is dropped: the given second starts now.
void set_cal_locked(int64_t epoch_s)
{
    base_cal_ns = epoch_s * kNs;
    base_vt = hostk::now();
    anchored = true;
}

// After a write, with mu released: the battery reads the counter back.
void written()
{
    if (battery) battery->calendar_written();
}

} // namespace

namespace hostrtc {

int64_t calendar_seconds()
{
    std::lock_guard<std::mutex> lk(mu);
    return floor_seconds(now_cal_ns_locked());
}

void set_calendar_seconds(int64_t epoch_s)
{
    {
        // The inner scope ends the lock before written(), because the battery reads the calendar
        // back and mu is not recursive.
        std::lock_guard<std::mutex> lk(mu);
        set_cal_locked(epoch_s);
    }
    written();
}

// Affects HAL_RTC_SetTime and HAL_RTC_SetDate only; the setters in this namespace still work.
void fail_writes(bool on)
{
    std::lock_guard<std::mutex> lk(mu);
    writes_fail = on;
}

void attach(Battery *b) { battery = b; }

int64_t calendar_ns()
{
    std::lock_guard<std::mutex> lk(mu);
    return now_cal_ns_locked();
}

// Takes the virtual time of the reading from the caller, keeps the fraction of a second and does
// not notify the battery.
void set_calendar(int64_t cal_ns, uint64_t at_ns)
{
    std::lock_guard<std::mutex> lk(mu);
    base_cal_ns = cal_ns;
    base_vt = at_ns;
    anchored = true;
}

void clear_calendar()
{
    std::lock_guard<std::mutex> lk(mu);
    // The next access anchors to the host's clock again.
    anchored = false;
}

} // namespace hostrtc

extern "C" {

HAL_StatusTypeDef HAL_RTC_Init(RTC_HandleTypeDef *hrtc)
{
    if (hrtc == nullptr || hrtc->Instance != RTC || hrtc->Init.HourFormat != RTC_HOURFORMAT_24) return HAL_ERROR;
    std::lock_guard<std::mutex> lk(mu);
    // Keeps a calendar that is already anchored, so initialising again does not reset the time.
    anchor_locked();
    return HAL_OK;
}

HAL_StatusTypeDef HAL_RTC_GetTime(RTC_HandleTypeDef *hrtc, RTC_TimeTypeDef *time, uint32_t format)
{
    if (hrtc == nullptr || time == nullptr || format != RTC_FORMAT_BIN) return HAL_ERROR;
    std::lock_guard<std::mutex> lk(mu);
    Civil c = civil_from_seconds(floor_seconds(now_cal_ns_locked()));
    time->Hours = uint8_t(c.hour);
    time->Minutes = uint8_t(c.minute);
    time->Seconds = uint8_t(c.second);
    time->TimeFormat = 0;
    time->DayLightSaving = RTC_DAYLIGHTSAVING_NONE;
    time->StoreOperation = RTC_STOREOPERATION_RESET;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_RTC_GetDate(RTC_HandleTypeDef *hrtc, RTC_DateTypeDef *date, uint32_t format)
{
    if (hrtc == nullptr || date == nullptr || format != RTC_FORMAT_BIN) return HAL_ERROR;
    std::lock_guard<std::mutex> lk(mu);
    Civil c = civil_from_seconds(floor_seconds(now_cal_ns_locked()));
    date->WeekDay = uint8_t(c.weekday);
    date->Month = uint8_t(c.month);
    date->Date = uint8_t(c.day);
    // Two-digit year register: the chip wraps 99 to 00.
    date->Year = uint8_t((((c.year - 2000) % 100) + 100) % 100);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_RTC_SetTime(RTC_HandleTypeDef *hrtc, const RTC_TimeTypeDef *time, uint32_t format)
{
    if (hrtc == nullptr || time == nullptr || format != RTC_FORMAT_BIN) return HAL_ERROR;
    if (time->Hours > 23 || time->Minutes > 59 || time->Seconds > 59) return HAL_ERROR;
    {
        std::lock_guard<std::mutex> lk(mu);
        if (writes_fail) return HAL_ERROR;
        // The date comes from the running calendar; only the time of day is replaced.
        Civil c = civil_from_seconds(floor_seconds(now_cal_ns_locked()));
        c.hour = time->Hours;
        c.minute = time->Minutes;
        c.second = time->Seconds;
        set_cal_locked(seconds_from_civil(c));
    }
    written();
    return HAL_OK;
}

HAL_StatusTypeDef HAL_RTC_SetDate(RTC_HandleTypeDef *hrtc, const RTC_DateTypeDef *date, uint32_t format)
{
    if (hrtc == nullptr || date == nullptr || format != RTC_FORMAT_BIN) return HAL_ERROR;
    // The month is checked before days_in_month uses it as an index. WeekDay is only range-checked
    // and not stored: HAL_RTC_GetDate derives it from the date.
    if (date->Year > 99 || date->Month < 1 || date->Month > 12 || date->WeekDay < 1 || date->WeekDay > 7 ||
        date->Date < 1 || date->Date > days_in_month(2000 + date->Year, date->Month))
        return HAL_ERROR;
    {
        std::lock_guard<std::mutex> lk(mu);
        if (writes_fail) return HAL_ERROR;
        // Writing the date leaves the running second alone.
        int64_t ns = now_cal_ns_locked();
        int64_t secs = floor_seconds(ns);
        // Never negative, since secs is rounded down.
        int64_t frac = ns - secs * kNs;
        Civil c = civil_from_seconds(secs);
        c.year = 2000 + date->Year;
        c.month = date->Month;
        c.day = date->Date;
        // Sets the anchor directly because set_cal_locked would lose frac: a date written at
        // 12:00:00.7 leaves the clock at 12:00:00.7.
        base_cal_ns = seconds_from_civil(c) * kNs + frac;
        base_vt = hostk::now();
    }
    written();
    return HAL_OK;
}

} // extern "C"
