/* Motor service timer: its callback runs in the kernel's timer thread. */
#include "motor_task.h"

#include "elog.h"
#include "kernel_static.h"
#include "motor_thread.h"

osTimerId_t MotorTimerHandle;

/* Static because the kernel goes on using this block for as long as the timer exists. */
static osStaticTimerDef_t MotorTimerControlBlock;

static const osTimerAttr_t MotorTimer_attributes = {
    .name = "MotorTimer",
    .cb_mem = &MotorTimerControlBlock,
    .cb_size = sizeof(MotorTimerControlBlock),
};

void StartMotorTask(void)
{
    MotorTimerHandle = osTimerNew(MotorThreadCallBack, osTimerPeriodic, NULL, &MotorTimer_attributes);
    elog_i("Timer", "MotorTimer Start");
    /* osTimerNew leaves the timer stopped; the first callback comes one period after this call. */
    osTimerStart(MotorTimerHandle, MOTOR_TIMER_PERIOD_MS);
}
