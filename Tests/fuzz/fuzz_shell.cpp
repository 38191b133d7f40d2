// Console input path: arbitrary bytes (random text, long lines, stray escape
// sequences, control characters) typed on the serial port or the USB console
// or sent by a TCP console client, through the input queue into the shell task's line
// editor. Checks after every input that the line is intact: within its 255
// characters, printable, terminated, the cursor inside it, the escape state
// valid, and for TCP input exactly what the keys typed make of it; and that
// the shell has drained its queue (no hang).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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
        // The server passes an empty read only when its client goes.
        if (!pending.empty())
            sshServerCallBack(0, pending.data(), int(pending.size()));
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

// What the line must hold after a key, kept beside the shell for the
// lossless TCP path: the serial port and USB may drop chunks while the shell
// is busy (as on the board), so after their inputs the model takes the
// shell's line as it is.
struct Model {
    std::string line;
    size_t cur = 0;
    int st = ESnormal;

    void key(uint8_t c)
    {
        switch (st) {
        case ESesc:
            st = c == '[' ? ESsquare : ESnormal;
            return;
        case ESsquare:
        case ESwave:
        case ESparam: {
            // A control sequence: parameter and intermediate bytes go on,
            // a final byte ends it; the arrows' C and D move, Delete is
            // ESC [ 3 ~ alone.
            const int was = st;
            st = ESnormal;
            if (was == ESsquare && c == '3')
                st = ESwave;
            else if (was == ESwave && c == '~') {
                if (cur < line.size())
                    line.erase(cur, 1);
            } else if (c >= 0x20 && c <= 0x3f)
                st = ESparam;
            else if (c == 'C' && cur < line.size())
                cur++;
            else if (c == 'D' && cur > 0)
                cur--;
            return;
        }
        default:
            break;
        }
        if (c >= 32 && c <= 126) {
            if (line.size() < 255)
                line.insert(cur++, 1, char(c));
        } else if (c == 8 || c == 127) {
            if (cur > 0)
                line.erase(--cur, 1);
        } else if (c == 10 || c == 13) {
            line.clear();
            cur = 0;
        } else if (c == 27) {
            st = ESesc;
        }
    }

    // The server's read cut into queue items, each with a final "\r\n" made
    // one line end.
    void feed_tcp(const std::vector<uint8_t> &in)
    {
        for (size_t off = 0; off < in.size(); off += 64) {
            size_t n = std::min<size_t>(64, in.size() - off);
            if (n > 1 && in[off + n - 2] == '\r' && in[off + n - 1] == '\n') {
                for (size_t i = 0; i + 2 < n; i++)
                    key(in[off + i]);
                key('\n');
            } else {
                for (size_t i = 0; i < n; i++)
                    key(in[off + i]);
            }
        }
    }

    void take(const line_shell &sh)
    {
        line.assign(sh.line, sh.rcv_len);
        cur = sh.cursor_pos;
        st = sh.state;
    }
};

Model model;
std::string start_line;

void fail(const char *what)
{
    const line_shell &sh = shell_lines[SHELL_CON_TCP];
    std::fprintf(stderr, "fuzz_shell: %s (len %u cursor %u state %u)\n", what, unsigned(sh.rcv_len),
                 unsigned(sh.cursor_pos), unsigned(sh.state));
    std::abort();
}

void check_line()
{
    const line_shell &sh = shell_lines[SHELL_CON_TCP];
    if (sh.cursor_pos > sh.rcv_len)
        fail("cursor beyond the line");
    if (sh.state > ESparam)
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
    // 1 KiB is more than a line (255) and more than the queue holds (640),
    // which is all that length adds; longer inputs would only slow the run.
    size_t n = std::min<size_t>(size - 1, 1024);
    // Typed text must not restart the board under the fuzzer: without a
    // lower-case b no line can ever read "reboot", however it was edited.
    std::vector<uint8_t> in(data + 1, data + 1 + n);
    for (uint8_t &b : in)
        if (b == 'b')
            b = 'B';

    int min_steps = 1;
    bool lossless = false;
    if (data[0] % 3 == 0) {
        board_serial_feed(in.data(), in.size());
        min_steps += int(in.size() * board_serial_char_ns() / (5 * hostk::kNsPerMs)) + 1;
    } else if (data[0] % 3 == 1) {
        // USB packets reach the shell one per armed reception.
        board_usb_host_send(in.data(), in.size());
        min_steps += int(in.size() / 64 / 10) + 1;
    } else {
        pending = in;
        fed = false;
        lossless = true;
        osSemaphoreRelease(go);
    }
    // Let it all arrive and be handled; a shell that stops draining is a hang.
    for (int step = 0;; step++) {
        hostk::run_for(5 * hostk::kNsPerMs);
        if (step >= min_steps && fed && osMessageQueueGetCount(ShellRecvQueHandle) == 0)
            break;
        if (step > 2000)
            fail("input not drained after 10 s");
    }
    // The last item may still be in hand (a command's output, a wait of a
    // tick for the USB port): done once the console has been quiet for
    // longer than such a wait.
    for (uint64_t sent = board_serial_stats().tx_bytes;;) {
        hostk::run_for(3 * hostk::kNsPerMs);
        uint64_t now = board_serial_stats().tx_bytes;
        if (now == sent)
            break;
        sent = now;
    }
    check_line();
    if (lossless) {
        start_line = model.line;
        model.feed_tcp(in);
        if (model.line != std::string(shell_lines[SHELL_CON_TCP].line, shell_lines[SHELL_CON_TCP].rcv_len) || model.cur != shell_lines[SHELL_CON_TCP].cursor_pos ||
            model.st != shell_lines[SHELL_CON_TCP].state) {
            std::fprintf(stderr, "fuzz_shell: expected \"%s\" cursor %zu state %d\n", model.line.c_str(), model.cur,
                         model.st);
            std::fprintf(stderr, "fuzz_shell: line before \"%s\"\n", start_line.c_str());
            std::fprintf(stderr, "fuzz_shell: got \"%.*s\"\n", int(shell_lines[SHELL_CON_TCP].rcv_len), shell_lines[SHELL_CON_TCP].line);
            if (const char *dump = std::getenv("FUZZ_SHELL_DUMP")) {
                if (FILE *f = std::fopen(dump, "wb")) {
                    std::fwrite(data, 1, size, f);
                    std::fclose(f);
                }
            }
            std::fprintf(stderr, "fuzz_shell: input (%zu bytes):", in.size());
            for (uint8_t b : in)
                std::fprintf(stderr, " %02x", b);
            std::fprintf(stderr, "\n");
            fail("line differs from what was typed");
        }
    }
    model.take(shell_lines[SHELL_CON_TCP]);
    return 0;
}
