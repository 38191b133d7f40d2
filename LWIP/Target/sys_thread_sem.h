/* The semaphore each thread waits on in the stack's blocking socket calls. */
#ifndef SYS_THREAD_SEM_H
#define SYS_THREAD_SEM_H

#include "arch/sys_arch.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Threads that call the stack's sockets, at most: the servers' threads, the
 * senders (status, shell, logger callers) and the stack's own. */
#define SYS_THREAD_SEMS 32

/* The calling thread's semaphore, created on its first call. */
sys_sem_t *sys_thread_sem_get(void);

#ifdef __cplusplus
}
#endif

#endif
