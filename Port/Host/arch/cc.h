/* Compiler and C library of the simulated board, as the network stack sees
 * them: a 64-bit Linux host with glibc. Its system layer is
 * Port/Host/lwip_sys_arch.cpp, on the board's kernel. */
#ifndef HOST_LWIP_ARCH_CC_H
#define HOST_LWIP_ARCH_CC_H

#include <stdlib.h>
#include <sys/time.h>

/* struct timeval and errno are the C library's. */
#define LWIP_TIMEVAL_PRIVATE 0
#define LWIP_ERRNO_STDINCLUDE 1
/* Byte-order helpers are called by their lwip_ names only, so the C
 * library's htons and friends stay usable beside the stack's headers. */
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS 1

#define LWIP_RAND() ((u32_t)rand())

/* Only tested for NULL and passed back to the system layer. */
typedef int sys_prot_t;

#ifdef __cplusplus
extern "C" {
#endif
/* The system layer checks that core functions run under the core lock and
 * never in an interrupt handler: a mistake that the board would survive by
 * luck aborts the simulation at the faulty call. */
void sys_check_core_locking(void);
void sys_mark_tcpip_thread(void);
void sys_lock_tcpip_core(void);
void sys_unlock_tcpip_core(void);
#ifdef __cplusplus
}
#endif
#define LWIP_ASSERT_CORE_LOCKED() sys_check_core_locking()
#define LWIP_MARK_TCPIP_THREAD() sys_mark_tcpip_thread()
#define LOCK_TCPIP_CORE() sys_lock_tcpip_core()
#define UNLOCK_TCPIP_CORE() sys_unlock_tcpip_core()

#endif
