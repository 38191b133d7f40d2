/* The 5 ms motor service timer. */
#ifndef MOTOR_TASK_H
#define MOTOR_TASK_H

#include "cmsis_os2.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MOTOR_TIMER_PERIOD_MS 5

extern osTimerId_t MotorTimerHandle;

/* Creates "MotorTimer" (periodic, static control block) and starts it. */
void StartMotorTask(void);

#ifdef __cplusplus
}
#endif

#endif
