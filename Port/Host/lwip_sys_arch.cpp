// The network stack's system layer on the board's kernel: its thread is a
// kernel thread, its semaphores, mutexes and mailboxes are kernel objects, so
// every wait inside the stack is a kernel wait in virtual time.
//
// Built into the stack's library (cmake/lwip.cmake) with the handle types of
// Port/Host/arch/sys_arch.h. sys_now is the firmware's (it belongs to the
// board's network bring-up).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

extern "C" {
#include "lwip/opt.h"
#include "lwip/sys.h"
}

#include "cmsis_os2.h"
#include "hal_base.h"
#include "host_kernel.h"

// The handle types are opaque pointers the stack only tests against NULL.
struct sys_sem {
    osSemaphoreId_t id;
};
struct sys_mutex {
    osMutexId_t id;
};
struct sys_mbox {
    osMessageQueueId_t id;
    uint32_t cap;
};
struct sys_thread {
    osThreadId_t id;
};

namespace {

constexpr int kDefaultMboxSize = 16;

// The kernel never deletes its objects, but the stack makes a semaphore and
// a mailbox for every connection and frees them when it closes: freed
// objects wait here for the next request of the same kind instead of being
// made anew, so the kernel heap holds only as many as were ever in use at
// once.
std::vector<osSemaphoreId_t> spare_sems;
std::vector<osMutexId_t> spare_mutexes;
std::vector<std::pair<uint32_t, osMessageQueueId_t>> spare_mboxes;
constexpr uint32_t kTcpipStack = 2048;
constexpr osPriority_t kTcpipPrio = osPriorityRealtime;

osThreadId_t tcpip_thread_id;
osMutexId_t core_lock;
osThreadId_t core_holder;
int protect_depth;

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "network stack: %s\n", what);
    abort();
}

} // namespace

extern "C" {

void sys_init(void) {}

err_t sys_sem_new(sys_sem_t *sem, u8_t count)
{
    osSemaphoreId_t id = nullptr;
    if (!spare_sems.empty()) {
        id = spare_sems.back();
        spare_sems.pop_back();
        for (u8_t i = 0; i < count; i++) osSemaphoreRelease(id);
    } else {
        id = osSemaphoreNew(0xFFFF, count, nullptr);
    }
    if (!id) {
        *sem = nullptr;
        return ERR_MEM;
    }
    *sem = new sys_sem{id};
    return ERR_OK;
}

void sys_sem_signal(sys_sem_t *sem) { osSemaphoreRelease((*sem)->id); }

u32_t sys_arch_sem_wait(sys_sem_t *sem, u32_t timeout)
{
    uint32_t start = osKernelGetTickCount();
    osStatus_t st = osSemaphoreAcquire((*sem)->id, timeout ? timeout : osWaitForever);
    if (st != osOK) return SYS_ARCH_TIMEOUT;
    return osKernelGetTickCount() - start;
}

void sys_sem_free(sys_sem_t *sem)
{
    // Emptied and kept for reuse.
    while (osSemaphoreAcquire((*sem)->id, 0) == osOK) {
    }
    spare_sems.push_back((*sem)->id);
    delete *sem;
    *sem = nullptr;
}

err_t sys_mutex_new(sys_mutex_t *mutex)
{
    osMutexId_t id = nullptr;
    if (!spare_mutexes.empty()) {
        id = spare_mutexes.back();
        spare_mutexes.pop_back();
    } else {
        id = osMutexNew(nullptr);
    }
    if (!id) {
        *mutex = nullptr;
        return ERR_MEM;
    }
    *mutex = new sys_mutex{id};
    return ERR_OK;
}

void sys_mutex_lock(sys_mutex_t *mutex) { osMutexAcquire((*mutex)->id, osWaitForever); }
void sys_mutex_unlock(sys_mutex_t *mutex) { osMutexRelease((*mutex)->id); }
void sys_mutex_free(sys_mutex_t *mutex)
{
    spare_mutexes.push_back((*mutex)->id);
    delete *mutex;
    *mutex = nullptr;
}

err_t sys_mbox_new(sys_mbox_t *mbox, int size)
{
    uint32_t cap = size > 0 ? uint32_t(size) : kDefaultMboxSize;
    osMessageQueueId_t id = nullptr;
    for (size_t i = 0; i < spare_mboxes.size(); i++)
        if (spare_mboxes[i].first == cap) {
            id = spare_mboxes[i].second;
            spare_mboxes.erase(spare_mboxes.begin() + long(i));
            break;
        }
    if (!id) id = osMessageQueueNew(cap, sizeof(void *), nullptr);
    if (!id) {
        *mbox = nullptr;
        return ERR_MEM;
    }
    *mbox = new sys_mbox{id, cap};
    return ERR_OK;
}

void sys_mbox_post(sys_mbox_t *mbox, void *msg) { osMessageQueuePut((*mbox)->id, &msg, 0, osWaitForever); }

err_t sys_mbox_trypost(sys_mbox_t *mbox, void *msg)
{
    return osMessageQueuePut((*mbox)->id, &msg, 0, 0) == osOK ? ERR_OK : ERR_MEM;
}

err_t sys_mbox_trypost_fromisr(sys_mbox_t *mbox, void *msg) { return sys_mbox_trypost(mbox, msg); }

u32_t sys_arch_mbox_fetch(sys_mbox_t *mbox, void **msg, u32_t timeout)
{
    uint32_t start = osKernelGetTickCount();
    void *m = nullptr;
    if (osMessageQueueGet((*mbox)->id, &m, nullptr, timeout ? timeout : osWaitForever) != osOK) {
        if (msg) *msg = nullptr;
        return SYS_ARCH_TIMEOUT;
    }
    if (msg) *msg = m;
    return osKernelGetTickCount() - start;
}

u32_t sys_arch_mbox_tryfetch(sys_mbox_t *mbox, void **msg)
{
    void *m = nullptr;
    if (osMessageQueueGet((*mbox)->id, &m, nullptr, 0) != osOK) return SYS_MBOX_EMPTY;
    if (msg) *msg = m;
    return 0;
}

void sys_mbox_free(sys_mbox_t *mbox)
{
    void *m = nullptr;
    while (osMessageQueueGet((*mbox)->id, &m, nullptr, 0) == osOK) {
    }
    spare_mboxes.emplace_back((*mbox)->cap, (*mbox)->id);
    delete *mbox;
    *mbox = nullptr;
}

// The stack's own thread is the task table's "tcpip_thread" (2048 bytes,
// priority 48), whatever the configuration asks for.
sys_thread_t sys_thread_new(const char *name, lwip_thread_fn thread, void *arg, int stacksize, int prio)
{
    osThreadAttr_t attr = {};
    attr.name = name;
    bool core = name && strcmp(name, "tcpip_thread") == 0;
    attr.stack_size = core ? kTcpipStack : uint32_t(stacksize > 0 ? stacksize : 1024);
    attr.priority = core ? kTcpipPrio
                         : (prio >= osPriorityIdle && prio <= osPriorityISR ? osPriority_t(prio) : osPriorityNormal);
    osThreadId_t id = osThreadNew(thread, arg, &attr);
    if (!id) fail("cannot create its thread");
    // The stack drops the handle; threads are never joined, so it stays here.
    static std::deque<sys_thread> handles;
    handles.push_back(sys_thread{id});
    return &handles.back();
}

void sys_mark_tcpip_thread(void) { tcpip_thread_id = osThreadGetId(); }

void sys_lock_tcpip_core(void)
{
    if (!core_lock) core_lock = osMutexNew(nullptr);
    osMutexAcquire(core_lock, osWaitForever);
    core_holder = osThreadGetId();
}

void sys_unlock_tcpip_core(void)
{
    core_holder = nullptr;
    osMutexRelease(core_lock);
}

void sys_check_core_locking(void)
{
    if (!tcpip_thread_id) return; // before the stack's thread runs
    if (hostk::in_isr()) fail("core function called from an interrupt handler");
    if (core_holder != osThreadGetId()) fail("function called without core lock");
}

// One CPU: masking interrupts is all the protection the stack needs.
sys_prot_t sys_arch_protect(void)
{
    if (protect_depth++ == 0) __disable_irq();
    return 0;
}

void sys_arch_unprotect(sys_prot_t)
{
    if (--protect_depth == 0) __enable_irq();
}

u32_t sys_jiffies(void) { return osKernelGetTickCount(); }

void sys_msleep(u32_t ms) { osDelay(ms ? ms : 1); }

} // extern "C"
