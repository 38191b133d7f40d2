/* State publisher: a state message on the period's grid (30 ms unless the
 * parameters say otherwise), whether or not a client listens. */
#include "arm_status_task.h"

#include <stdint.h>
#include <string.h>

#include "compile_port.h"
#include "elog.h"
#include "pb_status.h"
#include "robot_wrap.h"

#define ARM_STATUS_STACK_SIZE 8192U

osThreadId_t ARM_STATUSHandle;

void StartArmStatusTask(void)
{
    osThreadAttr_t attr;
    memset(&attr, 0, sizeof(attr));
    attr.name = "ARM_STATUS";
    attr.stack_size = ARM_STATUS_STACK_SIZE;
    attr.priority = osPriorityAboveNormal;
    ARM_STATUSHandle = osThreadNew(ArmStatusTask, NULL, &attr);
}

uint32_t ArmStatusPollMs(uint32_t period_ms)
{
    for (uint32_t poll = ARM_STATUS_POLL_MS; poll > 1U; poll--) {
        if (period_ms % poll == 0U)
            return poll;
    }
    return 1U;
}

void ArmStatusTask(void *argument)
{
    uint64_t last_send = 0; /* 0: nothing sent yet */

    (void)argument;
    osDelay(ARM_STATUS_START_DELAY_MS);
    elog_i("OS", "Start ArmStatusTask");

    for (;;) {
        /* Read at every check, so a new period takes effect at once. */
        const uint32_t period = RobotStatePeriodMs();
        /* Measured from the tick read before the previous sampling, so a
         * slow sampling or send does not stretch the grid. */
        const uint64_t now = GetCurSysTimeMs();
        if (last_send == 0 || now - last_send >= period) {
            ArmStatusPublish();
            last_send = now;
        }
        osDelay(ArmStatusPollMs(period));
    }
}
