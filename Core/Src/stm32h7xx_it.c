/*
 * Fault and interrupt entry points. Each peripheral's entry forwards to the
 * library's handler for its one instance; the kernel owns SVC, PendSV and
 * SysTick.
 */
#include "stm32h7xx_it.h"

#include "main.h"
#include "usart.h"

void NMI_Handler(void)
{
    for (;;) {
    }
}

/* The two LEDs blink in alternation: visible with no working console. */
void HardFault_Handler(void)
{
    /* The fault outranks every interrupt, as if they were all masked. */
    __disable_irq();
    HAL_GPIO_WritePin(LED_STATUS_GPIO_Port, LED_STATUS_Pin, GPIO_PIN_RESET);
    HAL_GPIO_WritePin(LED_HEART_GPIO_Port, LED_HEART_Pin, GPIO_PIN_SET);
    board_fatal_entered();
    for (;;) {
        HAL_GPIO_TogglePin(LED_STATUS_GPIO_Port, LED_STATUS_Pin);
        HAL_GPIO_TogglePin(LED_HEART_GPIO_Port, LED_HEART_Pin);
        port_busy_wait_us(500000);
    }
}

void MemManage_Handler(void)
{
    for (;;) {
    }
}

void BusFault_Handler(void)
{
    for (;;) {
    }
}

void UsageFault_Handler(void)
{
    for (;;) {
    }
}

void DebugMon_Handler(void)
{
}

void USART1_IRQHandler(void)
{
    HAL_UART_IRQHandler(&huart1);
}
