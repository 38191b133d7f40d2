// Debug serial port model: transmit timing and refusal, receive-to-idle into
// the console's slot, error re-arm, stdout through the port, and the pins.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "board_gpio.h"
#include "board_serial.h"
#include "board_stdio.h"
#include "board_uid.h"
#include "cmsis_os2.h"
#include "hal_gpio.h"
#include "host_kernel.h"
#include "kernel_test_support.h"
#include "serial_capture.h"
#include "shell_port.h"
#include "usart.h"

namespace {

using boardtest::run_ms_done;
using boardtest::spawn;

constexpr int kTestIrq = 201;

std::string pattern(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += char('A' + i % 26);
    return s;
}

// Exact line time of n characters at 921600 baud, 10 bits each.
hostk::TimeNs line_ns(uint64_t n)
{
    return n * 10 * hostk::kNsPerSec / 921600;
}

class Serial : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(osKernelInitialize(), osOK);
        MX_USART1_UART_Init();
        serial_capture_start();
    }
};

TEST_F(Serial, TransmitKeepsTheCallerForTheLineTime)
{
    EXPECT_EQ(board_serial_char_ns(), 10850u);  // about 10.85 us a character
    spawn([] {
        std::string text = pattern(1000);
        hostk::TimeNs t0 = hostk::now();
        EXPECT_EQ(HAL_UART_Transmit(&huart1, (const uint8_t *)text.data(), 1000, 1000), HAL_OK);
        EXPECT_EQ(hostk::now() - t0, line_ns(1000));
        EXPECT_EQ(serial_capture_text(), text);

        // What does not fit in the time-out is not sent: 5 ms hold 460.
        serial_capture_clear();
        t0 = hostk::now();
        EXPECT_EQ(HAL_UART_Transmit(&huart1, (const uint8_t *)text.data(), 1000, 5), HAL_TIMEOUT);
        EXPECT_EQ(hostk::now() - t0, 5 * hostk::kNsPerMs);
        EXPECT_EQ(serial_capture_text(), text.substr(0, 460));
        EXPECT_EQ(board_serial_stats().tx_timeouts, 1u);

        EXPECT_EQ(HAL_UART_Transmit(&huart1, nullptr, 3, 10), HAL_ERROR);
        EXPECT_EQ(HAL_UART_Transmit(&huart1, (const uint8_t *)"x", 0, 10), HAL_ERROR);
    });
    run_ms_done(100);
}

// A log line from an interrupt and a more urgent thread both meet the port
// busy with a slow thread's text: both are refused, nothing is mixed in.
std::vector<HAL_StatusTypeDef> isr_results;
void transmitting_isr()
{
    isr_results.push_back(HAL_UART_Transmit(&huart1, (const uint8_t *)"ISR!", 4, 200));
}

TEST_F(Serial, BusyPortRefusesInterruptAndPreemptingThread)
{
    hostk::irq_register(kTestIrq, transmitting_isr, "test");
    std::string text = pattern(500);  // about 5.4 ms on the line
    HAL_StatusTypeDef urgent_result = HAL_OK;
    hostk::TimeNs urgent_wait = 0;
    spawn([&] {
        EXPECT_EQ(HAL_UART_Transmit(&huart1, (const uint8_t *)text.data(), 500, 1000), HAL_OK);
        // Free again: the interrupt's next line goes out.
        hostk::irq_raise(kTestIrq);
    }, osPriorityLow);
    spawn([&] {
        osDelay(2);
        hostk::TimeNs t0 = hostk::now();
        urgent_result = HAL_UART_Transmit(&huart1, (const uint8_t *)"urgent", 6, 200);
        urgent_wait = hostk::now() - t0;
    }, osPriorityHigh);
    hostk::at(hostk::now() + 1 * hostk::kNsPerMs, [] { hostk::irq_raise(kTestIrq); });
    run_ms_done(50);

    EXPECT_EQ(urgent_result, HAL_BUSY);
    EXPECT_EQ(urgent_wait, 0u) << "a refused transmit returns at once";
    ASSERT_EQ(isr_results.size(), 2u);
    EXPECT_EQ(isr_results[0], HAL_BUSY);
    EXPECT_EQ(isr_results[1], HAL_OK);
    EXPECT_EQ(serial_capture_text(), text + "ISR!");
    EXPECT_EQ(board_serial_stats().tx_busy, 2u);
}

// The console's path: receive-to-idle into the serial slot, each event
// queued by the shell's callback; a consumer that re-arms at once gets a
// burst longer than the slot as 64 bytes and then the rest.
class SerialRx : public Serial {
protected:
    void SetUp() override
    {
        Serial::SetUp();
        ShellRecvQueHandle = osMessageQueueNew(SHELL_RECV_QUE_LEN, sizeof(ShellRecvBuf_t), nullptr);
        ASSERT_NE(ShellRecvQueHandle, nullptr);
        std::memset(shell_buf, 0x5A, sizeof shell_buf);
    }

    struct Item {
        uint16_t from;
        std::string text;
        hostk::TimeNs at;          // taken from the queue
        hostk::TimeNs rearmed_at;  // reception started again
    };
    std::vector<Item> items;

    // Takes queued chunks like the shell task, re-arming after rearm_delay_ms.
    void consume(uint32_t rearm_delay_ms)
    {
        spawn([this, rearm_delay_ms] {
            ASSERT_EQ(HAL_UARTEx_ReceiveToIdle_IT(&huart1, shell_buf[0].buf, SHELL_RECV_BUF_SIZE), HAL_OK);
            ShellRecvBuf_t msg;
            while (osMessageQueueGet(ShellRecvQueHandle, &msg, nullptr, 50) == osOK) {
                items.push_back(Item{msg.from, std::string((const char *)msg.buf, msg.size), hostk::now(), 0});
                if (rearm_delay_ms)
                    osDelay(rearm_delay_ms);
                HAL_UARTEx_ReceiveToIdle_IT(&huart1, shell_buf[0].buf, SHELL_RECV_BUF_SIZE);
                items.back().rearmed_at = hostk::now();
            }
        });
    }

    bool neighbours_untouched()
    {
        for (uint8_t b : shell_buf[1].buf)
            if (b != 0x5A)
                return false;
        return shell_buf[1].from == 0x5A5A && shell_buf[1].size == 0x5A5A;
    }
};

TEST_F(SerialRx, BurstLongerThanTheSlotArrivesAs64ThenTheRest)
{
    consume(0);
    hostk::run_for(hostk::kNsPerMs);
    std::string burst = pattern(100);
    hostk::TimeNs t0 = hostk::now();
    board_serial_feed(burst);
    run_ms_done(200);

    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].from, SHELL_FROM_UART);
    EXPECT_EQ(items[0].text, burst.substr(0, 64));
    EXPECT_EQ(items[0].at - t0, line_ns(64)) << "full slot ends the reception at its 64th byte";
    EXPECT_EQ(items[1].text, burst.substr(64));
    EXPECT_EQ(items[1].at - t0, line_ns(101)) << "the rest ends after one idle character time";
    EXPECT_EQ(board_serial_stats().rx_lost, 0u);
    EXPECT_TRUE(neighbours_untouched());
}

TEST_F(SerialRx, BytesWhileNotArmedAreLostNothingOverrun)
{
    consume(1);  // about 1 ms without reception after each chunk: some 90 characters
    hostk::run_for(hostk::kNsPerMs);
    std::string burst = pattern(300);
    hostk::TimeNs t0 = hostk::now();
    board_serial_feed(burst);
    run_ms_done(200);

    ASSERT_GE(items.size(), 2u);
    EXPECT_EQ(items[0].text, burst.substr(0, 64));
    // Each later chunk starts with the first byte that arrived after the
    // re-arm, one millisecond after the previous chunk was taken.
    size_t received = 0;
    for (size_t i = 0; i < items.size(); i++) {
        ASSERT_LE(items[i].text.size(), 64u);
        received += items[i].text.size();
        if (i > 0) {
            hostk::TimeNs rearm = items[i - 1].rearmed_at - t0;
            ASSERT_GT(rearm, items[i - 1].at - t0);
            size_t first = rearm * 921600 / (10 * hostk::kNsPerSec);  // bytes complete by then
            EXPECT_EQ(items[i].text, burst.substr(first, items[i].text.size())) << "chunk " << i;
        }
    }
    BoardSerialStats st = board_serial_stats();
    EXPECT_EQ(st.rx_bytes, received);
    EXPECT_EQ(st.rx_lost + st.rx_bytes, burst.size());
    EXPECT_GT(st.rx_lost, 0u);
    EXPECT_TRUE(neighbours_untouched());
}

TEST_F(SerialRx, ReceiveErrorEndsReceptionAndTheConsoleRearms)
{
    consume(0);
    hostk::run_for(hostk::kNsPerMs);
    // An overrun in the middle of "help": the two bytes before it are
    // dropped with the reception; the console's error hook starts it again
    // for the rest.
    hostk::TimeNs t0 = hostk::now();
    board_serial_feed("help");
    hostk::at(t0 + line_ns(2) + line_ns(1) / 2, [] { board_serial_inject_error(HAL_UART_ERROR_ORE); });
    run_ms_done(100);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].text, "lp");

    // An error while not receiving goes unnoticed.
    HAL_UART_AbortReceive(&huart1);
    board_serial_inject_error(HAL_UART_ERROR_FE);
    board_serial_feed("x");
    hostk::run_for(hostk::kNsPerMs);
    EXPECT_EQ(items.size(), 1u);
    EXPECT_EQ(board_serial_stats().rx_lost, 1u);
}

TEST_F(Serial, StdoutGoesThroughTheCharacterOutputLineBuffered)
{
    board_stdio_install();
    spawn([] {
        hostk::TimeNs t0 = hostk::now();
        printf("ab");
        EXPECT_EQ(serial_capture_text(), "") << "no line end yet";
        printf("c %d\n", 42);
        EXPECT_EQ(serial_capture_text(), "abc 42\n");
        EXPECT_EQ(hostk::now() - t0, 7 * line_ns(1)) << "one transmit per character";
        printf("tail");
        fflush(stdout);
        EXPECT_EQ(serial_capture_text(), "abc 42\ntail");
    });
    run_ms_done(10);
    // The test runner's own report goes to the process's standard output.
    fflush(stdout);
    stdout = board_stdio_host_stdout();
}

TEST(Pins, InputsReadPullOrDriveOutputsNotifyAndSurviveSaveRestore)
{
    GPIO_InitTypeDef in = {GPIO_PIN_15, GPIO_MODE_INPUT, GPIO_PULLUP, GPIO_SPEED_FREQ_LOW, 0};
    HAL_GPIO_Init(GPIOD, &in);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOD, GPIO_PIN_15), GPIO_PIN_SET) << "pull-up, nothing pressing";
    board_gpio_set_input(GPIOD, GPIO_PIN_15, 0);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOD, GPIO_PIN_15), GPIO_PIN_RESET);
    board_gpio_set_input(GPIOD, GPIO_PIN_15, -1);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOD, GPIO_PIN_15), GPIO_PIN_SET);

    std::vector<std::string> seen;
    int id = board_gpio_watch([&](GPIO_TypeDef *port, uint16_t pin, int level) {
        seen.push_back(std::string(1, board_gpio_port_letter(port)) + std::to_string(pin) + "=" +
                       std::to_string(level));
    });
    GPIO_InitTypeDef out = {GPIO_PIN_9 | GPIO_PIN_10, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0};
    EXPECT_FALSE(board_gpio_is_output(GPIOE, GPIO_PIN_10));
    HAL_GPIO_Init(GPIOE, &out);
    EXPECT_TRUE(board_gpio_is_output(GPIOE, GPIO_PIN_10));
    EXPECT_EQ(board_gpio_get_output(GPIOE, GPIO_PIN_9), 0) << "outputs start low";
    HAL_GPIO_WritePin(GPIOE, GPIO_PIN_10, GPIO_PIN_SET);
    HAL_GPIO_WritePin(GPIOE, GPIO_PIN_10, GPIO_PIN_SET);  // no change, no call
    HAL_GPIO_TogglePin(GPIOE, GPIO_PIN_9);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOE, GPIO_PIN_9), GPIO_PIN_SET) << "an output reads its latch";
    EXPECT_EQ(seen, (std::vector<std::string>{"E512=0", "E1024=0", "E1024=1", "E512=1"}));

    std::string saved = board_gpio_save();
    HAL_GPIO_WritePin(GPIOE, GPIO_PIN_9 | GPIO_PIN_10, GPIO_PIN_RESET);
    seen.clear();
    ASSERT_TRUE(board_gpio_restore(saved));
    EXPECT_EQ(board_gpio_get_output(GPIOE, GPIO_PIN_9), 1);
    EXPECT_EQ(board_gpio_get_output(GPIOE, GPIO_PIN_10), 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"E512=1", "E1024=1"}));
    EXPECT_FALSE(board_gpio_restore("garbage"));
    board_gpio_unwatch(id);
    seen.clear();
    HAL_GPIO_TogglePin(GPIOE, GPIO_PIN_9);
    EXPECT_TRUE(seen.empty()) << "a watcher taken off is not called again";
}

TEST(Uid, DefaultWordsAndOption)
{
    EXPECT_EQ(HAL_GetUIDw0(), kBoardUidDefault[0]);
    EXPECT_EQ(HAL_GetUIDw1(), kBoardUidDefault[1]);
    EXPECT_EQ(HAL_GetUIDw2(), kBoardUidDefault[2]);
    board_uid_set(1, 2, 3);
    EXPECT_EQ(HAL_GetUIDw0() + HAL_GetUIDw1() + HAL_GetUIDw2(), 6u);
}

} // namespace
