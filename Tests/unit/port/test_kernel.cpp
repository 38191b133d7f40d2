// The host kernel's rules: one CPU with priority preemption at kernel calls,
// virtual time, interrupts, busy time, timers below every thread, the heap.
// Each case runs in a process of its own (ctest), on a fresh kernel.
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmsis_os2.h"
#include "hal_base.h"
#include "host_cpu.h"
#include "host_kernel.h"
#include "kernel_heap.h"

using hostk::kNsPerMs;

namespace {

std::vector<std::string> trace;
void note(const std::string &s) { trace.push_back(s + "@" + std::to_string(osKernelGetTickCount())); }

osThreadId_t spawn(const char *name, osPriority_t prio, osThreadFunc_t fn, void *arg = nullptr,
                   uint32_t stack = 1024)
{
    osThreadAttr_t a = {};
    a.name = name;
    a.priority = prio;
    a.stack_size = stack;
    return osThreadNew(fn, arg, &a);
}

void boot(uint32_t tick_offset = 0)
{
    hostk::Options o;
    o.tick_offset = tick_offset;
    hostk::configure(o);
    ASSERT_EQ(osKernelInitialize(), osOK);
}

osSemaphoreId_t sem;
osMessageQueueId_t queue;

} // namespace

TEST(Kernel, ReleaseReadiesMoreUrgentThreadAtOnce)
{
    boot();
    sem = osSemaphoreNew(1, 0, nullptr);
    spawn("high", osPriorityHigh, [](void *) {
        osSemaphoreAcquire(sem, osWaitForever);
        note("high got it");
        for (;;) osDelay(1000);
    });
    spawn("low", osPriorityLow, [](void *) {
        osDelay(5);
        note("low releases");
        osSemaphoreRelease(sem);
        note("low goes on");
        for (;;) osDelay(1000);
    });
    hostk::run_for(20 * kNsPerMs);
    EXPECT_EQ(trace, (std::vector<std::string>{"low releases@5", "high got it@5", "low goes on@5"}));
}

TEST(Kernel, PutReadiesWaitingGetterAndFullQueueRefuses)
{
    boot();
    queue = osMessageQueueNew(2, sizeof(int), nullptr);
    spawn("getter", osPriorityAboveNormal, [](void *) {
        int v;
        while (osMessageQueueGet(queue, &v, nullptr, osWaitForever) == osOK) note("got " + std::to_string(v));
    });
    spawn("putter", osPriorityNormal, [](void *) {
        osDelay(1);
        int v = 1;
        osMessageQueuePut(queue, &v, 0, 0);
        note("put 1");
        for (;;) osDelay(1000);
    });
    hostk::run_for(10 * kNsPerMs);
    EXPECT_EQ(trace, (std::vector<std::string>{"got 1@1", "put 1@1"}));

    // With nobody taking items, the third put without waiting is refused.
    osMessageQueueId_t q = osMessageQueueNew(2, 4, nullptr);
    uint32_t item = 7;
    EXPECT_EQ(osMessageQueuePut(q, &item, 0, 0), osOK);
    EXPECT_EQ(osMessageQueuePut(q, &item, 0, 0), osOK);
    EXPECT_EQ(osMessageQueuePut(q, &item, 0, 0), osErrorResource);
    EXPECT_EQ(osMessageQueueGetCount(q), 2u);
}

namespace {
osMessageQueueId_t isr_queue;
osStatus_t isr_put_status, isr_get_wait_status, isr_sem_wait_status, isr_sem_take_status, isr_delay_status;
uint32_t isr_sem_count_after_wait = 99;
void test_isr()
{
    EXPECT_NE(__get_IPSR(), 0u);
    uint32_t v = 42;
    isr_put_status = osMessageQueuePut(isr_queue, &v, 0, 0);
    isr_get_wait_status = osMessageQueueGet(isr_queue, &v, nullptr, 10);
    // A token is there, but a handler may not ask to wait: refused as such,
    // the token left; without a wait it takes the token.
    isr_sem_wait_status = osSemaphoreAcquire(sem, 10);
    isr_sem_count_after_wait = osSemaphoreGetCount(sem);
    isr_sem_take_status = osSemaphoreAcquire(sem, 0);
    isr_delay_status = osDelay(1);
}
} // namespace

TEST(Kernel, InterruptMayPutButNotBlock)
{
    boot();
    isr_queue = osMessageQueueNew(4, 4, nullptr);
    sem = osSemaphoreNew(1, 1, nullptr);
    hostk::irq_register(5, test_isr, "test");
    spawn("reader", osPriorityNormal, [](void *) {
        uint32_t v = 0;
        osMessageQueueGet(isr_queue, &v, nullptr, osWaitForever);
        note("read " + std::to_string(v));
        for (;;) osDelay(1000);
    });
    hostk::at(3 * kNsPerMs + 500000, [] { hostk::irq_raise(5); });
    hostk::run_for(10 * kNsPerMs);
    EXPECT_EQ(isr_put_status, osOK);
    EXPECT_EQ(isr_get_wait_status, osErrorParameter);
    EXPECT_EQ(isr_sem_wait_status, osErrorParameter);
    EXPECT_EQ(isr_sem_count_after_wait, 1u);
    EXPECT_EQ(isr_sem_take_status, osOK);
    EXPECT_EQ(osSemaphoreGetCount(sem), 0u);
    EXPECT_EQ(isr_delay_status, osErrorISR);
    EXPECT_EQ(trace, (std::vector<std::string>{"read 42@3"}));
    EXPECT_EQ(__get_IPSR(), 0u);
}

// World events of both kinds (a function object, a plain function and its
// argument) share one order: by time, then in the order scheduled, also
// when an event schedules another for its own time. A cancelled one never
// runs, and its id, or that of one that ran, cancels nothing.
namespace {
std::vector<std::string> events;
void log_event(void *label)
{
    events.push_back(std::string(static_cast<const char *>(label)) + "@" + std::to_string(hostk::now() / 1000));
}
} // namespace

TEST(Kernel, EventsOfBothKindsRunByTimeThenInTheOrderScheduled)
{
    boot();
    static char late[] = "late", a[] = "a", c[] = "c", gone[] = "gone", nested[] = "nested", first[] = "first";
    hostk::at(3000000, log_event, late);
    hostk::at(2000000, log_event, a);
    hostk::at(2000000, [] {
        events.push_back("b@" + std::to_string(hostk::now() / 1000));
        hostk::after(0, log_event, nested);
    });
    const hostk::EventId cancelled = hostk::at(2000000, log_event, gone);
    hostk::at(2000000, log_event, c);
    const hostk::EventId ran = hostk::after(1000000, log_event, first);
    EXPECT_TRUE(hostk::cancel(cancelled));
    EXPECT_FALSE(hostk::cancel(cancelled));
    hostk::run_for(5 * kNsPerMs);
    EXPECT_FALSE(hostk::cancel(ran));
    EXPECT_EQ(events,
              (std::vector<std::string>{"first@1000", "a@2000", "b@2000", "c@2000", "nested@2000", "late@3000"}));
}

// An event keeps a copy of its callable (in the event, or apart when it is
// large) and destroys it once, after it ran or when it is cancelled.
TEST(Kernel, EventCallablesAreDestroyedOnceAfterRunningOrCancel)
{
    boot();
    auto token = std::make_shared<int>(0);
    struct Big {
        char pad[200] = {};
    } big;
    big.pad[199] = 7;
    const std::function<void()> held = [token] { *token += 10; };
    hostk::at(1000000, [token] { *token += 1; });
    hostk::at(1000000, [token, big] { *token += big.pad[199]; });
    hostk::after(1000000, held);
    const hostk::EventId small_id = hostk::at(2000000, [token] { *token += 100; });
    const hostk::EventId big_id = hostk::at(2000000, [token, big] { *token += 1000; });
    EXPECT_EQ(token.use_count(), 7);
    EXPECT_TRUE(hostk::cancel(small_id));
    EXPECT_TRUE(hostk::cancel(big_id));
    EXPECT_EQ(token.use_count(), 5);
    hostk::run_for(5 * kNsPerMs);
    EXPECT_EQ(*token, 18);
    EXPECT_EQ(token.use_count(), 2); // this one and held's
}

// A plain-function event that releases a semaphore wakes its waiter before
// the waiter's time-out, which is then dropped.
TEST(Kernel, PlainEventWakesAWaiterBeforeItsTimeOut)
{
    boot();
    sem = osSemaphoreNew(1, 0, nullptr);
    spawn("waiter", osPriorityNormal, [](void *) {
        note(osSemaphoreAcquire(sem, 10) == osOK ? "got" : "timed out");
        note(osSemaphoreAcquire(sem, 3) == osOK ? "got" : "timed out");
        for (;;) osDelay(1000);
    });
    hostk::at(4 * kNsPerMs + 200000, [](void *s) { osSemaphoreRelease(static_cast<osSemaphoreId_t>(s)); }, sem);
    hostk::run_for(20 * kNsPerMs);
    EXPECT_EQ(trace, (std::vector<std::string>{"got@4", "timed out@7"}));
}

TEST(Kernel, DelayUntilRefusesPastAndPresentTicks)
{
    boot();
    static osStatus_t past, present, future;
    static uint32_t woke;
    spawn("t", osPriorityNormal, [](void *) {
        osDelay(10);
        uint32_t now = osKernelGetTickCount();
        past = osDelayUntil(now - 1);
        present = osDelayUntil(now);
        future = osDelayUntil(now + 5);
        woke = osKernelGetTickCount();
        for (;;) osDelay(1000);
    });
    hostk::run_for(50 * kNsPerMs);
    EXPECT_NE(past, osOK);
    EXPECT_NE(present, osOK);
    EXPECT_EQ(future, osOK);
    EXPECT_EQ(woke, 15u);
}

TEST(Kernel, TickWrapsAndDelayUntilWorksAcrossTheWrap)
{
    boot(0xFFFFFFF0u);
    static uint32_t before, after;
    static osStatus_t st;
    spawn("t", osPriorityNormal, [](void *) {
        before = osKernelGetTickCount();
        st = osDelayUntil(before + 0x20); // lands past the wrap
        after = osKernelGetTickCount();
        for (;;) osDelay(1000);
    });
    hostk::run_for(100 * kNsPerMs);
    EXPECT_EQ(before, 0xFFFFFFF0u);
    EXPECT_EQ(st, osOK);
    EXPECT_EQ(after, 0x10u);
    EXPECT_EQ(hostk::now(), 100 * kNsPerMs);
}

TEST(Kernel, TimerCallbacksRunBelowEveryThreadAndCatchUp)
{
    boot();
    static std::vector<uint32_t> fired;
    static osTimerId_t tmr;
    tmr = osTimerNew([](void *) { fired.push_back(osKernelGetTickCount()); }, osTimerPeriodic, nullptr, nullptr);
    ASSERT_NE(tmr, nullptr);
    spawn("hog", osPriorityLow, [](void *) {
        osTimerStart(tmr, 5);
        osDelay(12);
        // Keeps the CPU for 20 ms: the lowest application thread still
        // outranks the timer service, so the timer waits and then catches up.
        port_busy_wait_us(20000);
        for (;;) osDelay(1000);
    });
    hostk::run_for(51 * kNsPerMs);
    // 5, 10 on time; 15, 20, 25, 30 due while the hog ran: all at 32.
    std::vector<uint32_t> want = {5, 10, 32, 32, 32, 32, 35, 40, 45, 50};
    EXPECT_EQ(fired, want);
}

TEST(Kernel, BusyTimeIsPreemptedByAnInterruptReadiedThreadAndResumes)
{
    boot();
    sem = osSemaphoreNew(1, 0, nullptr);
    hostk::irq_register(7, [] { osSemaphoreRelease(sem); }, "kick");
    spawn("urgent", osPriorityRealtime, [](void *) {
        osSemaphoreAcquire(sem, osWaitForever);
        note("urgent");
        osDelay(3); // the busy thread keeps its remaining time meanwhile
        note("urgent again");
        for (;;) osDelay(1000);
    });
    spawn("poller", osPriorityNormal, [](void *) {
        port_busy_wait_us(10000);
        note("poll done");
        for (;;) osDelay(1000);
    });
    hostk::at(4 * kNsPerMs, [] { hostk::irq_raise(7); });
    hostk::run_for(30 * kNsPerMs);
    // The poller's 10 ms of CPU: 4 before, 3 of the urgent thread's sleep
    // after, 3 more: it ends at 10 ms since the sleep does not stop it.
    EXPECT_EQ(trace, (std::vector<std::string>{"urgent@4", "urgent again@7", "poll done@10"}));
}

TEST(Kernel, MutexTimesOutAndOwnerInheritsUrgency)
{
    boot();
    static osMutexId_t m;
    static osStatus_t waited;
    m = osMutexNew(nullptr);
    spawn("owner", osPriorityLow, [](void *) {
        osMutexAcquire(m, 500);
        note("owner has it");
        osDelay(600);
        osMutexRelease(m);
        note("owner released");
        for (;;) osDelay(1000);
    });
    spawn("waiter", osPriorityHigh, [](void *) {
        osDelay(1);
        waited = osMutexAcquire(m, 500);
        note("waiter gave up");
        EXPECT_EQ(osMutexAcquire(m, osWaitForever), osOK);
        note("waiter has it");
        for (;;) osDelay(1000);
    });
    hostk::run_for(1000 * kNsPerMs);
    EXPECT_EQ(waited, osErrorTimeout);
    EXPECT_EQ(trace, (std::vector<std::string>{"owner has it@0", "waiter gave up@501", "waiter has it@600",
                                               "owner released@600"}));
}

TEST(Kernel, EqualPrioritiesTakeTurnsAtYield)
{
    boot();
    auto body = [](void *arg) {
        const char *n = static_cast<const char *>(arg);
        for (int i = 0; i < 2; i++) {
            note(n);
            osThreadYield();
        }
        for (;;) osDelay(1000);
    };
    spawn("a", osPriorityNormal, body, (void *)"a");
    spawn("b", osPriorityNormal, body, (void *)"b");
    hostk::run_for(1 * kNsPerMs);
    EXPECT_EQ(trace, (std::vector<std::string>{"a@0", "b@0", "a@0", "b@0"}));
}

// While one thread polls, an equal-priority thread that is ready gets the
// CPU at the next tick, and they alternate one tick each until the poller is
// done; a less urgent one waits. With interrupts masked the tick is held off
// and the poller keeps the CPU.
namespace {
std::vector<std::string> tick_owner; // who ran at each tick, one entry per tick
void note_tick(const char *who)
{
    size_t t = osKernelGetTickCount();
    if (tick_owner.size() <= t) tick_owner.resize(t + 1, "-");
    if (tick_owner[t] == "-") tick_owner[t] = who;
    else if (tick_owner[t] != who) tick_owner[t] += who;
}
void poll_for(const char *who, int quarters)
{
    for (int i = 0; i < quarters; i++) {
        note_tick(who);
        port_busy_wait_us(250);
    }
}

// "a" polls 3 ms, "b" 2 ms, "low" (less urgent) 1 ms; who ran in each of the
// first six ticks.
std::vector<std::string> run_pollers(bool masked)
{
    static bool mask;
    mask = masked;
    boot();
    spawn("a", osPriorityNormal, [](void *) {
        if (mask) __disable_irq();
        poll_for("a", 12);
        if (mask) __enable_irq();
        for (;;) osDelay(1000);
    });
    spawn("b", osPriorityNormal, [](void *) {
        poll_for("b", 8);
        for (;;) osDelay(1000);
    });
    spawn("low", osPriorityLow, [](void *) {
        poll_for("low", 4);
        for (;;) osDelay(1000);
    });
    hostk::run_for(10 * kNsPerMs);
    tick_owner.resize(6, "-");
    return std::vector<std::string>(tick_owner.begin(), tick_owner.begin() + 6);
}
} // namespace

TEST(Kernel, EqualPrioritiesShareTheCpuOneTickEachWhileBusy)
{
    EXPECT_EQ(run_pollers(false), (std::vector<std::string>{"a", "b", "a", "b", "a", "low"}));
}

TEST(Kernel, MaskedInterruptsHoldOffTheTickThatSharesTheCpu)
{
    EXPECT_EQ(run_pollers(true), (std::vector<std::string>{"a", "a", "a", "b", "b", "low"}));
}

// A thread of the same priority that wakes in the middle of a long busy
// stretch (a flash time-out) gets the CPU at the tick it wakes on, and the
// busy thread still gets all the time it asked for.
TEST(Kernel, EqualPriorityWakingDuringALongBusyStretchGetsItsTick)
{
    boot();
    spawn("a", osPriorityNormal, [](void *) {
        note("a starts");
        port_busy_wait_us(50000);
        note("a done");
        for (;;) osDelay(1000);
    });
    spawn("b", osPriorityNormal, [](void *) {
        note("b sleeps");
        osDelay(20);
        note("b woke");
        port_busy_wait_us(2000);
        note("b done");
        for (;;) osDelay(1000);
    });
    hostk::run_for(100 * kNsPerMs);
    EXPECT_EQ(trace, (std::vector<std::string>{"a starts@0", "b sleeps@1", "b woke@21", "b done@25", "a done@52"}));
}

TEST(Kernel, HeapChargesThreadsAndQueuesAndRefusesWhenExhausted)
{
    boot();
    size_t start = xPortGetFreeHeapSize();
    EXPECT_GT(start, KERNEL_HEAP_SIZE - 64);
    EXPECT_LE(start, KERNEL_HEAP_SIZE);
    ASSERT_NE(spawn("s", osPriorityLow, [](void *) { for (;;) osDelay(1000); }, nullptr, 8192), nullptr);
    size_t after_thread = xPortGetFreeHeapSize();
    EXPECT_GE(start - after_thread, 8192u + 64);
    osMessageQueueId_t q = osMessageQueueNew(10, 68, nullptr);
    ASSERT_NE(q, nullptr);
    EXPECT_GE(after_thread - xPortGetFreeHeapSize(), 680u);

    // A thread whose stack does not fit is refused, and charges nothing.
    size_t before = xPortGetFreeHeapSize();
    EXPECT_EQ(spawn("big", osPriorityLow, [](void *) {}, nullptr, 200000), nullptr);
    EXPECT_EQ(xPortGetFreeHeapSize(), before);
    std::vector<void *> blocks;
    while (void *p = pvPortMalloc(1000)) blocks.push_back(p);
    EXPECT_LT(xPortGetFreeHeapSize(), 1008u);
    EXPECT_EQ(osMessageQueueNew(10, 68, nullptr), nullptr);
    for (void *p : blocks) vPortFree(p);
    EXPECT_EQ(xPortGetFreeHeapSize(), before); // coalesced back whole
    EXPECT_NE(pvPortMalloc(100000), nullptr);
}

TEST(Kernel, StaticThreadsChargeNothingAndTaskListShowsThem)
{
    boot();
    static uint8_t stack[4096];
    static uint8_t cb[128];
    size_t before = xPortGetFreeHeapSize();
    osThreadAttr_t a = {};
    a.name = "StartUp";
    a.priority = osPriorityNormal;
    a.stack_size = sizeof stack;
    a.stack_mem = stack;
    a.cb_mem = cb;
    a.cb_size = sizeof cb;
    ASSERT_NE(osThreadNew([](void *) { for (;;) osDelay(1000); }, nullptr, &a), nullptr);
    EXPECT_EQ(xPortGetFreeHeapSize(), before);
    hostk::run_for(1 * kNsPerMs);
    char list[512];
    vTaskListTasks(list, sizeof list);
    std::string s(list);
    EXPECT_NE(s.find("StartUp"), std::string::npos) << s;
    EXPECT_NE(s.find("Tmr Svc"), std::string::npos) << s;
    EXPECT_NE(s.find("IDLE"), std::string::npos) << s;
    // A small buffer gets whole lines only, always terminated.
    char small[40];
    vTaskListTasks(small, sizeof small);
    EXPECT_LT(strlen(small), sizeof small);
    EXPECT_TRUE(strlen(small) == 0 || std::string(small).back() == '\n');
}

TEST(Kernel, FreePacingRunsAMinuteOfIdleBoardFast)
{
    boot();
    spawn("tick", osPriorityNormal, [](void *) {
        uint32_t t = osKernelGetTickCount();
        for (;;) {
            t += 5;
            osDelayUntil(t);
        }
    });
    hostk::run_for(60000 * kNsPerMs);
    EXPECT_EQ(osKernelGetTickCount(), 60000u);
    EXPECT_GE(hostk::stats().events, 12000u);
}

// Realtime pacing (scaled) follows the wall clock; a console reader's post
// takes effect at the virtual time of its wall-clock moment, not earlier.
TEST(Kernel, RealtimePacingAndAForeignThreadsPost)
{
    hostk::Options o;
    o.pacing = hostk::Pacing::Realtime;
    o.factor = 10;
    hostk::configure(o);
    ASSERT_EQ(osKernelInitialize(), osOK);
    sem = osSemaphoreNew(1, 0, nullptr);
    static uint32_t woke = 0, posted = 0;
    spawn("waiter", osPriorityNormal, [](void *) {
        if (osSemaphoreAcquire(sem, osWaitForever) == osOK) woke = osKernelGetTickCount();
    });
    auto wall0 = std::chrono::steady_clock::now();
    std::thread reader([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        hostk::post([] {
            posted = osKernelGetTickCount();
            osSemaphoreRelease(sem);
        });
    });
    hostk::run_for(2000 * kNsPerMs); // 200 ms of wall time at ten times the speed
    double wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
    reader.join();
    EXPECT_GE(wall_ms, 190.0);
    EXPECT_LT(wall_ms, 1000.0);
    EXPECT_GE(posted, 480u) << "50 ms of wall time are 500 ticks";
    EXPECT_LT(posted, 2000u);
    EXPECT_EQ(woke, posted) << "the waiter runs as soon as the post has released it";
}

// QSIM_HOST_CPU fixes the host CPU when it names one the process may use,
// leaves the simulator unpinned with "none", and is otherwise ignored (the
// choice is measured among the allowed CPUs).
TEST(Kernel, HostCpuFixedByTheEnvironmentOrChosenAmongTheAllowed)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    int last = -1;
    for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &set)) last = i;
    ASSERT_GE(last, 0);
    struct Case {
        std::string env;
        int want; // -2: any allowed CPU
    };
    const Case cases[] = {{std::to_string(last), last}, {"none", -1}, {"", -2}, {"4096", -2}, {"2x", -2}};
    for (const Case &c : cases) {
        SCOPED_TRACE("QSIM_HOST_CPU=" + c.env);
        setenv("QSIM_HOST_CPU", c.env.c_str(), 1);
        int got = hostk::choose_host_cpu();
        if (c.want == -2) EXPECT_TRUE(got >= 0 && CPU_ISSET(got, &set)) << got;
        else EXPECT_EQ(got, c.want);
    }
    unsetenv("QSIM_HOST_CPU");
}
