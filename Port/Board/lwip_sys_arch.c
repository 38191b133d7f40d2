/*
 * The network stack's system layer on the board's kernel, through its
 * CMSIS-RTOS v2 interface: threads, semaphores, mutexes and mailboxes are
 * kernel objects, the lightweight protection masks interrupts.
 *
 * The stack makes a semaphore and a mailbox for every connection and frees
 * them when it closes. Kernel objects are never deleted here: a freed one
 * waits for the next request of the same kind (a mailbox: of the same
 * depth), so the kernel heap holds only as many as were ever in use at once
 * and many reconnects cannot fragment it. Mailboxes live in a fixed table.
 */
#include <string.h>

#include "cmsis_os2.h"
#include "hal_base.h"
#include "lwip/err.h"
#include "lwip/opt.h"
#include "lwip/sys.h"

/* At most as many spare objects as the stack can have connections. */
#define SPARE_MAX (MEMP_NUM_NETCONN + 4)
/* Every connection's receive box, a listener's accept box, the core's. */
#define MBOX_MAX (2 * MEMP_NUM_NETCONN + 1)

struct sys_mbox {
    osMessageQueueId_t q; /* made on first use, kept for the slot's life */
    uint32_t depth;
    uint8_t in_use;
};

static struct sys_mbox mboxes[MBOX_MAX];

static void *spare_sems[SPARE_MAX];
static uint32_t spare_sem_cnt;
static void *spare_mutexes[SPARE_MAX];
static uint32_t spare_mutex_cnt;

static int keep(void **list, uint32_t *cnt, void *obj)
{
    if (*cnt >= SPARE_MAX)
        return 0;
    sys_prot_t p = sys_arch_protect();
    list[(*cnt)++] = obj;
    sys_arch_unprotect(p);
    return 1;
}

static void *take(void **list, uint32_t *cnt)
{
    void *obj = NULL;
    sys_prot_t p = sys_arch_protect();
    if (*cnt > 0)
        obj = list[--(*cnt)];
    sys_arch_unprotect(p);
    return obj;
}

static uint32_t wait_ticks(u32_t timeout_ms)
{
    return timeout_ms == 0 ? osWaitForever : (uint32_t)timeout_ms;
}

void sys_init(void)
{
}

sys_prot_t sys_arch_protect(void)
{
    const uint32_t primask = __get_PRIMASK();
    __disable_irq();
    return primask;
}

void sys_arch_unprotect(sys_prot_t pval)
{
    if (pval == 0)
        __enable_irq();
}

/* ---- semaphores ---------------------------------------------------------- */

err_t sys_sem_new(sys_sem_t *sem, u8_t count)
{
    osSemaphoreId_t s = take(spare_sems, &spare_sem_cnt);
    if (s != NULL) {
        /* A spare one is empty (the stack frees only semaphores nobody
         * waits on); give it its starting count. */
        while (osSemaphoreAcquire(s, 0) == osOK) {
        }
        for (u8_t i = 0; i < count; i++)
            osSemaphoreRelease(s);
    } else {
        s = osSemaphoreNew(UINT16_MAX, count, NULL);
    }
    *sem = s;
    return s != NULL ? ERR_OK : ERR_MEM;
}

void sys_sem_free(sys_sem_t *sem)
{
    if (*sem != NULL && !keep(spare_sems, &spare_sem_cnt, *sem)) {
        /* The list is full: the object stays with the kernel, unused. */
    }
    *sem = NULL;
}

void sys_sem_signal(sys_sem_t *sem)
{
    osSemaphoreRelease(*sem);
}

u32_t sys_arch_sem_wait(sys_sem_t *sem, u32_t timeout)
{
    const uint32_t start = osKernelGetTickCount();
    if (osSemaphoreAcquire(*sem, wait_ticks(timeout)) != osOK)
        return SYS_ARCH_TIMEOUT;
    return osKernelGetTickCount() - start;
}

/* ---- mutexes ------------------------------------------------------------- */

err_t sys_mutex_new(sys_mutex_t *mutex)
{
    osMutexId_t m = take(spare_mutexes, &spare_mutex_cnt);
    if (m == NULL)
        m = osMutexNew(NULL);
    *mutex = m;
    return m != NULL ? ERR_OK : ERR_MEM;
}

void sys_mutex_free(sys_mutex_t *mutex)
{
    if (*mutex != NULL)
        (void)keep(spare_mutexes, &spare_mutex_cnt, *mutex);
    *mutex = NULL;
}

void sys_mutex_lock(sys_mutex_t *mutex)
{
    osMutexAcquire(*mutex, osWaitForever);
}

void sys_mutex_unlock(sys_mutex_t *mutex)
{
    osMutexRelease(*mutex);
}

/* ---- mailboxes ----------------------------------------------------------- */

/* A free slot whose queue has this depth, else a free slot without a queue
 * yet; NULL when every slot is taken. */
static struct sys_mbox *claim_slot(uint32_t depth)
{
    struct sys_mbox *fresh = NULL, *found = NULL;
    sys_prot_t p = sys_arch_protect();
    for (uint32_t i = 0; i < MBOX_MAX && found == NULL; i++) {
        struct sys_mbox *b = &mboxes[i];
        if (b->in_use)
            continue;
        if (b->q != NULL && b->depth == depth)
            found = b;
        else if (b->q == NULL && fresh == NULL)
            fresh = b;
    }
    if (found == NULL)
        found = fresh;
    if (found != NULL)
        found->in_use = 1;
    sys_arch_unprotect(p);
    return found;
}

err_t sys_mbox_new(sys_mbox_t *mbox, int size)
{
    const uint32_t depth = size > 0 ? (uint32_t)size : 1u;
    struct sys_mbox *b = claim_slot(depth);
    if (b != NULL && b->q == NULL) {
        b->depth = depth;
        b->q = osMessageQueueNew(depth, sizeof(void *), NULL);
        if (b->q == NULL)
            b->in_use = 0;
    }
    if (b == NULL || b->q == NULL) {
        *mbox = NULL;
        return ERR_MEM;
    }
    *mbox = b;
    return ERR_OK;
}

void sys_mbox_free(sys_mbox_t *mbox)
{
    struct sys_mbox *b = *mbox;
    if (b == NULL)
        return;
    /* The stack frees a mailbox once it has drained it; anything left is
     * dropped so the next user starts empty. */
    void *msg;
    while (osMessageQueueGet(b->q, &msg, NULL, 0) == osOK) {
    }
    b->in_use = 0;
    *mbox = NULL;
}

void sys_mbox_post(sys_mbox_t *mbox, void *msg)
{
    osMessageQueuePut((*mbox)->q, &msg, 0, osWaitForever);
}

err_t sys_mbox_trypost(sys_mbox_t *mbox, void *msg)
{
    return osMessageQueuePut((*mbox)->q, &msg, 0, 0) == osOK ? ERR_OK : ERR_MEM;
}

err_t sys_mbox_trypost_fromisr(sys_mbox_t *mbox, void *msg)
{
    return sys_mbox_trypost(mbox, msg);
}

u32_t sys_arch_mbox_fetch(sys_mbox_t *mbox, void **msg, u32_t timeout)
{
    void *m = NULL;
    const uint32_t start = osKernelGetTickCount();
    if (osMessageQueueGet((*mbox)->q, &m, NULL, wait_ticks(timeout)) != osOK) {
        if (msg != NULL)
            *msg = NULL;
        return SYS_ARCH_TIMEOUT;
    }
    if (msg != NULL)
        *msg = m;
    return osKernelGetTickCount() - start;
}

u32_t sys_arch_mbox_tryfetch(sys_mbox_t *mbox, void **msg)
{
    void *m = NULL;
    if (osMessageQueueGet((*mbox)->q, &m, NULL, 0) != osOK)
        return SYS_MBOX_EMPTY;
    if (msg != NULL)
        *msg = m;
    return 0;
}

/* ---- threads ------------------------------------------------------------- */

sys_thread_t sys_thread_new(const char *name, lwip_thread_fn thread, void *arg, int stacksize, int prio)
{
    osThreadAttr_t attr;
    memset(&attr, 0, sizeof(attr));
    attr.name = name;
    attr.stack_size = stacksize > 0 ? (uint32_t)stacksize : (uint32_t)DEFAULT_THREAD_STACKSIZE;
    attr.priority = (osPriority_t)prio;
    return osThreadNew(thread, arg, &attr);
}

/* ---- faults -------------------------------------------------------------- */

void board_lwip_assert(const char *msg, int line, const char *file)
{
    (void)msg;
    (void)line;
    (void)file;
    Error_Handler();
}
