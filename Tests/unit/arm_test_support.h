// Shared fixture of the arm-control tests: a fresh board with the logger on
// the serial port (recorded) and helpers that run code in kernel threads, so
// sleeps and log lines behave as on the board.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmsis_os2.h"
#include "elog.h"
#include "host_kernel.h"
#include "kernel_test_support.h"
#include "serial_capture.h"
#include "usart.h"

extern "C" osSemaphoreId_t elog_lockHandle;

namespace armtest {

using hostk::kNsPerMs;

class ArmBoard : public ::testing::Test {
protected:
    void SetUp() override
    {
        hostk::Options o;
        hostk::configure(o);
        ASSERT_NO_FATAL_FAILURE(boardtest::boot_to_logger());
        serial_capture_start();
    }

    // Starts body in a kernel thread of the given priority; it parks when
    // done. The logger is switched on by the first thread started.
    void spawn(std::function<void()> body, osPriority_t prio, bool *done = nullptr)
    {
        jobs_.push_back(std::unique_ptr<Job>(new Job{std::move(body), done}));
        Job *job = jobs_.back().get();
        osThreadAttr_t a = {};
        a.name = "test";
        a.priority = prio;
        a.stack_size = 4096; // charged to the 128 KiB kernel heap
        osThreadId_t id = osThreadNew(
            [](void *arg) {
                Job *j = static_cast<Job *>(arg);
                elog_start();
                j->body();
                if (j->done != nullptr) {
                    *j->done = true;
                }
                for (;;) {
                    osDelay(100000);
                }
            },
            job, &a);
        ASSERT_NE(id, nullptr) << "kernel heap exhausted";
    }

    // Runs body in one kernel thread for at most span of virtual time.
    void runOnBoard(std::function<void()> body, hostk::TimeNs span = 2000 * kNsPerMs, bool must_finish = true)
    {
        bool done = false;
        spawn(std::move(body), osPriorityRealtime, &done);
        hostk::run_for(span);
        if (must_finish) {
            ASSERT_TRUE(done) << "test body did not finish in time";
        }
    }

    static std::string serial() { return serial_capture_text(); }
    static size_t count(const std::string &what)
    {
        const std::string text = serial();
        size_t n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) {
            n++;
        }
        return n;
    }

private:
    struct Job {
        std::function<void()> body;
        bool *done;
    };
    std::vector<std::unique_ptr<Job>> jobs_;
};

} // namespace armtest
