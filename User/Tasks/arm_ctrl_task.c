/* Control task: arm start with retries, then the 5 ms control loop. */
#include "arm_ctrl_task.h"

#include "arm_status_task.h"
#include "elog.h"
#include "kernel_static.h"
#include "robot_wrap.h"

#define ARM_CTRL_STACK_BYTES 10240
#define ARM_START_RETRY_MS 10000

osThreadId_t ARM_CTRLHandle;

/* Static, so the control task cannot fail for lack of heap. */
static uint32_t ARM_CTRLBuffer[ARM_CTRL_STACK_BYTES / sizeof(uint32_t)];
static osStaticThreadDef_t ARM_CTRLControlBlock;

static const osThreadAttr_t ARM_CTRL_attributes = {
    .name = "ARM_CTRL",
    .cb_mem = &ARM_CTRLControlBlock,
    .cb_size = sizeof(ARM_CTRLControlBlock),
    .stack_mem = ARM_CTRLBuffer,
    .stack_size = sizeof(ARM_CTRLBuffer),
    .priority = osPriorityRealtime,
};

void StartArmCtrlTask(void)
{
    ARM_CTRLHandle = osThreadNew(ArmCtrlTask, NULL, &ARM_CTRL_attributes);
}

static volatile uint32_t cycle_count;
static volatile uint32_t overrun_count;

uint32_t ArmCtrlCycleCount(void)
{
    return cycle_count;
}

uint32_t ArmCtrlOverrunCount(void)
{
    return overrun_count;
}

void ArmCtrlCycleLoop(int8_t (*cycle)(void))
{
    for (;;) {
        uint32_t cycle_start = osKernelGetTickCount();
        cycle();
        cycle_count = cycle_count + 1U;
        /* Refused at once when the target tick is already here or past:
         * no catching up, the grid shifts to the next cycle's start. */
        if (osDelayUntil(cycle_start + ARM_CTRL_PERIOD_MS) != osOK) {
            overrun_count = overrun_count + 1U;
            elog_e("ROBOT", "task execution timeout. %d", (int)(osKernelGetTickCount() - cycle_start));
        }
    }
}

void ArmCtrlTask(void *argument)
{
    (void)argument;

    elog_i("OS", "Start ArmCtrlTask");
    while (ArmStart() != 0) {
        elog_e("ROBOT", "Init failed");
        osDelay(ARM_START_RETRY_MS);
    }
    elog_i("ROBOT", "Init suc");
    elog_i("ROBOT", "Start ctrl loop");
    StartArmStatusTask();

    ArmCtrlCycleLoop(ArmCtrlLoop);
}
