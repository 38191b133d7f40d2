/*
 * Wall-clock time: the RTC read once per start (or the last time the host
 * set) as a reference, advanced by the kernel's millisecond tick.
 */
#ifndef TIME_UTILS_H
#define TIME_UTILS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint64_t sys_tick;  /* kernel tick at the reference moment */
    uint64_t ts_ms;     /* wall clock at the reference moment, ms since 1970 UTC; 0: none yet */
    uint64_t last_sync; /* last time given to SetTimestamp */
} SysTickRecord;

/* Seconds since 1970-01-01 00:00:00 UTC read from the RTC calendar. */
uint64_t GetRtcTs(void);

/* Milliseconds since 1970-01-01 00:00:00 UTC. The first call after start
 * takes the reference from the RTC. Keeps counting across the kernel tick's
 * 32-bit wrap as long as it is called at least once every 49 days. */
uint64_t GetTimestamp(void);

/* Results of SetTimestamp. */
#define TS_SET 0
#define TS_BEFORE_CALENDAR (-1) /* before 2000-01-01 00:00:00 UTC */
#define TS_AFTER_CALENDAR (-2)  /* from 2100-01-01 00:00:00 UTC on */
#define TS_RTC_FAILED (-3)

/* The times the RTC's calendar holds, ms since 1970 UTC: years 2000 to
 * 2099, [TS_CALENDAR_FIRST_MS, TS_CALENDAR_END_MS). */
#define TS_CALENDAR_FIRST_MS 946684800000ull
#define TS_CALENDAR_END_MS 4102444800000ull

/* Sets the wall clock: the whole seconds go to the RTC, the full value to
 * the reference; TS_SET then. A time the calendar cannot hold is refused
 * with a line and changes nothing, so every time the board keeps is one it
 * can also keep across a reset (and no state's time can wrap). An RTC write
 * failure is logged and keeps the old reference. */
int8_t SetTimestamp(uint64_t ts_ms);

/* "%Y-%m-%d %H:%M:%S" of the UTC time, cut to buf_size bytes with the
 * terminator. */
void sec2str(uint64_t seconds, char *buf, size_t buf_size);

#ifdef __cplusplus
}
#endif

#endif
