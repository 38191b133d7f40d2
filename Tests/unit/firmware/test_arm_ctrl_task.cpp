// Control task: the 5 ms delay-until grid, overrun reporting and the
// immediate start of the cycle after an overrun.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arm_ctrl_task.h"
#include "cmsis_os2.h"
#include "elog.h"
#include "freertos_init.h"
#include "hal_base.h"
#include "host_kernel.h"
#include "serial_capture.h"
#include "usart.h"

namespace {

// How long each cycle keeps the CPU, in microseconds; cycles past the end
// of the table return at once.
const uint32_t kCycleUs[] = {1000, 5000, 7000, 1000, 4999, 1000};
constexpr size_t kCycles = sizeof(kCycleUs) / sizeof(kCycleUs[0]);

std::vector<hostk::TimeNs> cycle_start;

int8_t timed_cycle(void)
{
    size_t i = cycle_start.size();
    cycle_start.push_back(hostk::now());
    if (i < kCycles)
        port_busy_wait_us(kCycleUs[i]);
    return 0;
}

void loop_entry(void *)
{
    ArmCtrlCycleLoop(timed_cycle);
}

// Milliseconds of every overrun line, checking each line's prefix.
std::vector<int> reported_overruns(const std::string &text)
{
    std::vector<int> ms;
    const std::string key = "] task execution timeout. ";
    size_t begin = 0;
    for (size_t end = text.find("\r\n"); end != std::string::npos; begin = end + 2, end = text.find("\r\n", begin)) {
        std::string one = text.substr(begin, end - begin);
        size_t at = one.find(key);
        if (at == std::string::npos)
            continue;
        EXPECT_EQ(one.rfind("E/ROBOT" + std::string(11, ' ') + "[", 0), 0u) << one;
        ms.push_back(std::stoi(one.substr(at + key.size())));
    }
    return ms;
}

TEST(ArmCtrlLoop, OverrunIsLoggedAndTheNextCycleStartsAtOnce)
{
    ASSERT_EQ(osKernelInitialize(), osOK);
    MX_USART1_UART_Init();
    elog_lockHandle = osSemaphoreNew(1, 1, nullptr);
    elog_init();
    serial_capture_start();
    elog_start();
    serial_capture_clear();

    osThreadAttr_t attr = {};
    attr.name = "ARM_CTRL";
    attr.stack_size = 4096;
    attr.priority = osPriorityRealtime;
    ASSERT_NE(osThreadNew(loop_entry, nullptr, &attr), nullptr);
    hostk::run_for(100 * hostk::kNsPerMs);

    ASSERT_GT(cycle_start.size(), kCycles + 2);
    // Overruns: the exact 5 ms cycle and the 7 ms one; 4.999 ms fits.
    std::vector<int> overruns = reported_overruns(serial_capture_text());
    ASSERT_EQ(overruns.size(), 2u) << serial_capture_text();
    EXPECT_EQ(overruns[0], 5);
    EXPECT_EQ(overruns[1], 7);

    for (size_t i = 0; i + 1 < kCycles + 2; i++) {
        hostk::TimeNs busy_end = cycle_start[i] + (i < kCycles ? kCycleUs[i] * hostk::kNsPerUs : 0);
        hostk::TimeNs gap = cycle_start[i + 1] - cycle_start[i];
        if (i == 1 || i == 2) {
            // No sleep after an overrun: only the log line's serial time
            // (well under 1 ms) lies between the end and the next start.
            EXPECT_LT(cycle_start[i + 1] - busy_end, hostk::kNsPerMs) << "cycle " << i;
        } else {
            // On the grid: 5 ms after the cycle's start tick.
            hostk::TimeNs start_tick = cycle_start[i] / hostk::kNsPerMs * hostk::kNsPerMs;
            EXPECT_EQ(cycle_start[i + 1], start_tick + 5 * hostk::kNsPerMs) << "cycle " << i << " gap " << gap;
        }
    }
}

} // namespace
