// Inside the host kernel: threads, wait lists and the scheduler of the one
// simulated CPU. Only the kernel's own files include this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cmsis_os2.h"
#include "host_kernel.h"

namespace hostk {
namespace core {

enum class ThreadState { Ready, Running, Blocked, Terminated };

struct WaitList;
struct Mutex;

struct Thread {
    std::string name;
    int base_prio = 0;
    int prio = 0;             // effective (raised by priority inheritance)
    uint32_t stack_bytes = 0; // as the board would have it
    void *heap_cb = nullptr;  // arena charges, freed when the thread ends
    void *heap_stack = nullptr;
    osThreadFunc_t func = nullptr;
    void *arg = nullptr;
    uint32_t number = 0;
    bool is_boot = false;    // the host thread that initialised the kernel
    bool is_service = false; // kernel's own thread (timer service)

    ThreadState state = ThreadState::Blocked; // until first made ready
    int64_t ready_seq = 0;                    // order among equal priorities
    WaitList *waiting_on = nullptr;
    EventId timeout_event = 0;
    bool timed_out = false;
    std::vector<Mutex *> held; // mutexes it owns

    void *context = nullptr;    // where the thread resumes when it gets the CPU
    void *fake_stack = nullptr; // address sanitizer's record of a switched-out stack
    uint8_t *host_stack = nullptr;
    size_t host_stack_size = 0;
    size_t painted = 0;     // bytes painted below the top of the host stack
    uintptr_t entry_sp = 0; // stack address where the thread's own code starts
};

struct WaitList {
    std::vector<Thread *> threads; // in arrival order
    void add(Thread *t);
    void remove(Thread *t);
    Thread *best() const; // most urgent, first come among equals
    bool empty() const { return threads.empty(); }
};

struct Mutex {
    Thread *owner = nullptr;
    WaitList waiters;
    void *heap_cb = nullptr;
};

// Context of the code running right now.
enum class Ctx { Thread, Isr, World };

// What every kernel call asks first, kept where the kernel's files read it
// inline (a plain global: it outlives exit(), as hooks may need).
struct Hot {
    Thread *active = nullptr;  // whose stack the kernel's host thread is on
    Thread *current = nullptr; // owns the CPU, or null (idle)
    int isr_depth = 0;
    int world_depth = 0;
    bool running = false; // kernel started
};
extern Hot hot;
extern __thread bool tls_kernel_host; // on the host thread that runs the kernel

// Kernel thread whose code runs now, or null off the kernel's host thread.
inline Thread *self() { return tls_kernel_host ? hot.active : nullptr; }
// Thread that owns the CPU, or null (idle).
inline Thread *current() { return hot.current; }
inline Ctx ctx()
{
    if (hot.isr_depth > 0) return Ctx::Isr;
    if (hot.world_depth > 0) return Ctx::World;
    return Ctx::Thread;
}
inline bool running() { return hot.running; }
bool initialised();

// Blocks the running thread on wl (may be null: a plain sleep) until woken
// or until absolute virtual time deadline (0: no deadline). Returns true when
// woken, false on time-out.
bool block(WaitList *wl, TimeNs deadline);
// Makes a blocked thread ready (from any kernel context).
void wake(Thread *t);
// Running thread gives the CPU to an equal-priority ready thread, if any.
void yield();
// Switches to a more urgent ready thread if the caller is a thread at a
// safe point.
void preempt_check();
// The running thread ends; never returns.
[[noreturn]] void exit_thread();

// Absolute virtual time of kernel tick boundary `ticks` ahead of now.
TimeNs tick_deadline(uint32_t ticks);

Thread *create_thread(const std::string &name, int prio, uint32_t stack_bytes, osThreadFunc_t func, void *arg,
                      bool service);
const std::vector<Thread *> &threads();
void start_kernel_from_boot();   // boot context becomes idle; never returns
void boot_sleep_until(TimeNs t); // tests: boot context sleeps, board runs

void set_priority(Thread *t, int prio);

} // namespace core
} // namespace hostk
