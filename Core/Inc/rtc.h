/* The real-time clock peripheral of the board. */
#ifndef RTC_H
#define RTC_H

#include "hal_rtc.h"

#ifdef __cplusplus
extern "C" {
#endif

extern RTC_HandleTypeDef hrtc;

/* 24-hour calendar at 1 Hz from the 32.768 kHz crystal. The calendar is not
 * written here: it keeps the time set earlier. */
void MX_RTC_Init(void);

#ifdef __cplusplus
}
#endif

#endif
