/*
 * Reset-time bring-up: board set-up, banner, logger (silent), kernel. Also
 * the fatal error entry.
 */
#include "main.h"

#include <stdbool.h>

#include "cmsis_os2.h"
#include "compile_port.h"
#include "elog.h"
#include "fdcan.h"
#include "freertos_init.h"
#include "gpio.h"
#include "octospi.h"
#include "rtc.h"
#include "usart.h"

int main(void)
{
    /* Memory protection, caches and the clock tree have no counterpart on
     * this platform's interface: the platform comes up with them set. */
    HAL_Init();

    MX_GPIO_Init();
    MX_RTC_Init();
    MX_FDCAN1_Init();
    MX_USART1_UART_Init();
    MX_OCTOSPI1_Init();
    /* The FAT driver registration goes here. */

    uart_printf("\r\nquorbilant robot arm firmware... \r\nFirmware compile date: %s %s\r\n", __DATE__, __TIME__);

    /* The logger stays silent until the start-up task switches it on. */
    elog_init();
    elog_stop();

    osKernelInitialize();
    MX_FREERTOS_Init();
    osKernelStart();

    /* osKernelStart does not return. */
    for (;;) {
    }
}

void Error_Handler(void)
{
    bool first = true;

    __disable_irq();
    for (;;) {
        elog_e("Error_Handler", "unknown error");
        if (first) {
            board_fatal_entered();
            first = false;
        }
        ToggleStatusLed();
        HAL_GPIO_TogglePin(LED_HEART_GPIO_Port, LED_HEART_Pin);
        /* Interrupts are masked, so only a spin can wait. */
        port_busy_wait_us(500000);
    }
}
