/*
 * Exception entries the kernel owns on the board: the supervisor call that
 * starts the first thread, the deferred context switch and the tick. The
 * board's vector table points at them; the simulated board has none.
 */
#ifndef KERNEL_VECTORS_H
#define KERNEL_VECTORS_H

#ifdef __cplusplus
extern "C" {
#endif

void SVC_Handler(void);
void PendSV_Handler(void);
void SysTick_Handler(void);

#ifdef __cplusplus
}
#endif

#endif
