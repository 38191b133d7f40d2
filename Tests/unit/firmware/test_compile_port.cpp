// Board pin set-up and the small helpers of the control code: millisecond
// time across the tick wrap, sleep, status LED.
#include <gtest/gtest.h>

#include "board_gpio.h"
#include "cmsis_os2.h"
#include "compile_port.h"
#include "gpio.h"
#include "host_kernel.h"
#include "main.h"

namespace {

void run_in_thread(void (*fn)(void *))
{
    osThreadAttr_t attr = {};
    attr.name = "test";
    attr.stack_size = 2048;
    ASSERT_NE(osThreadNew(fn, nullptr, &attr), nullptr);
    hostk::run_for(100 * hostk::kNsPerMs);
}

uint64_t before_wrap, after_wrap;
uint32_t slept_ticks;

TEST(CompilePort, TimeWrapsWithTheTickAndSleepBlocksTicks)
{
    hostk::Options opt;
    opt.tick_offset = 0xFFFFFFFFu - 2u;
    hostk::configure(opt);
    ASSERT_EQ(osKernelInitialize(), osOK);
    run_in_thread([](void *) {
        before_wrap = GetCurSysTimeMs();
        uint32_t t0 = osKernelGetTickCount();
        sleep_ms(7);
        slept_ticks = osKernelGetTickCount() - t0;
        after_wrap = GetCurSysTimeMs();
    });
    EXPECT_EQ(before_wrap, 0xFFFFFFFFull - 2u);
    EXPECT_EQ(after_wrap, 4u); // no carry into the upper half
    EXPECT_EQ(slept_ticks, 7u);
}

TEST(CompilePort, PinSetUpAndStatusLed)
{
    ASSERT_EQ(osKernelInitialize(), osOK);
    MX_GPIO_Init();

    struct Out {
        GPIO_TypeDef *port;
        uint16_t pin;
    };
    for (Out o : {Out{GPIOE, GPIO_PIN_9}, Out{GPIOE, GPIO_PIN_10}, Out{GPIOE, GPIO_PIN_15}, Out{GPIOC, GPIO_PIN_0}}) {
        EXPECT_TRUE(board_gpio_is_output(o.port, o.pin));
        EXPECT_EQ(board_gpio_get_output(o.port, o.pin), 0);
    }
    // Buttons idle high through their pull-ups.
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOD, GPIO_PIN_15), GPIO_PIN_SET);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOE, GPIO_PIN_4), GPIO_PIN_SET);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOE, GPIO_PIN_3), GPIO_PIN_SET);
    EXPECT_FALSE(board_gpio_is_output(GPIOD, GPIO_PIN_15));

    // The status LED is lit while its pin is low.
    const struct {
        uint8_t status;
        int pin_level;
    } cases[] = {{0, 1}, {1, 0}, {0, 1}, {2, 0}, {255, 0}};
    for (const auto &c : cases) {
        SetStatusLed(c.status);
        EXPECT_EQ(board_gpio_get_output(GPIOE, GPIO_PIN_10), c.pin_level) << int(c.status);
    }
    ToggleStatusLed();
    EXPECT_EQ(board_gpio_get_output(GPIOE, GPIO_PIN_10), 1);
    ToggleStatusLed();
    EXPECT_EQ(board_gpio_get_output(GPIOE, GPIO_PIN_10), 0);
}

} // namespace
