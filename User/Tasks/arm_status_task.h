/* State publisher: the arm's state to the host on port 8006, every 30 ms
 * unless the parameter "state_period_ms" sets another period. */
#ifndef ARM_STATUS_TASK_H
#define ARM_STATUS_TASK_H

#include "cmsis_os2.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The longest wait between two checks (the period itself comes from the
 * parameters, RobotStatePeriodMs). */
#define ARM_STATUS_POLL_MS 6U
/* The first message goes out this long after the thread starts. */
#define ARM_STATUS_START_DELAY_MS 1000U

extern osThreadId_t ARM_STATUSHandle;

/* Creates the "ARM_STATUS" thread; called once by the control task after the
 * arm has started. */
void StartArmStatusTask(void);
/* Thread body; never returns. */
void ArmStatusTask(void *argument);
/* Wait between two checks for a period: the longest one of at most
 * ARM_STATUS_POLL_MS ticks that divides it, so the checks fall on the
 * period's grid (30 ms: 6; 5 and 10 ms: 5; a prime above 5: 1). */
uint32_t ArmStatusPollMs(uint32_t period_ms);

#ifdef __cplusplus
}
#endif

#endif
