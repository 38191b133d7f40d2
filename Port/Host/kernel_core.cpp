// The one simulated CPU: who runs, virtual time, world events, interrupts,
// busy time, foreign posts and pacing.
//
// Every kernel thread is a user-level context with a stack of its own, and all
// of them run on one host thread: the one that initialised the kernel. A
// thread that blocks picks the next one itself and switches to it directly
// (tens of nanoseconds, no system call). When nothing is ready, the thread
// that blocked advances the clock and runs world events and interrupt
// handlers on its own stack until something is ready. Foreign host threads
// never enter a context: they only post.
#include "kernel_core.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <boost/context/detail/fcontext.hpp>

#include "host_cpu.h"
#include "kernel_glue.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace hostk {
namespace core {

Hot hot;
__thread bool tls_kernel_host = false;

namespace {

constexpr TimeNs kNever = UINT64_MAX;
constexpr size_t kHostStack = 1024 * 1024; // thread stacks hold x86 code's frames, often sanitised
constexpr size_t kPaint = 96 * 1024;       // painted for the stack high-water mark
constexpr uint8_t kPaintByte = 0xA5;
constexpr int kBootPrio = 1000; // the boot context outranks every thread

// An event's key: its time in the high half, then the order it was
// scheduled in and its slot in the low half. Keys are unique, so events run
// in key order (time, then scheduling order), and comparing two is one
// 128-bit compare.
using EventKey = unsigned __int128;
constexpr int kSlotBits = 20; // live events at most 2^20
constexpr uint64_t kSlotMask = (uint64_t(1) << kSlotBits) - 1;
constexpr uint64_t kSeqLimit = uint64_t(1) << (64 - kSlotBits);
inline EventKey event_key(TimeNs t, uint64_t seq, uint32_t slot)
{
    return (EventKey(t) << 64) | (seq << kSlotBits) | slot;
}
inline TimeNs entry_time(EventKey e) { return TimeNs(e >> 64); }
inline uint32_t entry_slot(EventKey e) { return uint32_t(uint64_t(e) & kSlotMask); }

// Events live in a pool of slots reused once run or dropped, so scheduling
// one allocates nothing; the time order is a sorted array of small keys. An id is
// the slot and its generation, so a stale id never cancels the slot's next
// event. Free slots are a list threaded through the slots themselves. The
// slots never move (their array is reserved once), so an event's callable
// lives in its slot and runs there.
constexpr uint32_t kNoSlot = UINT32_MAX;
struct EventSlot {
    EventKey key = 0; // its place in the queue while scheduled
    // The event is run(arg): a plain function (a thread's time-out, say) or
    // the runner of the callable in fn; drop, if set, destroys that callable
    // once it has run or been cancelled.
    EventFn run = nullptr;
    void *arg = nullptr;
    EventFn drop = nullptr;
    uint32_t gen = 1;
    uint32_t next_free = kNoSlot; // while free: the next free slot
    bool live = false;            // scheduled, not run or cancelled
    bool needs_irq = false;       // kernel tick work: waits while interrupts are masked
    // A function-object event's callable, last: a small one shares the
    // first cache line with what the clock reads of every event.
    alignas(detail::kEventAlign) unsigned char fn[detail::kEventBytes];
};
// A power of two: finding a slot by its number is a shift.
static_assert(sizeof(EventSlot) == 128 && offsetof(EventSlot, fn) == 56, "event slot layout");
// The pending events, earliest key last. There are a dozen or so at a time
// (a time-out per sleeping thread, a frame on the bus, a reply on its way)
// and nearly every new one falls due before most of them, so keeping them
// sorted costs a few compares and moves at the end of the array, and taking
// the earliest costs nothing.
class EventQueue {
public:
    bool empty() const { return n_ == 0; }
    EventKey top() const { return v_[n_ - 1]; }
    // A new key's scheduling order number is above every queued one's, so
    // it goes before all entries due at its time or earlier: comparing the
    // times alone gives the place the whole keys would.
    void push(EventKey e)
    {
        if (__builtin_expect(n_ == cap_, 0)) grow();
        const TimeNs t = entry_time(e);
        size_t i = n_++;
        EventKey *v = v_;
        while (i > 0 && entry_time(v[i - 1]) <= t) {
            v[i] = v[i - 1];
            --i;
        }
        v[i] = e;
    }
    void pop() { --n_; }
    // Takes out an entry (a cancelled event): the entries due before it
    // move up one, and nothing dead is left to shift on later inserts.
    void erase(EventKey e)
    {
        EventKey *end = v_ + n_;
        EventKey *it = std::lower_bound(v_, end, e, std::greater<EventKey>());
        if (it == end || *it != e) return;
        std::copy(it + 1, end, it);
        --n_;
    }
    size_t size() const { return n_; }
    EventKey at(size_t i) const { return v_[i]; }
    // Gives every entry a new scheduling order number, 0 up, in the order
    // they have now; returns the next number. The order stays the same.
    uint64_t renumber()
    {
        uint64_t seq = 0;
        for (size_t i = n_; i-- > 0;) v_[i] = event_key(entry_time(v_[i]), seq++, entry_slot(v_[i]));
        return seq;
    }

private:
    __attribute__((noinline)) void grow()
    {
        size_t cap = cap_ ? cap_ * 2 : 64;
        auto *v = new EventKey[cap];
        std::copy(v_, v_ + n_, v);
        delete[] v_;
        v_ = v;
        cap_ = cap;
    }
    EventKey *v_ = nullptr; // descending; never freed, as the kernel is not
    size_t n_ = 0;
    size_t cap_ = 0;
};

constexpr int kIrqLines = 256;
constexpr int kIrqWords = kIrqLines / 64;
struct Irq {
    IrqHandler handler = nullptr;
    const char *name = "";
};

struct Kernel {
    Options opt;
    bool initialised = false;
    TimeNs now = 0;
    TimeNs boot = 0;

    std::vector<Thread *> threads;
    uint32_t next_number = 1;
    Thread *switched_from = nullptr; // the context that switched to the one arriving
    std::vector<Thread *> ready;     // threads in state Ready, in no order
    int64_t seq_back = 1;
    int64_t seq_front = 0;

    EventQueue events;
    EventSlot *slots = nullptr; // reserved for kSlotMask + 1, made usable as needed
    uint32_t nslots = 0;
    size_t slot_bytes = 0;        // usable so far
    uint32_t free_head = kNoSlot; // first free slot
    uint64_t event_seq = 0;
    std::vector<uint32_t> deferred; // tick work that came due while masked

    Irq irqs[kIrqLines];
    uint64_t pending[kIrqWords] = {}; // raised, not yet serviced
    uint64_t enabled[kIrqWords] = {}; // a handler is registered
    bool irq_ready = false;           // false: no raised line has a handler (nothing to look for)
    bool masked = false;

    // Foreign posts.
    std::mutex post_mu;
    std::condition_variable post_cv;
    std::vector<std::function<void()>> posts;
    std::atomic<bool> has_posts{false};

    // Realtime pacing anchor.
    TimeNs virt_anchor = 0;
    TimeNs wall_anchor = 0;
    bool anchored = false;

    std::function<void()> reset_handler;
    std::vector<std::function<void()>> shutdown_hooks;

    // Written only on the kernel's host thread, read from any: a plain
    // load and store each (no locked add on every event).
    std::atomic<uint64_t> switches{0}, nevents{0}, ninterrupts{0};
};

void count(std::atomic<uint64_t> &c) { c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

// Made on first use, by the first kernel call of the process (set-up on the
// main thread, before any foreign thread exists); never destroyed, as hooks
// may run after exit() began. It lives at a fixed address, so the kernel's
// own paths reach it with no load of a pointer.
alignas(Kernel) unsigned char g_kernel_mem[sizeof(Kernel)];
bool g_kernel_made = false;
// The kernel, known to be made: inside the kernel's own paths, reached only
// through a call that made it (a thread, an event or a kernel call exists).
inline Kernel &KR() { return *std::launder(reinterpret_cast<Kernel *>(g_kernel_mem)); }
__attribute__((noinline, cold)) void make_kernel()
{
    new (g_kernel_mem) Kernel;
    g_kernel_made = true;
}
// The kernel, made if this is the first call.
inline Kernel &K()
{
    if (__builtin_expect(!g_kernel_made, 0)) make_kernel();
    return KR();
}

TimeNs wall_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return TimeNs(ts.tv_sec) * kNsPerSec + TimeNs(ts.tv_nsec);
}

// ---- events --------------------------------------------------------------------------
EventId event_id(uint32_t slot) { return (EventId(KR().slots[slot].gen) << 32) | slot; }

void push_entry(TimeNs t, uint32_t slot)
{
    Kernel &k = KR();
    if (__builtin_expect(k.event_seq >= kSeqLimit, 0)) {
        k.event_seq = k.events.renumber();
        for (size_t i = 0; i < k.events.size(); i++) k.slots[entry_slot(k.events.at(i))].key = k.events.at(i);
    }
    const EventKey key = event_key(t, k.event_seq++, slot);
    k.slots[slot].key = key;
    k.events.push(key);
}

// Back to the free list; its function object is already empty.
inline void free_slot(uint32_t slot)
{
    Kernel &k = KR();
    EventSlot &s = k.slots[slot];
    s.live = false;
    s.drop = nullptr;
    s.gen++;
    s.next_free = k.free_head;
    k.free_head = slot;
}

__attribute__((noinline)) uint32_t new_slot()
{
    Kernel &k = KR();
    constexpr size_t kReserve = (size_t(kSlotMask) + 1) * sizeof(EventSlot);
    if (!k.slots) {
        // Address space only: pages become usable as slots are needed.
        void *mem = mmap(nullptr, kReserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mem == MAP_FAILED) {
            perror("hostk: event slots");
            abort();
        }
        k.slots = static_cast<EventSlot *>(mem);
    }
    uint32_t slot = k.nslots;
    if (slot > kSlotMask) {
        fprintf(stderr, "hostk: more than %llu events scheduled at once\n", (unsigned long long)kSlotMask + 1);
        abort();
    }
    const size_t need = size_t(slot + 1) * sizeof(EventSlot);
    if (need > k.slot_bytes) {
        const size_t chunk = 64 * 1024;
        const size_t bytes = std::min(kReserve, (need + chunk - 1) / chunk * chunk);
        if (mprotect(reinterpret_cast<char *>(k.slots) + k.slot_bytes, bytes - k.slot_bytes, PROT_READ | PROT_WRITE) !=
            0) {
            perror("hostk: event slots");
            abort();
        }
        k.slot_bytes = bytes;
    }
    new (&k.slots[slot]) EventSlot;
    k.nslots = slot + 1;
    return slot;
}

// A free slot, scheduled at time t (not before now), that runs run(arg);
// the caller puts in it the callable and its drop, if any.
inline uint32_t take_slot(TimeNs t, bool needs_irq, EventFn run, void *arg)
{
    Kernel &k = KR();
    if (t < k.now) t = k.now;
    uint32_t slot = k.free_head;
    if (slot != kNoSlot)
        k.free_head = k.slots[slot].next_free;
    else
        slot = new_slot();
    EventSlot &s = k.slots[slot];
    s.run = run;
    s.arg = arg;
    s.live = true;
    s.needs_irq = needs_irq;
    push_entry(t, slot);
    return slot;
}

EventId schedule_plain(TimeNs t, bool needs_irq, EventFn fn, void *arg)
{
    return event_id(take_slot(t, needs_irq, fn, arg));
}

// A thread's time-out needs no function object: it is the commonest event.
void time_out(void *thread);
EventId schedule_timeout(TimeNs t, bool needs_irq, Thread *thread)
{
    return schedule_plain(t, needs_irq, time_out, thread);
}

// A live event's slot for id, or null.
EventSlot *live_slot(EventId id)
{
    Kernel &k = KR();
    uint32_t slot = uint32_t(id);
    if (slot >= k.nslots) return nullptr;
    EventSlot &s = k.slots[slot];
    return s.live && s.gen == uint32_t(id >> 32) ? &s : nullptr;
}

// Out of the queue at once: a thread woken before its time-out cancels it,
// and dead entries left in the queue would be shifted by every insert.
bool cancel_event(EventId id)
{
    EventSlot *s = live_slot(id);
    if (!s) return false;
    KR().events.erase(s->key);
    if (s->drop) s->drop(s->fn);
    free_slot(uint32_t(id));
    return true;
}

// Earliest live event time, dropping cancelled ones from the top.
__attribute__((noinline)) TimeNs next_event_time_dropping()
{
    Kernel &k = KR();
    while (!k.events.empty() && !k.slots[entry_slot(k.events.top())].live) {
        const uint32_t slot = entry_slot(k.events.top());
        k.events.pop();
        EventSlot &s = k.slots[slot];
        if (s.drop) s.drop(s.fn);
        free_slot(slot);
    }
    return k.events.empty() ? kNever : entry_time(k.events.top());
}
inline TimeNs next_event_time()
{
    Kernel &k = KR();
    if (__builtin_expect(!k.events.empty() && k.slots[entry_slot(k.events.top())].live, 1))
        return entry_time(k.events.top());
    return next_event_time_dropping();
}

struct CtxGuard {
    int &depth;
    explicit CtxGuard(int &d) : depth(d) { depth++; }
    ~CtxGuard() { depth--; }
};

// Runs the earliest event, live and due at k.now (or defers it).
void run_top_event()
{
    Kernel &k = KR();
    uint32_t slot = entry_slot(k.events.top());
    k.events.pop();
    EventSlot &s = k.slots[slot];
    s.live = false;
    if (s.needs_irq && k.masked) {
        k.deferred.push_back(slot);
        return;
    }
    count(k.nevents);
    // In place: the slot is neither free nor queued meanwhile, and never
    // moves, whatever the event schedules.
    {
        CtxGuard g(hot.world_depth);
        s.run(s.arg);
    }
    if (s.drop) s.drop(s.fn);
    free_slot(slot);
}

__attribute__((noinline)) void run_posts_now()
{
    Kernel &k = KR();
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lk(k.post_mu);
        batch.swap(k.posts);
        k.has_posts.store(false, std::memory_order_release);
    }
    for (auto &fn : batch) {
        count(k.nevents);
        CtxGuard g(hot.world_depth);
        fn();
    }
}

// Inline: called at every step of the clock, and there is seldom a post.
inline void run_posts()
{
    if (__builtin_expect(KR().has_posts.load(std::memory_order_acquire), 0)) run_posts_now();
}

// ---- interrupts -------------------------------------------------------------------------
// Lowest raised line that has a handler, or -1.
int next_irq()
{
    Kernel &k = KR();
    for (int w = 0; w < kIrqWords; w++)
        if (uint64_t m = k.pending[w] & k.enabled[w]) return w * 64 + __builtin_ctzll(m);
    return -1;
}

__attribute__((noinline)) void service_irqs_now()
{
    Kernel &k = KR();
    while (k.irq_ready && !k.masked && hot.isr_depth == 0) {
        int n = next_irq();
        if (n < 0) {
            k.irq_ready = false;
            return;
        }
        k.pending[n / 64] &= ~(uint64_t(1) << (n % 64));
        count(k.ninterrupts);
        CtxGuard g(hot.isr_depth);
        k.irqs[n].handler();
    }
}

// Inline: called at every step of the clock and every kernel call, and
// nearly always finds nothing raised.
inline void service_irqs()
{
    if (KR().irq_ready) service_irqs_now();
}

// ---- scheduling ---------------------------------------------------------------------------
// The most urgent ready thread, first readied among equals (ready_seq is
// unique, so the order of the list does not matter).
__attribute__((noinline)) Thread *pick_ready_of_some()
{
    Kernel &k = KR();
    Thread *best = nullptr;
    for (Thread *t : k.ready) {
        if (t->state != ThreadState::Ready) continue;
        if (!best || t->prio > best->prio || (t->prio == best->prio && t->ready_seq < best->ready_seq)) best = t;
    }
    return best;
}

// Inline: the clock's loop asks at every step, and mostly nothing is ready.
inline Thread *pick_ready() { return KR().ready.empty() ? nullptr : pick_ready_of_some(); }

void make_ready(Thread *t, bool front)
{
    Kernel &k = KR();
    if (t->state != ThreadState::Ready) k.ready.push_back(t);
    t->state = ThreadState::Ready;
    t->ready_seq = front ? k.seq_front-- : k.seq_back++;
}

void time_out(void *thread)
{
    Thread *me = static_cast<Thread *>(thread);
    if (me->state != ThreadState::Blocked) return;
    if (me->waiting_on) me->waiting_on->remove(me);
    me->waiting_on = nullptr;
    me->timed_out = true;
    me->timeout_event = 0;
    make_ready(me, false);
}

// ---- context switches -----------------------------------------------------------------------
// The address sanitizer keeps a shadow of the stack in use: it is told of
// every switch before it happens and after it lands.
void note_leaving(Thread *from, const Thread *to)
{
#if defined(__SANITIZE_ADDRESS__)
    // A thread that has ended never comes back: its fake frames go.
    void **save = from->state == ThreadState::Terminated ? nullptr : &from->fake_stack;
    __sanitizer_start_switch_fiber(save, to->host_stack, to->host_stack_size);
#else
    (void)from;
    (void)to;
#endif
}

// On the stack of `me`, just switched to: records where the thread that
// switched here resumes.
void arrived(Thread *me, boost::context::detail::transfer_t tr)
{
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(me->fake_stack, nullptr, nullptr);
#else
    (void)me;
#endif
    KR().switched_from->context = tr.fctx;
}

void switch_to(Thread *me, Thread *next)
{
    Kernel &k = KR();
    k.switched_from = me;
    hot.active = next;
    note_leaving(me, next);
    boost::context::detail::transfer_t tr = boost::context::detail::jump_fcontext(next->context, nullptr);
    arrived(me, tr);
}

// Hands the CPU from the running context (me) to next and returns once the
// CPU comes back; a thread that has ended never returns.
void hand_over(Thread *me, Thread *next)
{
    Kernel &k = KR();
    if (next->state == ThreadState::Ready) {
        // Only here does a thread leave the Ready state.
        auto it = std::find(k.ready.begin(), k.ready.end(), next);
        *it = k.ready.back();
        k.ready.pop_back();
    }
    if (next == me) {
        me->state = ThreadState::Running;
        hot.current = me;
        return;
    }
    hot.current = next;
    next->state = ThreadState::Running;
    count(k.switches);
    switch_to(me, next);
}

// Waits (realtime pacing) until the wall clock reaches virtual time t, or a
// foreign post arrives. Returns the virtual time reached (<= t).
__attribute__((noinline)) TimeNs pace_to(TimeNs t)
{
    Kernel &k = KR();
    if (k.opt.pacing == Pacing::Free) {
        if (t != kNever) return t;
        std::unique_lock<std::mutex> lk(k.post_mu);
        k.post_cv.wait(lk, [&] { return k.has_posts.load(); });
        return k.now;
    }
    TimeNs wall = wall_ns();
    if (!k.anchored) {
        k.anchored = true;
        k.virt_anchor = k.now;
        k.wall_anchor = wall;
    }
    auto virt_at = [&](TimeNs w) { return k.virt_anchor + TimeNs(double(w - k.wall_anchor) * k.opt.factor); };
    // Fallen far behind (host stalled, heavy burst): slip the anchor rather
    // than racing to catch up.
    if (virt_at(wall) > k.now + 200 * kNsPerMs) {
        k.virt_anchor = k.now;
        k.wall_anchor = wall;
    }
    std::unique_lock<std::mutex> lk(k.post_mu);
    for (;;) {
        if (k.has_posts.load()) {
            TimeNs v = virt_at(wall_ns());
            return std::max(k.now, std::min(v, t));
        }
        wall = wall_ns();
        TimeNs v = virt_at(wall);
        if (v >= t) return t;
        if (t == kNever) {
            k.post_cv.wait(lk);
            continue;
        }
        TimeNs wall_target = k.wall_anchor + TimeNs(double(t - k.virt_anchor) / k.opt.factor);
        TimeNs wait_ns = wall_target > wall ? wall_target - wall : 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(wait_ns);
        k.post_cv.wait_until(lk, deadline);
    }
}

// One step of the clock: posts, interrupts, then the next due event (moving
// time forward to it, at most to limit). Returns false if time reached limit
// with nothing left to do before it.
bool advance_step(TimeNs limit)
{
    Kernel &k = KR();
    if (__builtin_expect(k.irq_ready || k.has_posts.load(std::memory_order_acquire), 0)) {
        const int64_t readied = k.seq_back - k.seq_front;
        run_posts();
        service_irqs();
        // A thread a post or an interrupt has just readied runs now, not
        // after the clock has moved on to the next event.
        if (k.seq_back - k.seq_front != readied) return true;
    }
    const TimeNs next = next_event_time();
    const TimeNs t = std::min(next, limit);
    if (t > k.now) {
        if (k.opt.pacing == Pacing::Free && t != kNever) {
            k.now = t; // what pace_to gives in free pacing, without the call
        } else {
            TimeNs reached = pace_to(t);
            if (reached > k.now) k.now = reached;
            if (k.now < t) return true; // woken early by a post
        }
    }
    // Pacing leaves the events alone: the earliest is still the one found.
    if (next <= k.now) {
        run_top_event();
        service_irqs();
        return true;
    }
    return k.now < limit;
}

// The calling host thread gives up the CPU (its thread state already set)
// and gets it back once it is the one to run; a terminated one returns as
// soon as the CPU is handed on. While nothing is ready it drives the clock
// itself.
void reschedule(Thread *me)
{
    for (;;) {
        Thread *next = pick_ready();
        if (next) {
            hand_over(me, next);
            return;
        }
        hot.current = nullptr;
        advance_step(kNever);
    }
}

[[noreturn]] void thread_entry(boost::context::detail::transfer_t tr)
{
    Thread *t = hot.active;
    arrived(t, tr);
    // Count only what the thread's own code uses of its stack.
    t->entry_sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    t->func(t->arg);
    exit_thread();
}

} // namespace

// ---- lists -----------------------------------------------------------------------------
void WaitList::add(Thread *t) { threads.push_back(t); }
void WaitList::remove(Thread *t)
{
    auto it = std::find(threads.begin(), threads.end(), t);
    if (it != threads.end()) threads.erase(it);
}
Thread *WaitList::best() const
{
    Thread *b = nullptr;
    for (Thread *t : threads)
        if (!b || t->prio > b->prio) b = t;
    return b;
}

// ---- queries ---------------------------------------------------------------------------
bool initialised() { return K().initialised; }
const std::vector<Thread *> &threads() { return K().threads; }

TimeNs tick_deadline(uint32_t ticks)
{
    Kernel &k = K();
    TimeNs since = k.now - k.boot;
    TimeNs base = since - since % kNsPerMs;
    return k.boot + base + TimeNs(ticks) * kNsPerMs;
}

// ---- blocking and waking ------------------------------------------------------------------
bool block(WaitList *wl, TimeNs deadline)
{
    Thread *me = hot.active;
    me->state = ThreadState::Blocked;
    me->timed_out = false;
    me->waiting_on = wl;
    if (wl) wl->add(me);
    if (deadline) {
        // Board threads wake on the tick interrupt, which masking holds
        // back; the boot context (tests) is not the board's and always wakes.
        me->timeout_event = schedule_timeout(deadline, !me->is_boot, me);
    }
    reschedule(me);
    if (me->timeout_event) {
        cancel_event(me->timeout_event);
        me->timeout_event = 0;
    }
    return !me->timed_out;
}

void wake(Thread *t)
{
    if (t->state != ThreadState::Blocked) return;
    if (t->waiting_on) t->waiting_on->remove(t);
    t->waiting_on = nullptr;
    if (t->timeout_event) {
        cancel_event(t->timeout_event);
        t->timeout_event = 0;
    }
    make_ready(t, false);
}

void yield()
{
    Thread *me = self();
    if (!me || ctx() != Ctx::Thread || !hot.running) return;
    make_ready(me, false);
    reschedule(me);
}

void preempt_check()
{
    Thread *me = self();
    if (!me || !hot.running || hot.current != me || ctx() != Ctx::Thread || KR().masked) return;
    run_posts();
    service_irqs();
    Thread *next = pick_ready();
    if (next && next->prio > me->prio) {
        make_ready(me, true);
        reschedule(me);
    }
}

void set_priority(Thread *t, int prio) { t->prio = prio; }

void exit_thread()
{
    Thread *me = hot.active;
    me->state = ThreadState::Terminated;
    for (Mutex *m : me->held) m->owner = nullptr; // nothing in this system ends holding one
    me->held.clear();
    // Its stack stays mapped: the switch away runs on it, and the task list
    // may still read its high-water mark.
    reschedule(me);
    abort(); // a terminated thread is never switched to
}

Thread *create_thread(const std::string &name, int prio, uint32_t stack_bytes, osThreadFunc_t func, void *arg,
                      bool service)
{
    Kernel &k = K();
    Thread *t = new Thread;
    t->name = name;
    t->base_prio = t->prio = prio;
    t->stack_bytes = stack_bytes;
    t->func = func;
    t->arg = arg;
    t->is_service = service;
    t->number = k.next_number++;

    size_t page = size_t(sysconf(_SC_PAGESIZE));
    void *mem = mmap(nullptr, kHostStack + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1,
                     0);
    if (mem == MAP_FAILED) {
        delete t;
        return nullptr;
    }
    mprotect(mem, page, PROT_NONE); // guard page below the stack
    t->host_stack = static_cast<uint8_t *>(mem) + page;
    t->host_stack_size = kHostStack;
    t->painted = kPaint;
    memset(t->host_stack + kHostStack - kPaint, kPaintByte, kPaint);

    t->context = boost::context::detail::make_fcontext(t->host_stack + kHostStack, kHostStack, thread_entry);
    make_ready(t, false);
    k.threads.push_back(t);
    return t;
}

size_t stack_used(const Thread *t)
{
    if (!t->host_stack || !t->entry_sp) return 0;
    const uint8_t *p = t->host_stack + t->host_stack_size - t->painted;
    size_t n = 0;
#if !defined(__SANITIZE_ADDRESS__)
    // Most of the painted part is untouched: compared a block at a time
    // (the library's wide compare), then word by word in the first block
    // that differs. Not in the sanitised build: a block reaches past the
    // first used byte into the frames' poisoned red zones.
    static uint8_t painted_block[4096];
    if (painted_block[0] != kPaintByte) memset(painted_block, kPaintByte, sizeof painted_block);
    while (n + sizeof painted_block <= t->painted && memcmp(p + n, painted_block, sizeof painted_block) == 0)
        n += sizeof painted_block;
#endif
    constexpr uint64_t kPaintWord = 0x0101010101010101ull * kPaintByte;
    uint64_t w;
    while (n + 8 <= t->painted && (memcpy(&w, p + n, 8), w == kPaintWord)) n += 8;
    while (n < t->painted && p[n] == kPaintByte) n++;
    uintptr_t low = reinterpret_cast<uintptr_t>(p + n);
    uintptr_t top = reinterpret_cast<uintptr_t>(t->host_stack + t->host_stack_size);
    if (t->entry_sp <= low || t->entry_sp > top) return 0;
    return size_t(t->entry_sp - low);
}

// The boot context is the kernel's host thread's own stack.
void ensure_boot_thread()
{
    Kernel &k = K();
    if (hot.active) return;
    Thread *b = new Thread;
    b->name = "boot";
    b->base_prio = b->prio = kBootPrio;
    b->is_boot = true;
    b->state = ThreadState::Running;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void *lo = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &lo, &size) == 0) {
            b->host_stack = static_cast<uint8_t *>(lo);
            b->host_stack_size = size;
        }
        pthread_attr_destroy(&attr);
    }
    tls_kernel_host = true;
    hot.active = b;
    hot.current = b;
    k.threads.push_back(b);
}

void start_kernel_from_boot()
{
    Thread *me = hot.active;
    hot.running = true;
    me->state = ThreadState::Terminated;
    reschedule(me);
    abort(); // the boot context is never switched to again
}

void boot_sleep_until(TimeNs t)
{
    Kernel &k = K();
    hot.running = true;
    if (t <= k.now) return;
    block(nullptr, t);
}

// ---- kernel_glue.h: the kernel API's set-up -------------------------------------------
void kernel_init_state()
{
    Kernel &k = K();
    if (k.initialised) return;
    k.initialised = true;
    k.now = k.opt.start_time;
    k.boot = k.now;
    ensure_boot_thread();
    pin_to_host_cpu(pthread_self());
}

} // namespace core

// ==== host_kernel.h ===========================================================================
using namespace core;

void configure(const Options &opt)
{
    Kernel &k = K();
    k.opt = opt;
    if (k.opt.factor <= 0) k.opt.factor = 1.0;
    if (!k.initialised) {
        k.now = opt.start_time;
        k.boot = k.now;
    }
}
const Options &options() { return K().opt; }

TimeNs now() { return K().now; }
uint32_t tick()
{
    Kernel &k = K();
    return uint32_t((k.now - k.boot) / kNsPerMs) + k.opt.tick_offset;
}

// Each may be the process's first kernel call: K() makes the kernel.
void *detail::event_storage(TimeNs t, bool relative, EventFn run, EventFn drop, EventId *id)
{
    Kernel &k = K();
    if (relative) t += k.now;
    const uint32_t slot = take_slot(t, false, run, nullptr); // may make the slots
    EventSlot &s = k.slots[slot];
    s.arg = s.fn;
    s.drop = drop;
    *id = event_id(slot);
    return s.fn;
}
EventId at(TimeNs t, EventFn fn, void *arg)
{
    K();
    return schedule_plain(t, false, fn, arg);
}
EventId after(TimeNs delay, EventFn fn, void *arg) { return schedule_plain(K().now + delay, false, fn, arg); }
bool cancel(EventId id)
{
    K();
    return cancel_event(id);
}

namespace {
bool line_ok(int irqn) { return irqn >= 0 && irqn < kIrqLines; }
uint64_t line_bit(int irqn) { return uint64_t(1) << (irqn % 64); }
} // namespace

void irq_register(int irqn, IrqHandler handler, const char *name)
{
    Kernel &k = K();
    if (!line_ok(irqn)) {
        fprintf(stderr, "hostk::irq_register: interrupt line %d outside 0..%d\n", irqn, kIrqLines - 1);
        abort();
    }
    k.irqs[irqn].handler = handler;
    k.irqs[irqn].name = name;
    if (handler) {
        k.enabled[irqn / 64] |= line_bit(irqn);
        k.irq_ready = true;
    } else {
        k.enabled[irqn / 64] &= ~line_bit(irqn);
    }
}

void irq_raise(int irqn)
{
    Kernel &k = K();
    if (!line_ok(irqn) || !k.irqs[irqn].handler) return; // line not enabled: nothing happens
    k.pending[irqn / 64] |= line_bit(irqn);
    k.irq_ready = true;
    // Raised by a thread's device call: taken at once unless something masks it.
    Thread *me = self();
    if (ctx() == Ctx::Thread && me && hot.current == me) service_irqs();
}

void irq_disable(int irqn)
{
    Kernel &k = K();
    if (!line_ok(irqn)) return;
    k.irqs[irqn].handler = nullptr;
    k.enabled[irqn / 64] &= ~line_bit(irqn);
}

bool in_isr() { return ctx() != Ctx::Thread; }
bool irq_masked() { return K().masked; }

void set_masked(bool masked)
{
    Kernel &k = K();
    k.masked = masked;
    if (!masked && !k.deferred.empty()) {
        for (uint32_t slot : k.deferred) {
            k.slots[slot].live = true;
            push_entry(k.now, slot);
        }
        k.deferred.clear();
    }
}

void safe_point()
{
    if (ctx() != Ctx::Thread) return;
    Thread *me = self();
    if (me && hot.current == me) {
        run_posts();
        service_irqs();
        preempt_check();
    }
}

namespace {
// A ready thread of me's priority that the tick would give the CPU to.
bool equal_ready(const Thread *me)
{
    Kernel &k = K();
    if (!me || me->is_boot || k.masked || !hot.running || hot.current != me || ctx() != Ctx::Thread) return false;
    const Thread *next = pick_ready();
    return next && next->prio == me->prio;
}
} // namespace

void busy(TimeNs ns)
{
    Kernel &k = K();
    Thread *me = self();
    TimeNs remaining = ns;
    while (remaining > 0) {
        TimeNs target = k.now + remaining;
        bool sliced = false;
        while (k.now < target) {
            // The tick is where the board's kernel hands the CPU to the next
            // thread of the same priority: with one of those ready, time is
            // taken a tick at a time. Otherwise the clock runs on to the next
            // event in one step, so a long time-out costs no more than a
            // short one; each event ends a step, and a thread it readies on a
            // tick gets that tick.
            const TimeNs before = k.now;
            advance_step(equal_ready(me) ? std::min(target, tick_deadline(1)) : target);
            const bool on_tick = k.now > before && k.now == tick_deadline(0);
            if (me && ctx() == Ctx::Thread && hot.running && hot.current == me) {
                Thread *next = pick_ready();
                // Masked interrupts stop board threads from preempting, but
                // not the boot context of a test.
                if (next && next->prio > me->prio && (!k.masked || next->is_boot)) break;
                if (next && next->prio == me->prio && on_tick && !k.masked && !me->is_boot) {
                    sliced = true;
                    break;
                }
            }
        }
        remaining = target > k.now ? target - k.now : 0;
        if (remaining > 0 || sliced) {
            // Preempted: first of its priority again. Sliced: behind the
            // others of its priority.
            make_ready(me, !sliced);
            reschedule(me);
        }
    }
}

void post(std::function<void()> fn)
{
    Kernel &k = K();
    {
        std::lock_guard<std::mutex> lk(k.post_mu);
        k.posts.push_back(std::move(fn));
        k.has_posts.store(true, std::memory_order_release);
    }
    k.post_cv.notify_all();
}

void set_reset_handler(std::function<void()> fn) { K().reset_handler = std::move(fn); }

void reset_system()
{
    Kernel &k = K();
    if (k.reset_handler) k.reset_handler();
    shutdown(0);
}

void on_shutdown(std::function<void()> fn) { K().shutdown_hooks.push_back(std::move(fn)); }

void shutdown(int status)
{
    static std::atomic<bool> once{false};
    if (!once.exchange(true)) {
        auto &hooks = K().shutdown_hooks;
        for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
    }
    fflush(nullptr);
    _exit(status);
}

Stats stats()
{
    Kernel &k = K();
    return Stats{k.switches.load(), k.nevents.load(), k.ninterrupts.load()};
}

void run_until(TimeNs t)
{
    Thread *me = self();
    if (!me || !me->is_boot) {
        fprintf(stderr, "hostk::run_until: only from the boot context\n");
        abort();
    }
    boot_sleep_until(t);
}

void run_for(TimeNs d) { run_until(K().now + d); }

} // namespace hostk
