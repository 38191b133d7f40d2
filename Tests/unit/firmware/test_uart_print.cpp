// The direct serial prints that bypass the logger.
#include <gtest/gtest.h>

#include <string>

#include "board_serial.h"
#include "cmsis_os2.h"
#include "host_kernel.h"
#include "serial_capture.h"
#include "usart.h"

namespace {

std::string long_text(300, '#');
// Globals, because a lambda used as a plain thread function cannot capture. -1 differs from both
// expected results, so a thread that never ran would fail the test.
int printf_result = -1, putchar_result = -1;

TEST(UartPrint, FormatsCutsAtTheBufferAndSendsBytes)
{
    ASSERT_EQ(osKernelInitialize(), osOK);
    MX_USART1_UART_Init();
    serial_capture_start();
    osThreadAttr_t attr = {};
    attr.name = "test";
    attr.stack_size = 2048;
    ASSERT_NE(osThreadNew(
                  [](void *) {
                      uart_printf("MX_FREERTOS_Init\r\n");
                      uart_printf("%s %d|", "ok", 42);
                      // Longer than the 256-byte buffer: cut to 255 characters.
                      printf_result = uart_printf("%s", long_text.c_str());
                      putchar_result = __io_putchar('Z');
                  },
                  nullptr, &attr),
              nullptr);
    // The new thread does its printing while the host kernel runs here, so the results are read
    // only afterwards.
    hostk::run_for(100 * hostk::kNsPerMs);

    // A cut text still returns 0, so the caller cannot learn of the cut from the result.
    EXPECT_EQ(printf_result, 0);
    EXPECT_EQ(putchar_result, 'Z');
    EXPECT_EQ(serial_capture_text(), "MX_FREERTOS_Init\r\nok 42|" + std::string(255, '#') + "Z");
    EXPECT_EQ(board_serial_stats().tx_timeouts, 0u);
}

} // namespace
