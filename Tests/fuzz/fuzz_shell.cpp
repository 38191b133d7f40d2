// Console input path: arbitrary bytes (random text, long lines, stray escape
// sequences, control characters) typed on the serial port or the USB console
// or sent by a TCP console client, through the input queue into the shell task's line
// editor. Checks after every input that the line is intact: within its 255
// characters, printable, terminated, the cursor inside it, the escape state
// valid; and that the shell has drained its queue (no hang).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "board_serial.h"
#include "board_usb.h"
#include "cmsis_os2.h"
#include "elog.h"
#include "freertos_init.h"
#include "host_kernel.h"
#include "rtc.h"
#include "shell.h"
#include "shell_port.h"
#include "usart.h"
#include "usb_device.h"

namespace {

bool booted = false;
osSemaphoreId_t go;
std::vector<uint8_t> pending;
volatile bool fed = true;

// Stands for the TCP console server's receive thread.
void tcp_client(void *)
{
    MX_USB_DEVICE_Init();
    for (;;) {
        osSemaphoreAcquire(go, osWaitForever);
        sshServerCallBack(pending.data(), int(pending.size()));
        fed = true;
    }
}

void boot()
{
    osKernelInitialize();
    MX_USART1_UART_Init();
    MX_RTC_Init();
    elog_lockHandle = osSemaphoreNew(1, 1, nullptr);
    elog_init();
    go = osSemaphoreNew(1, 0, nullptr);
    osThreadAttr_t attr = {};
    attr.name = "TCPs8022";
    attr.stack_size = 3072;
    attr.priority = osPriorityNormal;
    osThreadNew(tcp_client, nullptr, &attr);
    StartShellTask();
    hostk::run_for(10 * hostk::kNsPerMs);
    board_usb_host_connect();
    hostk::run_for(10 * hostk::kNsPerMs);
    booted = true;
}

void fail(const char *what)
{
    std::fprintf(stderr, "fuzz_shell: %s (len %u cursor %u state %u)\n", what, unsigned(_default_sh.rcv_len),
                 unsigned(_default_sh.cursor_pos), unsigned(_default_sh.state));
    std::abort();
}

void check_line()
{
    const line_shell &sh = _default_sh;
    if (sh.cursor_pos > sh.rcv_len)
        fail("cursor beyond the line");
    if (sh.state > ESwave)
        fail("bad escape state");
    if (std::strlen(sh.line) != sh.rcv_len)
        fail("line not terminated at its length");
    for (unsigned i = 0; i < sh.rcv_len; i++)
        if (uint8_t(sh.line[i]) < 32 || uint8_t(sh.line[i]) > 126)
            fail("unprintable character in the line");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!booted)
        boot();
    if (size == 0)
        return 0;
    // Typed text must not restart the board under the fuzzer.
    std::vector<uint8_t> in(data + 1, data + size);
    for (size_t i = 0; i + 6 <= in.size(); i++)
        if (std::memcmp(&in[i], "reboot", 6) == 0)
            in[i] = 'R';

    int min_steps = 1;
    if (data[0] % 3 == 0) {
        board_serial_feed(in.data(), in.size());
        min_steps += int(in.size() * board_serial_char_ns() / (20 * hostk::kNsPerMs)) + 1;
    } else if (data[0] % 3 == 1) {
        // USB packets reach the shell one per armed reception.
        board_usb_host_send(in.data(), in.size());
        min_steps += int(in.size() / 64 / 10) + 1;
    } else {
        pending = in;
        fed = false;
        osSemaphoreRelease(go);
    }
    // Let it all arrive and be handled; a shell that stops draining is a hang.
    for (int step = 0;; step++) {
        hostk::run_for(20 * hostk::kNsPerMs);
        if (step >= min_steps && fed && osMessageQueueGetCount(ShellRecvQueHandle) == 0)
            break;
        if (step > 500)
            fail("input not drained after 10 s");
    }
    hostk::run_for(5 * hostk::kNsPerMs);
    check_line();
    return 0;
}
