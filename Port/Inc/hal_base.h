/*
 * Processor and hardware-library basics the firmware uses: status codes,
 * the library tick, interrupt masking, the interrupt-context query, system
 * reset and the 96-bit unique device identifier.
 */
#ifndef HAL_BASE_H
#define HAL_BASE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { HAL_OK = 0, HAL_ERROR = 1, HAL_BUSY = 2, HAL_TIMEOUT = 3 } HAL_StatusTypeDef;

#define HAL_MAX_DELAY 0xFFFFFFFFU

HAL_StatusTypeDef HAL_Init(void);
uint32_t HAL_GetTick(void);           /* library millisecond tick */
void HAL_Delay(uint32_t ms);          /* busy wait */

/* Interrupt masking and context. __get_IPSR is non-zero inside an interrupt
 * handler. */
void __disable_irq(void);
void __enable_irq(void);
uint32_t __get_IPSR(void);
uint32_t __get_PRIMASK(void);

/* Spins for the given number of microseconds on the CPU (what a calibrated
 * busy loop does on the board). */
void port_busy_wait_us(uint32_t us);

void NVIC_SystemReset(void);          /* does not return */

/* Interrupt lines the firmware uses. Each line's entry point is the
 * firmware's handler of the same name (USART1_IRQHandler, ...); it runs only
 * once the line is enabled. */
typedef enum {
    FDCAN1_IT0_IRQn = 19,
    TIM6_DAC_IRQn = 54,
    USART1_IRQn = 37,
    ETH_IRQn = 61,
    OTG_HS_IRQn = 77,
    OCTOSPI1_IRQn = 92,
    RTC_Alarm_IRQn = 41
} IRQn_Type;

void HAL_NVIC_SetPriority(IRQn_Type irqn, uint32_t preempt_priority, uint32_t sub_priority);
void HAL_NVIC_EnableIRQ(IRQn_Type irqn);
void HAL_NVIC_DisableIRQ(IRQn_Type irqn);

uint32_t HAL_GetUIDw0(void);
uint32_t HAL_GetUIDw1(void);
uint32_t HAL_GetUIDw2(void);

/* The firmware's fatal error entry (Core/Src/main.c). */
void Error_Handler(void);

/* Called by the fatal paths (Error_Handler, the hard-fault handler) once,
 * before they start blinking forever: the board does nothing; the simulated
 * board may end the run there (quorbilant-sim --exit-on-fatal). */
void board_fatal_entered(void);

#ifdef __cplusplus
}
#endif

#endif
