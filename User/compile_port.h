/* Small helpers the control and motor code use: time, sleep, status LED. */
#ifndef COMPILE_PORT_H
#define COMPILE_PORT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Milliseconds since the kernel started: the 32-bit tick widened, so it
 * wraps to 0 after 2^32 ms. Any thread. */
uint64_t GetCurSysTimeMs(void);
/* Blocks the calling thread for ms ticks; threads only. */
void sleep_ms(uint32_t ms);
/* Status LED on for any non-zero status, off for 0. Any thread. */
void SetStatusLed(uint8_t status);
void ToggleStatusLed(void);

#ifdef __cplusplus
}
#endif

#endif
