// Host side of the simulated board's one CPU: virtual time, timed events,
// interrupts, busy time, posting from foreign host threads, pacing, reset and
// shutdown. Device models (Port/Host) and the world (Sim/) use this; firmware
// code never does (it sees only cmsis_os2.h and the hal_*.h interfaces).
//
// Rules:
// - Exactly one context runs at a time: a kernel thread, an interrupt
//   handler, or a world event, all on the one host thread that initialised
//   the kernel. World events and interrupt handlers run on the stack of
//   whichever kernel thread is advancing time.
// - Only kernel context (a kernel thread, an interrupt handler, a world event,
//   the boot context) may call anything here except post() and the queries
//   marked "any thread".
// - Foreign host threads (console readers, the network wire, the control
//   socket) only call post(): the function runs as a world event at the
//   current virtual time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

namespace hostk {

using TimeNs = uint64_t;
constexpr TimeNs kNsPerUs = 1000;
constexpr TimeNs kNsPerMs = 1000000;
constexpr TimeNs kNsPerSec = 1000000000;

// ---- set-up (boot context, before osKernelInitialize) ---------------------
enum class Pacing { Free, Realtime };
struct Options {
    Pacing pacing = Pacing::Free;
    double factor = 1.0;      // realtime: virtual seconds per wall second
    TimeNs start_time = 0;    // virtual clock at boot (carried across resets)
    uint32_t tick_offset = 0; // kernel tick count at boot (tests near 2^32)
};
void configure(const Options &opt);
const Options &options();

// ---- time ------------------------------------------------------------------
TimeNs now();    // virtual time of the running context
uint32_t tick(); // kernel tick (ms since boot + offset, wraps)

// ---- world events ------------------------------------------------------------
// A world event runs once at time t (>= now()) on the advancing context. It
// must not block and must not call firmware code; it may raise interrupts,
// schedule events and change device state. Events at the same time run in
// the order they were scheduled.
using EventId = uint64_t;
using EventFn = void (*)(void *arg);
namespace detail {
constexpr size_t kEventBytes = 64; // a callable up to this size and alignment lives in the event itself
constexpr size_t kEventAlign = 8;
// Schedules an event at t (now + t if relative) and returns the storage
// (kEventBytes, aligned to kEventAlign, at a fixed address until the event has run or
// is cancelled) where the caller builds its callable: run(storage) runs it,
// then drop(storage), unless null, destroys it.
void *event_storage(TimeNs t, bool relative, EventFn run, EventFn drop, EventId *id);
template <class F> void event_run(void *p) { (*std::launder(static_cast<F *>(p)))(); }
template <class F> void event_drop(void *p) { std::launder(static_cast<F *>(p))->~F(); }
template <class F> void event_run_held(void *p) { (**std::launder(static_cast<F **>(p)))(); }
template <class F> void event_drop_held(void *p) { delete *std::launder(static_cast<F **>(p)); }
template <class F> EventId schedule(TimeNs t, bool relative, F &&fn)
{
    using D = std::decay_t<F>;
    EventId id;
    if constexpr (sizeof(D) <= kEventBytes && alignof(D) <= kEventAlign) {
        void *p = event_storage(t, relative, event_run<D>,
                                std::is_trivially_destructible_v<D> ? nullptr : event_drop<D>, &id);
        ::new (p) D(std::forward<F>(fn));
    } else {
        void *p = event_storage(t, relative, event_run_held<D>, event_drop_held<D>, &id);
        ::new (p) D *(new D(std::forward<F>(fn)));
    }
    return id;
}
} // namespace detail
// Any callable with no arguments (a lambda, a function, a std::function).
// It is kept in the event, with no allocation unless it is large.
template <class F> EventId at(TimeNs t, F &&fn) { return detail::schedule(t, false, std::forward<F>(fn)); }
template <class F> EventId after(TimeNs delay, F &&fn) { return detail::schedule(delay, true, std::forward<F>(fn)); }
// The same with a plain function and its argument. Both kinds share one
// order: at the same time, whichever was scheduled first runs first.
EventId at(TimeNs t, EventFn fn, void *arg);
EventId after(TimeNs delay, EventFn fn, void *arg);
bool cancel(EventId id); // false if it already ran or was cancelled

// ---- interrupts ----------------------------------------------------------------
// A handler runs to completion in interrupt context (__get_IPSR() != 0);
// blocking kernel calls are refused there. raise() marks the line pending;
// it is serviced at the next safe point (at once when raised from a world
// event or a device call made by a thread, unless interrupts are masked or
// an interrupt handler is running). Lower irqn is serviced first.
using IrqHandler = void (*)();
void irq_register(int irqn, IrqHandler handler, const char *name);
void irq_raise(int irqn);
bool in_isr();
bool irq_masked();

// A device call made by firmware ends with this: pending interrupts and
// foreign posts run, and a more urgent thread they ready preempts the caller.
void safe_point();

// ---- busy time -------------------------------------------------------------------
// The calling context keeps the CPU while the clock advances by ns: what the
// board does by polling. World events and (unless masked) interrupts run
// meanwhile; a more urgent thread they ready preempts the caller, and the
// remaining busy time continues when it gets the CPU back.
void busy(TimeNs ns);

// ---- foreign threads ----------------------------------------------------------------
// Any host thread. Runs fn as a world event at the current virtual time and
// wakes the advancing context if it waits for the wall clock.
void post(std::function<void()> fn);

// ---- system ------------------------------------------------------------------------------
// Registered by the simulator: what a system reset does (save the world,
// re-execute). Without one, reset_system() shuts down with status 0.
void set_reset_handler(std::function<void()> fn);
[[noreturn]] void reset_system();
// Runs the shutdown hooks (last registered first), flushes stdio, _exit(status).
void on_shutdown(std::function<void()> fn);
[[noreturn]] void shutdown(int status);

// Counters for benchmarks and tests (any thread).
struct Stats {
    uint64_t switches;   // CPU hand-overs between kernel threads
    uint64_t events;     // world events run
    uint64_t interrupts; // interrupt handlers run
};
Stats stats();

// ---- tests ----------------------------------------------------------------------------
// From the boot context (the host thread that called osKernelInitialize):
// start or continue the kernel and run the board until virtual time t, then
// return with every kernel thread stopped where it is. The boot context is
// more urgent than every thread, so between runs it may create threads,
// queues and the like, raise interrupts and inspect state.
void run_until(TimeNs t);
void run_for(TimeNs d);

} // namespace hostk
