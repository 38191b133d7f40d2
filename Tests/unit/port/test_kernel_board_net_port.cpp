// The board's system layer of the network stack (Port/Board/lwip_sys_arch.c)
// on the host kernel, which offers the same CMSIS-RTOS v2 interface as the
// board's: waits and their timeouts, and the reuse of freed semaphores and
// mailboxes (the stack frees them per connection, the kernel never deletes).
#include <gtest/gtest.h>


#include "cmsis_os2.h"
#include "host_kernel.h"

extern "C" {
#include "lwip/sys.h"
}

using hostk::kNsPerMs;

extern "C" void Error_Handler(void)
{
    ADD_FAILURE() << "the stack's system layer entered the fatal path";
    for (;;)
        osDelay(1000);
}

namespace {

bool finished;

void boot()
{
    ASSERT_EQ(osKernelInitialize(), osOK);
    finished = false;
}

void run_in_thread(osThreadFunc_t fn)
{
    osThreadAttr_t a = {};
    a.name = "test";
    a.priority = osPriorityNormal;
    a.stack_size = 8192;
    ASSERT_NE(osThreadNew(fn, nullptr, &a), nullptr);
    hostk::run_for(1000 * kNsPerMs);
    EXPECT_TRUE(finished) << "the test thread did not finish";
}

sys_mbox_t shared_box;

} // namespace

TEST(BoardNetPort, SemaphoresCountTimeOutAndStartAfreshWhenReused)
{
    boot();
    run_in_thread([](void *) {
        sys_sem_t s;
        ASSERT_EQ(sys_sem_new(&s, 2), ERR_OK);
        EXPECT_EQ(sys_arch_sem_wait(&s, 0), 0u); // two at once, no waiting
        EXPECT_EQ(sys_arch_sem_wait(&s, 0), 0u);
        const uint32_t t0 = osKernelGetTickCount();
        EXPECT_EQ(sys_arch_sem_wait(&s, 10), SYS_ARCH_TIMEOUT);
        EXPECT_EQ(osKernelGetTickCount() - t0, 10u);

        // Freed while signalled: the next semaphore is the same kernel
        // object, with the count it is asked for and no leftover.
        sys_sem_signal(&s);
        sys_sem_signal(&s);
        void *old = s;
        sys_sem_free(&s);
        EXPECT_EQ(s, nullptr);
        sys_sem_t again;
        ASSERT_EQ(sys_sem_new(&again, 0), ERR_OK);
        EXPECT_EQ(again, old);
        EXPECT_EQ(sys_arch_sem_wait(&again, 5), SYS_ARCH_TIMEOUT);
        sys_sem_free(&again);
        ASSERT_EQ(sys_sem_new(&again, 1), ERR_OK);
        EXPECT_EQ(sys_arch_sem_wait(&again, 5), 0u);
        EXPECT_EQ(sys_arch_sem_wait(&again, 5), SYS_ARCH_TIMEOUT);
        finished = true;
        for (;;)
            osDelay(1000);
    });
}

TEST(BoardNetPort, MailboxesKeepOrderRefuseWhenFullAndAreReusedByDepth)
{
    boot();
    run_in_thread([](void *) {
        sys_mbox_t b;
        ASSERT_EQ(sys_mbox_new(&b, 2), ERR_OK);
        int one = 1, two = 2, three = 3;
        EXPECT_EQ(sys_mbox_trypost(&b, &one), ERR_OK);
        EXPECT_EQ(sys_mbox_trypost_fromisr(&b, &two), ERR_OK);
        EXPECT_EQ(sys_mbox_trypost(&b, &three), ERR_MEM);
        void *m = nullptr;
        EXPECT_EQ(sys_arch_mbox_tryfetch(&b, &m), 0u);
        EXPECT_EQ(m, &one);
        EXPECT_EQ(sys_arch_mbox_fetch(&b, &m, 0), 0u);
        EXPECT_EQ(m, &two);
        EXPECT_EQ(sys_arch_mbox_tryfetch(&b, &m), SYS_MBOX_EMPTY);
        EXPECT_EQ(sys_arch_mbox_fetch(&b, &m, 7), SYS_ARCH_TIMEOUT);
        EXPECT_EQ(m, nullptr);

        // Freed with a message left: a new box of the same depth is the same
        // slot, empty; one of another depth is another slot.
        EXPECT_EQ(sys_mbox_trypost(&b, &one), ERR_OK);
        sys_mbox_t old = b;
        sys_mbox_free(&b);
        EXPECT_EQ(b, nullptr);
        sys_mbox_t same, other;
        ASSERT_EQ(sys_mbox_new(&same, 2), ERR_OK);
        EXPECT_EQ(same, old);
        EXPECT_EQ(sys_arch_mbox_tryfetch(&same, &m), SYS_MBOX_EMPTY);
        ASSERT_EQ(sys_mbox_new(&other, 6), ERR_OK);
        EXPECT_NE(other, old);
        sys_mbox_free(&same);
        sys_mbox_free(&other);
        finished = true;
        for (;;)
            osDelay(1000);
    });
}

TEST(BoardNetPort, MailboxTableRunsOutAndRecoversAfterAFree)
{
    boot();
    run_in_thread([](void *) {
        // Static: the thread never returns, so nothing on its stack is freed.
        static sys_mbox_t boxes[1000];
        size_t n = 0;
        sys_mbox_t b;
        while (n < 1000 && sys_mbox_new(&b, 4) == ERR_OK)
            boxes[n++] = b;
        // Every connection's receive and accept box and the core's.
        EXPECT_EQ(n, (size_t)(2 * MEMP_NUM_NETCONN + 1));
        EXPECT_EQ(b, nullptr);
        sys_mbox_free(&boxes[n - 1]);
        EXPECT_EQ(sys_mbox_new(&b, 4), ERR_OK);
        finished = true;
        for (;;)
            osDelay(1000);
    });
}

TEST(BoardNetPort, FetchReportsTheMillisecondsItWaited)
{
    boot();
    ASSERT_EQ(sys_mbox_new(&shared_box, 6), ERR_OK);
    osThreadAttr_t a = {};
    a.name = "poster";
    a.priority = osPriorityLow;
    a.stack_size = 4096;
    ASSERT_NE(osThreadNew(
                  [](void *) {
                      static int msg = 5;
                      osDelay(7);
                      sys_mbox_post(&shared_box, &msg);
                      for (;;)
                          osDelay(1000);
                  },
                  nullptr, &a),
              nullptr);
    run_in_thread([](void *) {
        void *m = nullptr;
        EXPECT_EQ(sys_arch_mbox_fetch(&shared_box, &m, 100), 7u);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(*static_cast<int *>(m), 5);
        finished = true;
        for (;;)
            osDelay(1000);
    });
}
