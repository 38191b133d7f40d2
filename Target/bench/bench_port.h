/*
 * The kernel and board as the cycle-budget program provides them: one
 * thread, a millisecond tick that only sleeps advance, and a CAN controller
 * whose frames go to six simulated motors. Their replies are delivered as
 * receive interrupts at the next sleep, as on the board the 1 ms wait after
 * each send lets the reply arrive.
 */
#ifndef BENCH_PORT_H
#define BENCH_PORT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Kernel tick in ms. */
uint32_t bench_tick(void);
/* Moves the tick forward to at least ms (never back). */
void bench_advance_to(uint32_t ms);

/* Instructions spent in receive interrupts, and their number, since start. */
extern uint64_t bench_isr_instructions;
extern uint32_t bench_isr_count;
/* Lines the logger wrote since start (its port is this program's: lines go
 * to the host console). */
extern uint32_t bench_log_lines;
/* Log lines go to the host only while this is set. */
extern int bench_log_echo;

/* The motors' side of the bus (bench_motors.cpp): one frame from the
 * controller; replies are queued with bench_reply. */
void bench_motor_frame(uint32_t can_id, const uint8_t *data, uint32_t len);
void bench_reply(uint32_t can_id, const uint8_t data[8]);

#ifdef __cplusplus
}
#endif

#endif
