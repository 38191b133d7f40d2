/* One semaphore per thread for the stack's blocking calls: a connection may
 * then be read by its server thread while another thread writes to it or
 * gives it up, each waiting on its own semaphore. Threads are never deleted
 * on the board, so an entry stays with its thread. */
#include "sys_thread_sem.h"

#include "cmsis_os2.h"
#include "lwip/sys.h"

static struct {
    osThreadId_t thread;
    sys_sem_t sem;
} thread_sems[SYS_THREAD_SEMS];

sys_sem_t *sys_thread_sem_get(void)
{
    const osThreadId_t self = osThreadGetId();
    int slot = -1;

    SYS_ARCH_DECL_PROTECT(lev);
    SYS_ARCH_PROTECT(lev);
    for (int i = 0; i < SYS_THREAD_SEMS; i++) {
        if (thread_sems[i].thread == self) {
            SYS_ARCH_UNPROTECT(lev);
            return &thread_sems[i].sem;
        }
        if (slot < 0 && thread_sems[i].thread == NULL)
            slot = i;
    }
    if (slot >= 0)
        thread_sems[slot].thread = self;
    SYS_ARCH_UNPROTECT(lev);

    LWIP_ASSERT("more threads on the stack's sockets than SYS_THREAD_SEMS", slot >= 0);
    /* The entry is this thread's alone from here on. */
    if (sys_sem_new(&thread_sems[slot].sem, 0) != ERR_OK)
        LWIP_ASSERT("no semaphore for a thread on the stack's sockets", 0);
    return &thread_sems[slot].sem;
}
