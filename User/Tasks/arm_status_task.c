/* State publisher: a state message on a 30 ms grid, whether or not a client
 * listens. */
#include "arm_status_task.h"

#include <stdint.h>
#include <string.h>

#include "compile_port.h"
#include "elog.h"
#include "pb_status.h"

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

void ArmStatusTask(void *argument)
{
    uint64_t last_send = 0; /* 0: nothing sent yet */

    (void)argument;
    osDelay(ARM_STATUS_START_DELAY_MS);
    elog_i("OS", "Start ArmStatusTask");

    for (;;) {
        /* Measured from the tick read before the previous sampling, so a
         * slow sampling or send does not stretch the grid. */
        const uint64_t now = GetCurSysTimeMs();
        if (last_send == 0 || now - last_send >= ARM_STATUS_PERIOD_MS) {
            ArmStatusPublish();
            last_send = now;
        }
        osDelay(ARM_STATUS_POLL_MS);
    }
}
