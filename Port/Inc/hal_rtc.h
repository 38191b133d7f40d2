/*
 * The real-time clock: a battery-backed 24-hour calendar with a two-digit
 * year (2000 to 2099). Values pass as plain binary numbers; the driver does
 * the register encoding.
 */
#ifndef HAL_RTC_H
#define HAL_RTC_H

#include <stdint.h>
#include "hal_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RTC_TypeDef RTC_TypeDef;
extern RTC_TypeDef *const RTC;

#define RTC_HOURFORMAT_24 0u
#define RTC_OUTPUT_DISABLE 0u
#define RTC_FORMAT_BIN 0u

#define RTC_DAYLIGHTSAVING_NONE 0u
#define RTC_STOREOPERATION_RESET 0u

typedef struct {
    uint32_t HourFormat;
    uint32_t AsynchPrediv; /* with SynchPrediv: 32768 / ((a + 1) * (s + 1)) Hz */
    uint32_t SynchPrediv;
    uint32_t OutPut;
} RTC_InitTypeDef;

typedef struct {
    RTC_TypeDef *Instance;
    RTC_InitTypeDef Init;
} RTC_HandleTypeDef;

typedef struct {
    uint8_t Hours;   /* 0..23 */
    uint8_t Minutes; /* 0..59 */
    uint8_t Seconds; /* 0..59 */
    uint8_t TimeFormat;
    uint32_t DayLightSaving;
    uint32_t StoreOperation;
} RTC_TimeTypeDef;

typedef struct {
    uint8_t WeekDay; /* 1 Monday .. 7 Sunday */
    uint8_t Month;   /* 1..12 */
    uint8_t Date;    /* 1..31 */
    uint8_t Year;    /* 0..99: 2000..2099 */
} RTC_DateTypeDef;

/* Enables the calendar with the given prescalers; the calendar keeps the
 * time it already holds. */
HAL_StatusTypeDef HAL_RTC_Init(RTC_HandleTypeDef *hrtc);
/* Read the time first, then the date: reading the time latches the date. */
HAL_StatusTypeDef HAL_RTC_GetTime(RTC_HandleTypeDef *hrtc, RTC_TimeTypeDef *time, uint32_t format);
HAL_StatusTypeDef HAL_RTC_GetDate(RTC_HandleTypeDef *hrtc, RTC_DateTypeDef *date, uint32_t format);
/* Writing the time restarts the second; out-of-range fields are refused
 * (HAL_ERROR) and leave the calendar as it was. */
HAL_StatusTypeDef HAL_RTC_SetTime(RTC_HandleTypeDef *hrtc, const RTC_TimeTypeDef *time, uint32_t format);
HAL_StatusTypeDef HAL_RTC_SetDate(RTC_HandleTypeDef *hrtc, const RTC_DateTypeDef *date, uint32_t format);

#ifdef __cplusplus
}
#endif

#endif
