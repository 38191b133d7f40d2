/* State publisher: the arm's state to the host every 30 ms on port 8006. */
#ifndef ARM_STATUS_TASK_H
#define ARM_STATUS_TASK_H

#include "cmsis_os2.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Period of the state messages, and the wait between two checks. */
#define ARM_STATUS_PERIOD_MS 30U
#define ARM_STATUS_POLL_MS 6U
/* The first message goes out this long after the thread starts. */
#define ARM_STATUS_START_DELAY_MS 1000U

extern osThreadId_t ARM_STATUSHandle;

/* Creates the "ARM_STATUS" thread; called once by the control task after the
 * arm has started. */
void StartArmStatusTask(void);
/* Thread body; never returns. */
void ArmStatusTask(void *argument);

#ifdef __cplusplus
}
#endif

#endif
