/*
 * Instruction counting on QEMU's mps2-an500 run with -icount shift=0: the
 * virtual clock advances 1 ns per instruction and SysTick, clocked from the
 * 25 MHz processor clock, then ticks once every 40 instructions. The counter
 * is free-running (no interrupt), so measuring costs nothing but the reads.
 */
#ifndef ICOUNT_H
#define ICOUNT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ICOUNT_PER_TICK 40u

void icount_init(void);

/* SysTick's current value: counts down, 24 bits. */
static inline uint32_t icount_now(void)
{
    return *(volatile uint32_t *)0xE000E018u;
}

/* Ticks from start to end; regions up to 2^24 ticks (671 M instructions). */
static inline uint32_t icount_ticks(uint32_t start, uint32_t end)
{
    return (start - end) & 0xFFFFFFu;
}

/* Spins through exactly 2 * n + 2 instructions (n >= 1). */
void icount_spin(uint32_t n);

#ifdef __cplusplus
}
#endif

#endif
