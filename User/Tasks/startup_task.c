/* Start-up list and housekeeping loop. */
#include "startup_task.h"

#include <stdint.h>

#include "arm_ctrl_task.h"
#include "cmsis_os2.h"
#include "device_map.h"
#include "elog.h"
#include "hmi_task.h"
#include "kernel_heap.h"
#include "lwip.h"
#include "main.h"
#include "motor_task.h"
#include "ospi_flash_w25qxx.h"
#include "pb_socket_wrapper.h"
#include "robot_para.h"
#include "shell_port.h"
#include "usart.h"
#include "usb_device.h"

#define HOUSEKEEPING_PERIOD_MS 1000
/* Counter start and limit: the first report comes on the 16th pass, then
 * every 22nd. */
#define REPORT_COUNT_START 6
#define REPORT_COUNT_LIMIT 20
#define TASK_LIST_BUF_SIZE 512

static char task_list_buf[TASK_LIST_BUF_SIZE];

void StartUpTask(void *argument)
{
    uint8_t report_count = REPORT_COUNT_START;

    (void)argument;

    elog_start();
    /* Start-up goes on without the flash: the parameters then fall back to
     * their defaults. */
    if (OSPI_W25Qxx_Init() == OSPI_W25Qxx_OK)
        elog_i("FLASH", "flash init suc");
    else
        elog_e("FLASH", "flash init failed!");

    MX_LWIP_Init();
    elog_i("TCP", "LWIP Init finished");
    MX_USB_DEVICE_Init();
    cJSON_init();
    StartShellTask();
    uart_printf("\r\nelog start\r\n");
    /* device services (LEDs, CAN start and its receive handler) */
    AllDeviceInit();
    StartUpHMITask();
    elog_i("OS", "res stack: %d", (int)xPortGetFreeHeapSize());
    message_process();
    message_process2();
    elog_i("OS", "res stack: %d", (int)xPortGetFreeHeapSize());
    StartArmCtrlTask();
    StartMotorTask();

    for (;;) {
        if (report_count > REPORT_COUNT_LIMIT) {
            elog_d("OS", "FreeHeapSize: %d", (int)xPortGetFreeHeapSize());
            vTaskListTasks(task_list_buf, sizeof(task_list_buf));
            elog_d("OS", "Task State pri stack id\n%s", task_list_buf);
            report_count = 0;
        } else {
            report_count++;
        }
        HAL_GPIO_TogglePin(LED_HEART_GPIO_Port, LED_HEART_Pin);
        osDelay(HOUSEKEEPING_PERIOD_MS);
    }
}
