/* Compiler and C library of the board, as the network stack sees them: a
 * Cortex-M7 with newlib, whose headers have no sockets, so the stack's own
 * socket types are used. Its system layer is Port/Board/lwip_sys_arch.c, on
 * the kernel's CMSIS-RTOS v2 interface. */
#ifndef BOARD_LWIP_ARCH_CC_H
#define BOARD_LWIP_ARCH_CC_H

#include <stdint.h>
#include <stdlib.h>
#include <sys/time.h>

/* struct timeval and errno are the C library's. */
#define LWIP_TIMEVAL_PRIVATE 0
#define LWIP_ERRNO_STDINCLUDE 1

#define LWIP_RAND() ((u32_t)rand())

/* The interrupt mask state saved by sys_arch_protect. */
typedef uint32_t sys_prot_t;

/* The stack's heap is the area the linker script reserves at 0x30005000 in
 * the D2 SRAM (non-cacheable, reachable by the Ethernet DMA). */
extern unsigned char board_net_heap[];
#define LWIP_RAM_HEAP_POINTER board_net_heap

/* A failed assertion of the stack is a firmware fault: the fatal path. */
#ifdef __cplusplus
extern "C" {
#endif
void board_lwip_assert(const char *msg, int line, const char *file);
#ifdef __cplusplus
}
#endif
#define LWIP_PLATFORM_ASSERT(msg) board_lwip_assert((msg), __LINE__, __FILE__)
#define LWIP_PLATFORM_DIAG(x) \
    do {                      \
    } while (0)

#endif
