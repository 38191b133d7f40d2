#include "time_utils.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "cmsis_os2.h"
#include "elog.h"
#include "hal_base.h"
#include "rtc.h"

static SysTickRecord sys_sync;

/* The record is shared by the publisher, the request handler and the shell;
 * copy it in and out whole with interrupts masked (and not re-enabled if the
 * caller had them masked). */
static uint32_t sync_lock(void)
{
    uint32_t primask = __get_PRIMASK();
    __disable_irq();
    return primask;
}

static void sync_unlock(uint32_t primask)
{
    if (primask == 0u) {
        __enable_irq();
    }
}

/* Seconds since 1970 of a UTC calendar date; the C library's mktime would
 * apply the host's time zone. */
static int64_t utc_seconds(int year, int month, int day, int hour, int min, int sec)
{
    int64_t y = (int64_t)year - (month <= 2 ? 1 : 0);
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t mp = month > 2 ? month - 3 : month + 9;
    int64_t doy = (153 * mp + 2) / 5 + day - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    int64_t days = era * 146097 + doe - 719468;
    return days * 86400 + hour * 3600 + min * 60 + sec;
}

uint64_t GetRtcTs(void)
{
    RTC_TimeTypeDef t;
    RTC_DateTypeDef d;
    memset(&t, 0, sizeof t);
    memset(&d, 0, sizeof d);
    /* Time before date: reading the time latches the date. */
    (void)HAL_RTC_GetTime(&hrtc, &t, RTC_FORMAT_BIN);
    (void)HAL_RTC_GetDate(&hrtc, &d, RTC_FORMAT_BIN);
    elog_i("TS", "date: %04d-%02d-%02d %02d:%02d:%02d", d.Year + 2000, d.Month, d.Date, t.Hours, t.Minutes,
           t.Seconds);
    int64_t s = utc_seconds(d.Year + 2000, d.Month, d.Date, t.Hours, t.Minutes, t.Seconds);
    if (s < 0) {
        s = 0;
    }
    elog_i("TS", "ts %lld", (long long)s);
    return (uint64_t)s;
}

uint64_t GetTimestamp(void)
{
    uint32_t key = sync_lock();
    uint64_t have = sys_sync.ts_ms;
    sync_unlock(key);

    if (have == 0u) {
        /* Read outside the critical section: it logs. */
        uint64_t rtc_ms = GetRtcTs() * 1000u;
        uint32_t tick = osKernelGetTickCount();
        key = sync_lock();
        if (sys_sync.ts_ms == 0u) {
            sys_sync.ts_ms = rtc_ms;
            sys_sync.sys_tick = tick;
        }
        sync_unlock(key);
    }

    key = sync_lock();
    /* The tick is a wrapping 32-bit count: take the elapsed time modulo 2^32
     * and move the reference up to now, so the next wrap is counted too. */
    uint32_t now = osKernelGetTickCount();
    uint32_t elapsed = now - (uint32_t)sys_sync.sys_tick;
    sys_sync.ts_ms += elapsed;
    sys_sync.sys_tick = now;
    uint64_t ts = sys_sync.ts_ms;
    sync_unlock(key);
    return ts;
}

int8_t SetTimestamp(uint64_t ts_ms)
{
    if (ts_ms < TS_CALENDAR_FIRST_MS) {
        elog_w("TS", "time %llu refused: before 2000, the first year the calendar holds", (unsigned long long)ts_ms);
        return TS_BEFORE_CALENDAR;
    }
    if (ts_ms >= TS_CALENDAR_END_MS) {
        elog_w("TS", "time %llu refused: after 2099, the last year the calendar holds", (unsigned long long)ts_ms);
        return TS_AFTER_CALENDAR;
    }
    time_t secs = (time_t)(ts_ms / 1000u);
    struct tm tm_utc;
    memset(&tm_utc, 0, sizeof tm_utc);
    (void)gmtime_r(&secs, &tm_utc);

    RTC_TimeTypeDef t;
    RTC_DateTypeDef d;
    memset(&t, 0, sizeof t);
    memset(&d, 0, sizeof d);
    t.Hours = (uint8_t)tm_utc.tm_hour;
    t.Minutes = (uint8_t)tm_utc.tm_min;
    t.Seconds = (uint8_t)tm_utc.tm_sec;
    t.DayLightSaving = RTC_DAYLIGHTSAVING_NONE;
    t.StoreOperation = RTC_STOREOPERATION_RESET;
    if (HAL_RTC_SetTime(&hrtc, &t, RTC_FORMAT_BIN) != HAL_OK) {
        elog_e("TS", "set rtc time failed");
        return TS_RTC_FAILED;
    }
    d.WeekDay = (uint8_t)(tm_utc.tm_wday == 0 ? 7 : tm_utc.tm_wday);
    d.Month = (uint8_t)(tm_utc.tm_mon + 1);
    d.Date = (uint8_t)tm_utc.tm_mday;
    d.Year = (uint8_t)(tm_utc.tm_year - 100);
    if (HAL_RTC_SetDate(&hrtc, &d, RTC_FORMAT_BIN) != HAL_OK) {
        elog_e("TS", "set rtc date failed");
        return TS_RTC_FAILED;
    }

    uint32_t tick = osKernelGetTickCount();
    uint32_t key = sync_lock();
    sys_sync.sys_tick = tick;
    sys_sync.ts_ms = ts_ms;
    sys_sync.last_sync = ts_ms;
    sync_unlock(key);
    return TS_SET;
}

void sec2str(uint64_t seconds, char *buf, size_t buf_size)
{
    if (buf == NULL || buf_size == 0u) {
        return;
    }
    char text[64];
    text[0] = '\0';
    time_t t = (time_t)seconds;
    struct tm tm_utc;
    if (gmtime_r(&t, &tm_utc) == NULL || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm_utc) == 0u) {
        text[0] = '\0';
    }
    snprintf(buf, buf_size, "%s", text);
}
