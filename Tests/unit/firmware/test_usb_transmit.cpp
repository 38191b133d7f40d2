// USB CDC transmit with two users: a caller preempted in the middle of its
// transmit (on the board an interrupt can wake a more urgent thread at any
// instruction) must not have its buffer copy land in a transfer another
// caller started meanwhile. The preemption is made where the buffer is
// copied: this binary is linked with memcpy wrapped, and the wrapper wakes
// the more urgent thread once, as the copy into the transmit buffer begins.
// (Builds that copy inline skip it; `make test` builds without.)
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board_usb.h"
#include "cmsis_os2.h"
#include "host_kernel.h"
#include "kernel_test_support.h"
#include "shell_port.h"
#include "usb_device.h"
#include "usbd_cdc.h"
#include "usbd_cdc_if.h"

extern "C" uint8_t UserTxBufferHS[APP_TX_DATA_SIZE];   // the transmit buffer of the CDC console

namespace {

osSemaphoreId_t wake_urgent;   // the preempting thread waits on it
bool armed = false;            // preempt at the next copy into the transmit buffer
int copies = 0;                // copies into the transmit buffer seen

} // namespace

extern "C" void *__real_memcpy(void *dst, const void *src, size_t n);
extern "C" void *__wrap_memcpy(void *dst, const void *src, size_t n)
{
    if (dst == UserTxBufferHS) copies++;
    if (armed && dst == UserTxBufferHS) {
        armed = false;
        osSemaphoreRelease(wake_urgent);   // the more urgent thread runs at once
    }
    return __real_memcpy(dst, src, n);
}

namespace {

using boardtest::run_ms_done;
using boardtest::spawn;

TEST(UsbTransmit, CallerPreemptedMidTransmitNeverCorruptsTheTransferInFlight)
{
    struct Case {
        std::string first;    // the preempted caller (the shell, say)
        std::string second;   // the more urgent one (a log line from the control task)
    };
    const Case cases[] = {
        {"mirewind@quorbilant: ", "E/MOTOR           [1072] disable motor 3 failed\r\n"},
        {std::string(300, 's'), "I/OS short\r\n"},
    };
    ASSERT_EQ(osKernelInitialize(), osOK);
    ShellRecvQueHandle = osMessageQueueNew(SHELL_RECV_QUE_LEN, sizeof(ShellRecvBuf_t), nullptr);
    MX_USB_DEVICE_Init();
    board_usb_host_connect();
    hostk::run_for(hostk::kNsPerMs);
    ASSERT_TRUE(board_usb_configured());
    wake_urgent = osSemaphoreNew(1, 0, nullptr);
    ASSERT_NE(wake_urgent, nullptr);
    // An optimising build copies inline, out of the wrapper's reach.
    spawn([] { EXPECT_EQ(CDC_Transmit_HS((uint8_t *)"probe", 5), USBD_OK); });
    run_ms_done(10);
    if (copies == 0) GTEST_SKIP() << "memcpy is inlined in this build: the sanitizer build (make test) runs this";
    for (const Case &c : cases) {
        board_usb_capture_start();
        uint8_t first = 0xFF, second = 0xFF;
        spawn([&] {
            osSemaphoreAcquire(wake_urgent, osWaitForever);
            second = CDC_Transmit_HS((uint8_t *)c.second.data(), uint16_t(c.second.size()));
        }, osPriorityHigh);
        spawn([&] {
            armed = true;
            first = CDC_Transmit_HS((uint8_t *)c.first.data(), uint16_t(c.first.size()));
        }, osPriorityLow);
        run_ms_done(50);
        EXPECT_FALSE(armed) << "the copy was never preempted";
        // One of the two started a transfer, and the host got exactly its text.
        ASSERT_EQ((first == USBD_OK) + (second == USBD_OK), 1) << int(first) << " " << int(second);
        EXPECT_EQ(first == USBD_OK ? second : first, USBD_BUSY);
        EXPECT_EQ(board_usb_captured(), first == USBD_OK ? c.first : c.second);
    }
}

} // namespace
