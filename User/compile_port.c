/*
 * Maps time, sleep and the status LED onto CMSIS-RTOS2 and HAL calls.
 */
#include "compile_port.h"

#include "cmsis_os2.h"
#include "main.h"

uint64_t GetCurSysTimeMs(void)
{
    /* Ticks are returned unconverted, so they equal milliseconds only with a 1000 Hz kernel tick. */
    return (uint64_t)osKernelGetTickCount();
}

void sleep_ms(uint32_t ms)
{
    osDelay(ms);
}

void SetStatusLed(uint8_t status)
{
    /* lit when the pin is low */
    HAL_GPIO_WritePin(LED_STATUS_GPIO_Port, LED_STATUS_Pin, status != 0 ? GPIO_PIN_RESET : GPIO_PIN_SET);
}

void ToggleStatusLed(void)
{
    HAL_GPIO_TogglePin(LED_STATUS_GPIO_Port, LED_STATUS_Pin);
}
