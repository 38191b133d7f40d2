// The fatal paths: the error handler's endless report with both LEDs
// blinking, and the hard fault's silent alternate blinking. Neither returns,
// and nothing else runs once they are entered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_fatal.h"
#include "board_gpio.h"
#include "gpio.h"
#include "kernel_test_support.h"
#include "main.h"
#include "serial_capture.h"
#include "stm32h7xx_it.h"

namespace {

using boardtest::run_ms;
using boardtest::spawn;

// One level change of an LED pin, stamped in whole milliseconds of the simulated clock.
struct Edge {
    uint64_t ms;
    uint16_t pin;
    int level;
};

class Fatal : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal assertion inside the helper returns only from the helper; this wrapper ends
        // SetUp as well.
        ASSERT_NO_FATAL_FAILURE(boardtest::boot_to_logger());
        MX_GPIO_Init();
        elog_start();
        serial_capture_start();
        // Installed after MX_GPIO_Init, so pin writes made by that call are not recorded. Only the
        // heartbeat's port is compared, so status edges are kept only while both LEDs share it.
        board_gpio_watch([this](GPIO_TypeDef *port, uint16_t pin, int level) {
            if (port == LED_HEART_GPIO_Port && (pin == LED_HEART_Pin || pin == LED_STATUS_Pin))
                edges.push_back({hostk::now() / hostk::kNsPerMs, pin, level});
        });
    }

    // Edges of one pin, in order.
    std::vector<Edge> of(uint16_t pin) const
    {
        std::vector<Edge> out;
        for (const Edge &e : edges)
            if (e.pin == pin) out.push_back(e);
        return out;
    }

    std::vector<Edge> edges;
    int others_ran = 0;
};

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
size_t count(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        n++;
    return n;
}

TEST_F(Fatal, ErrorHandlerReportsAndBlinksEveryHalfSecondForever)
{
    spawn([this] {
        for (;;) {
            others_ran++;
            osDelay(100);
        }
    });
    spawn([] { Error_Handler(); }, osPriorityAboveNormal);
    run_ms(2100);
    // Compared with a later reading instead of zero, so passes made before the handler masked
    // interrupts do no harm.
    const int ran_before = others_ran;
    // The run now ends at 3100 ms, between two reports, which gives 3000 / 500 + 1 = 7 of them.
    run_ms(1000);

    EXPECT_EQ(board_fatal_count(), 1u) << "entered once, however long it reports";
    const std::string out = serial_capture_text();
    EXPECT_EQ(count(out, "] unknown error\r\n"), 7u) << out;   // at 0, 500, ..., 3000 ms
    EXPECT_EQ(count(out, "E/Error_Handler   ["), 7u) << out;
    EXPECT_EQ(others_ran, ran_before) << "interrupts masked: no other thread runs";
    for (uint16_t pin : {LED_HEART_Pin, LED_STATUS_Pin}) {
        std::vector<Edge> e = of(pin);
        // Without a minimum, a pin that never moved would skip the loop below and pass.
        ASSERT_GE(e.size(), 6u) << pin;
        for (size_t i = 1; i < e.size(); i++) {
            EXPECT_NE(e[i].level, e[i - 1].level) << pin;
            EXPECT_NEAR(double(e[i].ms - e[i - 1].ms), 500.0, 2.0) << pin;
        }
    }
}

TEST_F(Fatal, HardFaultBlinksTheLedsInAlternationWithoutALine)
{
    spawn([] { HardFault_Handler(); }, osPriorityRealtime);
    run_ms(2100);

    EXPECT_EQ(board_fatal_count(), 1u);
    EXPECT_EQ(serial_capture_text(), "") << "a fault logs nothing";
    // Both pins start low: the handler's first step drives only the heartbeat
    // pin, then every toggle moves both.
    std::vector<Edge> heart = of(LED_HEART_Pin), status = of(LED_STATUS_Pin);
    ASSERT_GE(heart.size(), 5u);
    EXPECT_EQ(heart[0].level, 1);
    // With the lead-in edge dropped, heart runs 0, 1, 0 against status 1, 0, 1, so equal indexes
    // belong to the same toggle.
    heart.erase(heart.begin());
    // Must stop the test on a mismatch, since the loop indexes status by heart's size.
    ASSERT_EQ(heart.size(), status.size());
    for (size_t i = 0; i < heart.size(); i++) {
        EXPECT_EQ(heart[i].ms, status[i].ms) << i;
        EXPECT_NE(heart[i].level, status[i].level) << "the pins always differ, " << i;
    }
    for (size_t i = 1; i < heart.size(); i++) EXPECT_NEAR(double(heart[i].ms - heart[i - 1].ms), 500.0, 2.0);
    // Reads the pins' final outputs, independently of the recorded edges: one is 1, the other 0.
    EXPECT_EQ(board_gpio_get_output(LED_HEART_GPIO_Port, LED_HEART_Pin),
              1 - board_gpio_get_output(LED_STATUS_GPIO_Port, LED_STATUS_Pin));
}

} // namespace
