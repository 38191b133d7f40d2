// Shared by the tests that run on the host kernel with the serial port
// captured: test bodies in kernel threads (so that sleeps, logging and
// interrupts behave as on the board), and the board brought up as far as the
// logger, or with the logger on and the board's network interface.
#pragma once

extern "C" {
#include "lwip/netif.h"
}

#include <gtest/gtest.h>

#include <functional>
#include <list>

#include "cmsis_os2.h"
#include "elog.h"
#include "freertos_init.h"
#include "host_kernel.h"
#include "serial_capture.h"
#include "usart.h"

namespace boardtest {

struct Body {
    std::function<void()> fn;
    bool done = false;
};

// Every body of the running test (each test case is a process of its own).
inline std::list<Body> &bodies()
{
    static std::list<Body> list;
    return list;
}

inline void body_entry(void *arg)
{
    Body *b = static_cast<Body *>(arg);
    b->fn();
    b->done = true;
}

// Starts fn in a kernel thread named "test" with stack_size bytes of stack;
// it runs when the board runs. Returns its body, whose done flag tells
// whether it finished (a thread the kernel had no room for fails the test
// and never finishes).
inline Body *spawn_sized(std::function<void()> fn, uint32_t stack_size, osPriority_t prio = osPriorityNormal)
{
    bodies().push_back(Body{std::move(fn)});
    osThreadAttr_t attr = {};
    attr.name = "test";
    attr.stack_size = stack_size;
    attr.priority = prio;
    EXPECT_NE(osThreadNew(body_entry, &bodies().back(), &attr), nullptr) << "test thread not started";
    return &bodies().back();
}

// Starts fn in a kernel thread named "test"; it runs when the board runs.
inline void spawn(std::function<void()> fn, osPriority_t prio = osPriorityNormal)
{
    spawn_sized(std::move(fn), 4096, prio);
}

// Runs the board for ms of virtual time.
inline void run_ms(uint64_t ms)
{
    hostk::run_for(ms * hostk::kNsPerMs);
}

// Runs the board; every spawned body but the last `stopped` ones must have
// finished by then (a body that never ran would check nothing).
inline void run_ms_done(uint64_t ms, size_t stopped = 0)
{
    run_ms(ms);
    size_t done = 0;
    for (const Body &b : bodies())
        done += b.done;
    EXPECT_EQ(done + stopped, bodies().size()) << "a test thread did not finish";
}

// A fresh board up to the logger: kernel, serial port, the logger's lock and
// the logger initialised (output still off). Use with ASSERT_NO_FATAL_FAILURE.
inline void boot_to_logger()
{
    ASSERT_EQ(osKernelInitialize(), osOK);
    MX_USART1_UART_Init();
    elog_lockHandle = osSemaphoreNew(1, 1, nullptr);
    ASSERT_NE(elog_lockHandle, nullptr);
    ASSERT_EQ(elog_init(), ELOG_NO_ERR);
}

// boot_to_logger, then the logger started and the serial port captured from
// its start line on. Use with ASSERT_NO_FATAL_FAILURE.
inline void boot_with_log()
{
    ASSERT_NO_FATAL_FAILURE(boot_to_logger());
    elog_start();
    serial_capture_start();
}

// Adds nif at the board's address, 192.168.23.40/24 by 192.168.23.2, with
// the driver's init and the stack's input. Call with the stack's core lock
// held, from a kernel thread.
inline void add_board_netif(struct netif &nif, netif_init_fn init, netif_input_fn input)
{
    ip4_addr_t ip, mask, gw;
    IP4_ADDR(&ip, 192, 168, 23, 40);
    IP4_ADDR(&mask, 255, 255, 255, 0);
    IP4_ADDR(&gw, 192, 168, 23, 2);
    netif_add(&nif, &ip, &mask, &gw, nullptr, init, input);
}

} // namespace boardtest
