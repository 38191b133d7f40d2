/*
 * Sets up the real-time clock as a 24-hour, one-second calendar; a refused set-up ends in
 * Error_Handler.
 */
#include "rtc.h"

RTC_HandleTypeDef hrtc;

void MX_RTC_Init(void)
{
    hrtc.Instance = RTC;
    hrtc.Init.HourFormat = RTC_HOURFORMAT_24;
    /* 32768 / (128 * 256) = 1 Hz */
    hrtc.Init.AsynchPrediv = 127;
    hrtc.Init.SynchPrediv = 255;
    hrtc.Init.OutPut = RTC_OUTPUT_DISABLE;
    if (HAL_RTC_Init(&hrtc) != HAL_OK) {
        Error_Handler();
    }
}
