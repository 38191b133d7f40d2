// The kernel services the firmware calls (cmsis_os2.h), on the host
// kernel's one CPU. Control blocks and stacks that the board would take from
// the kernel heap are charged to the arena at the board's sizes, so the free
// heap the firmware reports is what the board would report.
#include <algorithm>
#include <cstring>
#include <string>

#include "cmsis_os2.h"
#include "kernel_core.h"
#include "kernel_glue.h"
#include "kernel_heap.h"

using namespace hostk;
using namespace hostk::core;

namespace {

// Sizes of the board kernel's objects, charged to the arena.
constexpr size_t kThreadCbBytes = 96;
// Mutexes and semaphores are charged this size as well, since osMutexNew and osSemaphoreNew pass
// it to charge_cb.
constexpr size_t kQueueCbBytes = 80;
constexpr size_t kTimerCbBytes = 44;
constexpr int kTimerServicePrio = 2;
constexpr uint32_t kTimerServiceStack = 2048;

// Every context other than a thread counts as a handler here, not just interrupts.
bool in_handler() { return ctx() != Ctx::Thread; }

// A blocking wait for a thread: refused in handlers and before the kernel
// runs (the boot context may sleep only through hostk::run_until).
bool may_block()
{
    Thread *me = self();
    return !in_handler() && me && running() && current() == me && !me->is_boot;
}

// Zero tells block() to wait without a deadline, as timer_service also does when no timer is
// active. Callers turn a timeout of 0 away before they block.
TimeNs deadline_for(uint32_t timeout) { return timeout == osWaitForever ? 0 : tick_deadline(timeout); }

// Ends every kernel call: a thread readied by the call preempts the caller.
struct CallEnd {
    // Declared first in a call, the guard is destroyed last on every return path, so the switch to
    // a readied thread happens after the call has finished its changes and set its result.
    ~CallEnd() { safe_point(); }
};

struct Semaphore {
    uint32_t count = 0;
    uint32_t max = 1;
    WaitList waiters;
    void *heap_cb = nullptr;
    std::string name;
};

struct Queue {
    // A ring buffer: count is the capacity in messages, size the bytes per message, head the slot
    // of the oldest message and used how many are waiting.
    uint32_t count = 0, size = 0;
    uint32_t head = 0, used = 0;
    uint8_t *items = nullptr; // in the arena, after the control block
    WaitList getters, putters;
    std::string name;
};

struct Timer {
    osTimerFunc_t func = nullptr;
    void *arg = nullptr;
    bool periodic = false;
    bool active = false;
    uint32_t period = 0;
    // Absolute virtual time of the next run; it means something only while active is set.
    TimeNs expiry = 0;
    void *heap_cb = nullptr;
    std::string name;
};

struct TimerService {
    std::vector<Timer *> timers;
    WaitList wait;
    Thread *thread = nullptr;
};
TimerService &timers()
{
    // Allocated once and never destroyed, so the list and the service's wait list stay valid
    // during process exit.
    static TimerService *ts = new TimerService;
    return *ts;
}

Timer *earliest_active()
{
    Timer *best = nullptr;
    // The strict comparison lets the timer created first win when two expire at the same time.
    for (Timer *t : timers().timers)
        if (t->active && (!best || t->expiry < best->expiry)) best = t;
    return best;
}

// The timer service thread: runs due callbacks one at a time, in expiry
// order; a periodic timer that fell behind runs again at once for every
// period it missed.
void timer_service(void *)
{
    for (;;) {
        Timer *t;
        while ((t = earliest_active()) && t->expiry <= now()) {
            // The timer is updated before its callback runs, so a callback that stops or restarts
            // its own timer has the last word. With a period of 10 ms, an expiry of 100 ms and the
            // clock at 135 ms, the callback runs for 100, 110, 120 and 130, and the expiry ends at
            // 140.
            if (t->periodic)
                t->expiry += TimeNs(t->period) * kNsPerMs;
            else
                t->active = false;
            t->func(t->arg);
        }
        // Looked up again because callbacks may have started or stopped timers. Waking early does
        // no harm: the loop finds nothing due and blocks again.
        t = earliest_active();
        block(&timers().wait, t ? t->expiry : 0);
    }
}

void *charge(size_t bytes) { return pvPortMalloc(bytes); }

// The control block of a new object into *cb: charged to the kernel heap,
// or nullptr where the caller gave the memory. False when the heap is out.
template <typename Attr> bool charge_cb(const Attr *attr, size_t bytes, void **cb)
{
    *cb = nullptr;
    // Success with *cb left null means that nothing was charged, so callers must test the returned
    // bool and not the pointer.
    if (attr && attr->cb_mem) return true;
    *cb = charge(bytes);
    return *cb != nullptr;
}

// Kernel objects live as long as the system: nothing in the firmware deletes
// one. Keeping them listed also keeps them reachable for leak checkers.
template <typename T> T *keep(T *obj)
{
    static std::vector<void *> *all = new std::vector<void *>;
    all->push_back(obj);
    return obj;
}

} // namespace

extern "C" {

// ---- kernel ------------------------------------------------------------------------------
osStatus_t osKernelInitialize(void)
{
    if (initialised()) return osError;
    // The kernel state has to exist before the first thread is created in it.
    kernel_init_state();
    // The timer service has static memory on the board.
    timers().thread = create_thread("Tmr Svc", kTimerServicePrio, kTimerServiceStack, timer_service, nullptr, true);
    return osOK;
}

osStatus_t osKernelStart(void)
{
    // Starting needs an initialised kernel that is not yet running; a second start is refused.
    if (!initialised() || running()) return osError;
    start_kernel_from_boot();
    return osError; // not reached
}

osKernelState_t osKernelGetState(void)
{
    if (!initialised()) return osKernelInactive;
    return running() ? osKernelRunning : osKernelReady;
}

uint32_t osKernelGetTickCount(void) { return hostk::tick(); }
uint32_t osKernelGetTickFreq(void) { return 1000; }

// ---- threads ------------------------------------------------------------------------------
osThreadId_t osThreadNew(osThreadFunc_t func, void *argument, const osThreadAttr_t *attr)
{
    CallEnd end;
    if (!func || in_handler() || !initialised()) return nullptr;
    // Defaults when an attribute is absent or zero: an empty name, 512 bytes of stack and normal
    // priority.
    const char *name = attr && attr->name ? attr->name : "";
    uint32_t stack = attr && attr->stack_size ? attr->stack_size : 512;
    int prio = attr && attr->priority != osPriorityNone ? int(attr->priority) : int(osPriorityNormal);
    if (prio < osPriorityIdle || prio > osPriorityISR) return nullptr;
    void *cb, *stk = nullptr;
    if (!charge_cb(attr, kThreadCbBytes, &cb)) return nullptr;
    // Stack memory given by the caller is not charged, and stk then stays null. If the charge
    // fails, the control block is returned, so a failed call leaves the free heap as it was.
    if (!(attr && attr->stack_mem)) {
        stk = charge(stack);
        if (!stk) {
            vPortFree(cb);
            return nullptr;
        }
    }
    Thread *t = create_thread(name, prio, stack, func, argument, false);
    if (!t) {
        vPortFree(cb);
        vPortFree(stk);
        return nullptr;
    }
    // Remembered so that osThreadExit can give both charges back; null where the caller supplied
    // the memory.
    t->heap_cb = cb;
    t->heap_stack = stk;
    return t;
}

osThreadId_t osThreadGetId(void)
{
    Thread *me = self();
    // The boot context is a Thread internally but is hidden from the firmware, which gets no id
    // for it.
    if (in_handler() || !me || me->is_boot) return nullptr;
    return me;
}

const char *osThreadGetName(osThreadId_t id) { return id ? static_cast<Thread *>(id)->name.c_str() : nullptr; }

osThreadState_t osThreadGetState(osThreadId_t id)
{
    if (!id) return osThreadError;
    switch (static_cast<Thread *>(id)->state) {
    case ThreadState::Ready: return osThreadReady;
    case ThreadState::Running: return osThreadRunning;
    case ThreadState::Blocked: return osThreadBlocked;
    case ThreadState::Terminated: return osThreadTerminated;
    }
    return osThreadError;
}

osPriority_t osThreadGetPriority(osThreadId_t id)
{
    // Reports the priority the thread was given, without any urgency inherited through a mutex.
    return id ? osPriority_t(static_cast<Thread *>(id)->base_prio) : osPriorityError;
}

osStatus_t osThreadYield(void)
{
    if (in_handler()) return osErrorISR;
    yield();
    return osOK;
}

void osThreadExit(void)
{
    Thread *me = self();
    if (!me || me->is_boot || in_handler()) return;
    // These blocks only account for memory: create_thread received the stack's size, not its
    // address, so the thread does not run on what it frees here. It must happen before
    // exit_thread(), while this code still has control.
    vPortFree(me->heap_cb);
    vPortFree(me->heap_stack);
    me->heap_cb = me->heap_stack = nullptr;
    exit_thread();
}

// ---- delays --------------------------------------------------------------------------------
osStatus_t osDelay(uint32_t ticks)
{
    if (in_handler()) return osErrorISR;
    if (!may_block()) return osError;
    // A zero delay gives up the CPU without waiting for a tick.
    if (ticks == 0) {
        yield();
        return osOK;
    }
    block(nullptr, tick_deadline(ticks));
    return osOK;
}

osStatus_t osDelayUntil(uint32_t ticks)
{
    if (in_handler()) return osErrorISR;
    if (!may_block()) return osError;
    // The signed difference stays right when the tick count wraps: a target of 5 at tick
    // 0xFFFFFFFE is 7 ticks ahead. A target that is now or in the past gives zero or less and is
    // refused, so a target can lie at most 2^31 - 1 ticks ahead.
    int32_t ahead = int32_t(ticks - hostk::tick());
    if (ahead <= 0) return osErrorParameter;
    block(nullptr, tick_deadline(uint32_t(ahead)));
    return osOK;
}

// ---- timers ------------------------------------------------------------------------------------
osTimerId_t osTimerNew(osTimerFunc_t func, osTimerType_t type, void *argument, const osTimerAttr_t *attr)
{
    CallEnd end;
    if (!func || in_handler()) return nullptr;
    void *cb;
    if (!charge_cb(attr, kTimerCbBytes, &cb)) return nullptr;
    Timer *t = keep(new Timer);
    t->func = func;
    t->arg = argument;
    t->periodic = type == osTimerPeriodic;
    t->heap_cb = cb;
    t->name = attr && attr->name ? attr->name : "";
    // The timer is listed for the service but stays inactive until osTimerStart.
    timers().timers.push_back(t);
    return t;
}

osStatus_t osTimerStart(osTimerId_t id, uint32_t ticks)
{
    CallEnd end;
    if (in_handler()) return osErrorISR;
    if (!id || ticks == 0) return osErrorParameter;
    Timer *t = static_cast<Timer *>(id);
    t->period = ticks;
    // Starting a running timer restarts it: the old expiry is replaced and counting begins again
    // from now.
    t->expiry = tick_deadline(ticks);
    t->active = true;
    // The service may be sleeping until a later expiry. If it waits for 500 ms and this timer is
    // due in 10 ms, only the wake makes it work out the shorter wait.
    if (Thread *svc = timers().thread) wake(svc);
    return osOK;
}

osStatus_t osTimerStop(osTimerId_t id)
{
    CallEnd end;
    if (in_handler()) return osErrorISR;
    if (!id) return osErrorParameter;
    Timer *t = static_cast<Timer *>(id);
    // A one-shot timer that has expired is already inactive, so stopping it reports
    // osErrorResource. The service needs no wake after a stop, because it skips inactive timers
    // when it next looks.
    if (!t->active) return osErrorResource;
    t->active = false;
    return osOK;
}

uint32_t osTimerIsRunning(osTimerId_t id) { return id && static_cast<Timer *>(id)->active ? 1 : 0; }

// ---- mutexes ------------------------------------------------------------------------------------
osMutexId_t osMutexNew(const osMutexAttr_t *attr)
{
    CallEnd end;
    if (in_handler()) return nullptr;
    void *cb;
    if (!charge_cb(attr, kQueueCbBytes, &cb)) return nullptr;
    Mutex *m = keep(new Mutex);
    m->heap_cb = cb;
    return m;
}

namespace {
void reprioritise(Thread *t)
{
    // Starts from the thread's own priority and raises it to the most urgent waiter on any mutex
    // it still holds. With a base of 24 and waiters at 30 and 40 the result is 40; with no waiters
    // left it falls back to 24.
    int p = t->base_prio;
    for (Mutex *m : t->held)
        for (Thread *w : m->waiters.threads) p = std::max(p, w->prio);
    set_priority(t, p);
}
} // namespace

osStatus_t osMutexAcquire(osMutexId_t id, uint32_t timeout)
{
    CallEnd end;
    if (in_handler()) return osErrorISR;
    if (!id) return osErrorParameter;
    Mutex *m = static_cast<Mutex *>(id);
    Thread *me = self();
    // Ownership is not counted, so an owner that asks again takes the same path as any other
    // caller and does not get the mutex a second time.
    if (!m->owner) {
        m->owner = me;
        me->held.push_back(m);
        return osOK;
    }
    if (timeout == 0) return osErrorResource;
    if (!may_block()) return osErrorParameter;
    // The owner inherits the waiter's urgency while it holds the mutex.
    if (m->owner->prio < me->prio) set_priority(m->owner, me->prio);
    bool woken = block(&m->waiters, deadline_for(timeout));
    if (m->owner == me) return osOK; // handed over by the releaser
    // This caller gave up, so the urgency it lent is recomputed; the owner keeps whatever its
    // other waiters still justify.
    if (m->owner) reprioritise(m->owner);
    return woken ? osErrorResource : osErrorTimeout;
}

osStatus_t osMutexRelease(osMutexId_t id)
{
    CallEnd end;
    if (in_handler()) return osErrorISR;
    if (!id) return osErrorParameter;
    Mutex *m = static_cast<Mutex *>(id);
    Thread *me = self();
    // Only the owner may release, which also guarantees that the search in the held list below
    // finds the mutex.
    if (m->owner != me) return osErrorResource;
    auto &h = me->held;
    h.erase(std::find(h.begin(), h.end(), m));
    m->owner = nullptr;
    // Runs after the mutex has left the held list, so its waiters no longer count and the releaser
    // loses the urgency they lent it.
    reprioritise(me);
    if (Thread *next = m->waiters.best()) {
        // Ownership passes directly to the waiter before it is woken, so no other thread can take
        // the mutex in between, and osMutexAcquire recognises success by finding itself the owner.
        // The new owner then inherits from those still waiting.
        m->owner = next;
        next->held.push_back(m);
        wake(next);
        reprioritise(next);
    }
    return osOK;
}

// ---- semaphores ------------------------------------------------------------------------------------
osSemaphoreId_t osSemaphoreNew(uint32_t max_count, uint32_t initial_count, const osSemaphoreAttr_t *attr)
{
    CallEnd end;
    if (in_handler() || max_count == 0 || initial_count > max_count) return nullptr;
    void *cb;
    if (!charge_cb(attr, kQueueCbBytes, &cb)) return nullptr;
    Semaphore *s = keep(new Semaphore);
    s->count = initial_count;
    s->max = max_count;
    s->heap_cb = cb;
    s->name = attr && attr->name ? attr->name : "";
    return s;
}

osStatus_t osSemaphoreAcquire(osSemaphoreId_t id, uint32_t timeout)
{
    CallEnd end;
    if (!id) return osErrorParameter;
    // A handler may only take a token that is there: asking to wait is
    // refused at once, token or not, as the board's kernel does.
    if (in_handler() && timeout != 0) return osErrorParameter;
    Semaphore *s = static_cast<Semaphore *>(id);
    if (s->count > 0) {
        s->count--;
        return osOK;
    }
    if (timeout == 0) return osErrorResource;
    if (!may_block()) return osErrorParameter;
    // Computed once, so that going round the loop again does not lengthen the total wait.
    TimeNs deadline = deadline_for(timeout);
    for (;;) {
        if (!block(&s->waiters, deadline)) return osErrorTimeout;
        // Unlike a mutex, a token is not handed over: another thread may take it before the woken
        // one runs, so the count is checked again and the wait resumes if it is zero.
        if (s->count > 0) {
            s->count--;
            return osOK;
        }
    }
}

osStatus_t osSemaphoreRelease(osSemaphoreId_t id)
{
    CallEnd end;
    if (!id) return osErrorParameter;
    Semaphore *s = static_cast<Semaphore *>(id);
    // A release at the maximum is refused and leaves the count unchanged. Handlers may call this,
    // as nothing here blocks.
    if (s->count >= s->max) return osErrorResource;
    s->count++;
    if (Thread *t = s->waiters.best()) wake(t);
    return osOK;
}

uint32_t osSemaphoreGetCount(osSemaphoreId_t id) { return id ? static_cast<Semaphore *>(id)->count : 0; }

// ---- message queues ------------------------------------------------------------------------------------
osMessageQueueId_t osMessageQueueNew(uint32_t msg_count, uint32_t msg_size, const osMessageQueueAttr_t *attr)
{
    CallEnd end;
    if (in_handler() || msg_count == 0 || msg_size == 0) return nullptr;
    // The product is taken in 64 bits, since 65536 messages of 65536 bytes would come out as 0 in
    // 32. The limit applies to caller-supplied memory too.
    if (uint64_t(msg_count) * msg_size > KERNEL_HEAP_SIZE) return nullptr;
    uint8_t *mem = nullptr;
    if (attr && attr->mq_mem) {
        if (attr->mq_size < msg_count * msg_size) return nullptr;
        mem = static_cast<uint8_t *>(attr->mq_mem);
    } else {
        // Control block and messages are charged as one block, with the messages after the control
        // block. A queue of 16 messages of 8 bytes takes 80 + 128 = 208 bytes; with cb_mem given,
        // only the 128 are charged.
        size_t cb = attr && attr->cb_mem ? 0 : kQueueCbBytes;
        mem = static_cast<uint8_t *>(charge(cb + size_t(msg_count) * msg_size));
        if (!mem) return nullptr;
        mem += cb;
    }
    Queue *q = keep(new Queue);
    q->count = msg_count;
    q->size = msg_size;
    q->items = mem;
    q->name = attr && attr->name ? attr->name : "";
    return q;
}

// The message priority is ignored: messages leave in the order they were put.
osStatus_t osMessageQueuePut(osMessageQueueId_t id, const void *msg, uint8_t, uint32_t timeout)
{
    CallEnd end;
    if (!id || !msg) return osErrorParameter;
    Queue *q = static_cast<Queue *>(id);
    if (in_handler() && timeout != 0) return osErrorParameter;
    TimeNs deadline = deadline_for(timeout);
    for (;;) {
        if (q->used < q->count) {
            // The first free slot follows the waiting messages and wraps round: with 4 slots, head
            // 3 and 2 in use, it is (3 + 2) % 4 = 1.
            uint32_t slot = (q->head + q->used) % q->count;
            memcpy(q->items + size_t(slot) * q->size, msg, q->size);
            q->used++;
            if (Thread *t = q->getters.best()) wake(t);
            return osOK;
        }
        if (timeout == 0) return osErrorResource;
        if (!may_block()) return osErrorParameter;
        // After a wake the loop tests for space again, because another putter may have filled the
        // slot first.
        if (!block(&q->putters, deadline)) return osErrorTimeout;
    }
}

osStatus_t osMessageQueueGet(osMessageQueueId_t id, void *msg, uint8_t *prio, uint32_t timeout)
{
    CallEnd end;
    if (!id || !msg) return osErrorParameter;
    Queue *q = static_cast<Queue *>(id);
    if (in_handler() && timeout != 0) return osErrorParameter;
    TimeNs deadline = deadline_for(timeout);
    for (;;) {
        if (q->used > 0) {
            // The message is copied out before head moves on and frees the slot, and only then is
            // a waiting putter woken to fill it.
            memcpy(msg, q->items + size_t(q->head) * q->size, q->size);
            q->head = (q->head + 1) % q->count;
            q->used--;
            if (prio) *prio = 0;
            if (Thread *t = q->putters.best()) wake(t);
            return osOK;
        }
        if (timeout == 0) return osErrorResource;
        if (!may_block()) return osErrorParameter;
        if (!block(&q->getters, deadline)) return osErrorTimeout;
    }
}

uint32_t osMessageQueueGetCount(osMessageQueueId_t id) { return id ? static_cast<Queue *>(id)->used : 0; }
uint32_t osMessageQueueGetSpace(osMessageQueueId_t id)
{
    if (!id) return 0;
    Queue *q = static_cast<Queue *>(id);
    // Free slots, counted in messages and not in bytes.
    return q->count - q->used;
}

} // extern "C"
