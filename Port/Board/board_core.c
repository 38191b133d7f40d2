/*
 * The processor-core operations Port/Inc declares as functions: interrupt
 * masking and context, system reset, data-cache invalidation by address.
 * They are the Cortex-M7's own (system control block registers and special
 * instructions). The platform's core headers define them inline, so a
 * build against the platform leaves this file out.
 */
#include <stdint.h>

#include "hal_base.h"
#include "hal_eth.h"

#define SCB_AIRCR (*(volatile uint32_t *)0xE000ED0Cu)
#define SCB_AIRCR_RESET_REQUEST 0x05FA0004u /* key and SYSRESETREQ */
#define SCB_DCIMVAC (*(volatile uint32_t *)0xE000EF5Cu)
#define DCACHE_LINE 32u

void __disable_irq(void)
{
    __asm volatile("cpsid i" ::: "memory");
}

void __enable_irq(void)
{
    __asm volatile("cpsie i" ::: "memory");
}

uint32_t __get_IPSR(void)
{
    uint32_t v;
    __asm volatile("mrs %0, ipsr" : "=r"(v));
    return v;
}

uint32_t __get_PRIMASK(void)
{
    uint32_t v;
    __asm volatile("mrs %0, primask" : "=r"(v)::"memory");
    return v;
}

void NVIC_SystemReset(void)
{
    __asm volatile("dsb" ::: "memory");
    SCB_AIRCR = SCB_AIRCR_RESET_REQUEST;
    __asm volatile("dsb" ::: "memory");
    for (;;) {
    }
}

/* Every 32-byte line that holds a byte of [addr, addr + size). */
void SCB_InvalidateDCache_by_Addr(void *addr, int32_t size)
{
    if (size <= 0)
        return;
    uint32_t line = (uint32_t)addr & ~(DCACHE_LINE - 1u);
    const uint32_t end = (uint32_t)addr + (uint32_t)size;
    __asm volatile("dsb" ::: "memory");
    for (; line < end; line += DCACHE_LINE)
        SCB_DCIMVAC = line;
    __asm volatile("dsb\n\tisb" ::: "memory");
}
