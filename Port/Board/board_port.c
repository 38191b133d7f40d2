/*
 * The board's side of the two helpers Port/Inc/hal_base.h declares for the
 * firmware's fatal paths (the simulated board has its own).
 */
#include <stdint.h>

#include "hal_base.h"

/* Fatal-path spin: 550 passes of a two-instruction loop a microsecond at the
 * 550 MHz core clock (interrupts are masked there, so nothing else can
 * time it). */
#define BUSY_LOOPS_PER_US 550u

void port_busy_wait_us(uint32_t us)
{
    uint32_t n = us * BUSY_LOOPS_PER_US;
    if (n == 0)
        return;
    __asm volatile("1: subs %0, %0, #1\n\t"
                   "bne 1b"
                   : "+r"(n)
                   :
                   : "cc");
}

/* Nothing to report on the board: the LEDs say it. */
void board_fatal_entered(void)
{
}
