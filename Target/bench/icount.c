/*
 * Sets SysTick counting freely over its full 24 bits and provides a loop of known length against
 * which the instructions per tick can be checked.
 */
#include "icount.h"

#define SYST_CSR (*(volatile uint32_t *)0xE000E010u)
#define SYST_RVR (*(volatile uint32_t *)0xE000E014u)
#define SYST_CVR (*(volatile uint32_t *)0xE000E018u)

void icount_init(void)
{
    SYST_RVR = 0xFFFFFFu;
    SYST_CVR = 0u;
    /* Enabled, processor clock, no interrupt. */
    SYST_CSR = 0x5u;
}

__attribute__((naked, noinline)) void icount_spin(uint32_t n)
{
    __asm volatile("1:\n\t"
                   "subs r0, r0, #1\n\t"
                   "bne 1b\n\t"
                   "bx lr\n");
}
