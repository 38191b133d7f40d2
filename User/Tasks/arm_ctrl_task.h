/* The control task: starts the arm, then runs the 5 ms control cycle. */
#ifndef ARM_CTRL_TASK_H
#define ARM_CTRL_TASK_H

#include <stdint.h>

#include "cmsis_os2.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ARM_CTRL_PERIOD_MS 5

extern osThreadId_t ARM_CTRLHandle;

/* Creates the "ARM_CTRL" thread (static stack and control block). */
void StartArmCtrlTask(void);
/* Thread body; never returns. */
void ArmCtrlTask(void *argument);
/* Runs cycle() every ARM_CTRL_PERIOD_MS ticks from each cycle's start; a
 * cycle that overruns is logged and the next one starts at once. Never
 * returns. */
void ArmCtrlCycleLoop(int8_t (*cycle)(void));
/* Control cycles run, and those that overran their period, since start.
 * Any thread. */
uint32_t ArmCtrlCycleCount(void);
uint32_t ArmCtrlOverrunCount(void);

#ifdef __cplusplus
}
#endif

#endif
