// The console: typed bytes through the serial port (and the USB and TCP
// producers) into each console's own line editor, and the commands' replies, with the
// serial output captured.
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <string>

#include "board_serial.h"
#include "board_usb.h"
#include "cmsis_os2.h"
#include "elog.h"
#include "freertos_init.h"
#include "hal_uart.h"
#include "host_kernel.h"
#include "kernel_test_support.h"
#include "rtc.h"
#include "rtc_model.h"
#include "serial_capture.h"
#include "shell.h"
#include "shell_port.h"
#include "usart.h"
#include "usb_device.h"

namespace {

const std::string Z(1, '\0'); // every shell message ends with a zero byte
const std::string kPrompt = "mirewind@quorbilant: " + Z;
const std::string kDashes = "--------------------------------------------\r\n";

using boardtest::run_ms;
using boardtest::spawn;

size_t count(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        n++;
    return n;
}

std::string usb_packet;
void usb_irq()
{
    CDC_Receive_HS_Callback(reinterpret_cast<uint8_t *>(usb_packet.data()), uint32_t(usb_packet.size()));
}

class Shell : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(boardtest::boot_to_logger());
        MX_RTC_Init();
        elog_start();
        serial_capture_start();
        StartShellTask();
        run_ms(5);
        // The prompt first; the console server may log its start after it.
        ASSERT_EQ(serial_capture_text().substr(0, kPrompt.size()), kPrompt);
    }

    // Bytes arriving on the serial line as one burst (one received chunk of
    // up to 64 bytes); returns what the shell printed meanwhile.
    std::string type(const std::string &s, uint64_t ms = 30)
    {
        serial_capture_clear();
        board_serial_feed(s);
        run_ms(ms);
        return serial_capture_text();
    }

    std::string line() const { return std::string(shell_lines[SHELL_CON_UART].line, shell_lines[SHELL_CON_UART].rcv_len); }
};

TEST_F(Shell, InsertInTheMiddleOpensABlankBeforeTheEcho)
{
    EXPECT_EQ(type("ab"), "ab");
    EXPECT_EQ(type("\033[D"), "\033[D" + Z);
    EXPECT_EQ(type("x"), "\033[1@" + Z + "x");
    EXPECT_EQ(line(), "axb");
    EXPECT_EQ(shell_lines[SHELL_CON_UART].cursor_pos, 2);
    EXPECT_EQ(type("\033[C\033[Cy"), "\033[C" + Z + "y"); // Right stops at the end
    EXPECT_EQ(line(), "axby");
}

TEST_F(Shell, BackspaceAndDeleteDoNothingAtTheEdges)
{
    EXPECT_EQ(type("\x7f\b\033[3~"), ""); // empty line: nothing to erase
    type("ab");
    EXPECT_EQ(type("\033[3~"), "");       // Delete at the end
    EXPECT_EQ(type("\x7f"), "\033[D\033[P" + Z);
    EXPECT_EQ(line(), "a");
    type("\033[D");                       // cursor at the start
    EXPECT_EQ(type("\b"), "");            // Backspace at the start
    EXPECT_EQ(type("\033[3~"), "\033[P" + Z);
    EXPECT_EQ(line(), "");
    EXPECT_EQ(shell_lines[SHELL_CON_UART].cursor_pos, 0);
}

// Sequences with parameters (a terminal's Ctrl-Left and Ctrl-Right, F5,
// Page Up, a cursor report) are consumed whole, split or not: nothing of
// them enters the line; an arrow with modifiers still moves the cursor.
TEST_F(Shell, SequencesWithParametersAreConsumedWhole)
{
    type("abc");
    EXPECT_EQ(type("\033[1;5D"), "\033[D" + Z);
    EXPECT_EQ(type("\033[1;"), "");
    EXPECT_EQ(type("5C"), "\033[C" + Z);
    for (const char *seq : {"\033[15~", "\033[5~", "\033[24;80R", "\033[?25h", "\033[3;2~", "\033[1;5A"})
        EXPECT_EQ(type(seq), "") << seq + 1;
    EXPECT_EQ(line(), "abc");
    EXPECT_EQ(shell_lines[SHELL_CON_UART].state, ESnormal);
    EXPECT_EQ(type("d"), "d");
    EXPECT_EQ(line(), "abcd");
}

TEST_F(Shell, DeleteSequenceSplitAcrossChunksDeletesUnderTheCursor)
{
    type("abc\033[D\033[D");
    EXPECT_EQ(type("\033"), "");
    EXPECT_EQ(type("["), "");
    EXPECT_EQ(type("3"), "");
    EXPECT_EQ(type("~"), "\033[P" + Z);
    EXPECT_EQ(line(), "ac");
    // A character that breaks a sequence is swallowed, not inserted.
    EXPECT_EQ(type("\033[x\033y"), "");
    EXPECT_EQ(line(), "ac");
}

TEST_F(Shell, HelpWithCrLfInOneChunkRunsOnce)
{
    std::string out = type("help\r\n");
    EXPECT_EQ(count(out, kDashes), 1u);
    EXPECT_EQ(count(out, kPrompt), 1u);
    EXPECT_EQ(out.substr(0, 6 + Z.size()), "help\r\n" + Z);
    for (const char *name : {"help\t", "clear\t", "reboot\t", "info\t", "log\t", "param\t", "ts\t", "robot\t"})
        EXPECT_EQ(count(out, std::string(Z) + name), 1u) << name;
    EXPECT_EQ(count(out, "\r\n\n" + Z), 8u); // each entry then an empty line

    // "\r" and "\n" in separate chunks: the command, then an empty line.
    out = type("help\r");
    EXPECT_EQ(count(out, kDashes), 1u);
    out = type("\n");
    EXPECT_EQ(out, "\r\n" + Z + kPrompt);
}

TEST_F(Shell, NineWordsDropTheNinthUnlessASpaceFollows)
{
    std::string out = type("param 2 3 4 5 6 7 8 9\r");
    EXPECT_NE(out.find("input arg num:8 \r\n" + Z), std::string::npos) << out;
    EXPECT_NE(out.find("err cmd input!\r\n" + Z), std::string::npos);

    out = type("param 2 3 4 5 6 7 8 9 \r");
    EXPECT_NE(out.find("\r\nInput parameter count > 8!\r\n" + Z), std::string::npos) << out;
    EXPECT_EQ(out.find("input arg num"), std::string::npos);
}

TEST_F(Shell, SplitCmdline)
{
    const struct {
        const char *line;
        int ret;
        int argc;
        const char *first;
        const char *last;
    } cases[] = {
        {"a b c d e f g h i", 0, 8, "a", "h"},
        {"a b c d e f g h i ", -1, 0, nullptr, nullptr},
        {"a b c d e f g h ", 0, 8, "a", "h"},
        {"   ts   12  ", 0, 2, "ts", "12"},
        {"", 0, 0, nullptr, nullptr},
        {"     ", 0, 0, nullptr, nullptr},
        {"log\ttag x", 0, 2, "log\ttag", "x"}, // only spaces separate
    };
    for (const auto &c : cases) {
        char buf[64];
        snprintf(buf, sizeof buf, "%s", c.line);
        char *argv[8] = {};
        uint8_t argc = 0xEE;
        EXPECT_EQ(split_cmdline(buf, &argc, argv, 8), c.ret) << c.line;
        if (c.ret != 0)
            continue;
        EXPECT_EQ(argc, c.argc) << c.line;
        if (c.argc > 0) {
            EXPECT_STREQ(argv[0], c.first);
            EXPECT_STREQ(argv[c.argc - 1], c.last);
        }
    }
}

TEST_F(Shell, LineOfSpacesAndUnknownCommands)
{
    EXPECT_EQ(type("   \r"), "   \r\n" + Z + kPrompt);
    EXPECT_EQ(type("\r"), "\r\n" + Z + kPrompt);
    EXPECT_EQ(type("Help x\r"), "Help x\r\ncan't find cmd Help.\r\n" + Z + kPrompt);
}

TEST_F(Shell, TabListsTheCommandsOnlyOnAnEmptyLine)
{
    std::string out = type("\t");
    EXPECT_EQ(out.substr(0, 2 + Z.size() + kDashes.size()), "\r\n" + Z + kDashes);
    EXPECT_EQ(count(out, "\r\n\n" + Z), 8u);
    EXPECT_EQ(out.substr(out.size() - kPrompt.size()), kPrompt);
    type("he");
    EXPECT_EQ(type("\t"), "");
    EXPECT_EQ(line(), "he");
}

TEST_F(Shell, A256thCharacterIsIgnoredAndTheLineStaysIntact)
{
    std::string typed;
    for (int i = 0; i < 300; i++)
        typed += char('a' + i % 26);
    std::string echoed;
    for (size_t off = 0; off < typed.size(); off += 50)
        echoed += type(typed.substr(off, 50));
    EXPECT_EQ(shell_lines[SHELL_CON_UART].rcv_len, 255);
    EXPECT_EQ(line(), typed.substr(0, 255));
    EXPECT_EQ(echoed, typed.substr(0, 255));
    // Editing still works at the limit: make room, insert in the middle.
    type("\033[D\x7f");
    EXPECT_EQ(type("!"), "\033[1@" + Z + "!");
    EXPECT_EQ(line(), typed.substr(0, 253) + "!" + typed.substr(254, 1));
    std::string out = type("\r");
    EXPECT_NE(out.find("can't find cmd " + line()), std::string::npos);
}

TEST_F(Shell, TsSetsAndReadsTheTime)
{
    hostrtc::set_calendar_seconds(1735689599);
    std::string out = type("ts 1700000000000\r");
    EXPECT_NE(out.find("\r\n" + Z + "set ts suc  1700000000000 2023-11-14 22:13:20\r\n" + Z + kPrompt),
              std::string::npos)
        << out;
    out = type("ts\r");
    EXPECT_NE(out.find("\r\n" + Z + "ts 17000000000"), std::string::npos) << out;
    EXPECT_NE(out.find(" 2023-11-14 22:13:20\r\n" + Z), std::string::npos) << out;
    EXPECT_NE(type("ts 12a\r").find("set ts failed\r\n" + Z), std::string::npos);
    EXPECT_NE(type("ts 18446744073709551616\r").find("set ts failed\r\n" + Z), std::string::npos);
    // Nothing the calendar cannot hold is taken, a minus sign included
    // (the conversion would read -1 as 2^64 - 1); the clock stays.
    for (const char *word : {"-1", "-1700000000000", "1", "1700000000", "18446744073709551615", "4102444800000"}) {
        out = type(std::string("ts ") + word + "\r");
        EXPECT_NE(out.find("set ts failed\r\n" + Z), std::string::npos) << word << out;
        EXPECT_NE(out.find(std::string("] time ") + word + " refused: "), std::string::npos) << word << out;
    }
    out = type("ts\r");
    EXPECT_NE(out.find(" 2023-11-14 22:13:"), std::string::npos) << out;
    EXPECT_NE(type("ts 1 2\r").find("unknown input\r\n" + Z), std::string::npos);
}

TEST_F(Shell, LogLevelAndTag)
{
    EXPECT_EQ(type("log\r"), "log\r\n" + Z + kPrompt);
    EXPECT_EQ(type("log lv\r"), "log lv\r\n" + Z + kPrompt);
    EXPECT_NE(type("log lv 6\r").find("err cmd input!\r\n" + Z), std::string::npos);
    EXPECT_NE(type("log lv 262\r").find("err cmd input!\r\n" + Z), std::string::npos);
    EXPECT_NE(type("log lv 260\r").find("err cmd input!\r\n" + Z), std::string::npos); // not its low byte, 4
    EXPECT_NE(type("log lv -1\r").find("err cmd input!\r\n" + Z), std::string::npos);
    EXPECT_NE(type("log lv x\r").find("err cmd input!\r\n" + Z), std::string::npos);
    EXPECT_NE(type("log foo bar\r").find("get param failed\r\n" + Z), std::string::npos);

    // Debug lines appear only once the level is raised.
    auto debug_line = [] {
        spawn([] { elog_d("T", "dbg"); }, osPriorityNormal);
        serial_capture_clear();
        run_ms(5);
        return serial_capture_text().find("dbg") != std::string::npos;
    };
    EXPECT_FALSE(debug_line());
    EXPECT_NE(type("log lv 4\r").find("set log lv: 4\r\n" + Z), std::string::npos);
    EXPECT_TRUE(debug_line());
    type("log lv 3\r");
    EXPECT_FALSE(debug_line());

    EXPECT_NE(type("log tag TS\r").find("set log tag: TS\r\n" + Z), std::string::npos);
}

TEST_F(Shell, ArmCommandsAnswerForAnArmThatHasNotStarted)
{
    EXPECT_NE(type("param\r").find("input arg num:1 \r\n" + Z + "get param failed\r\n" + Z), std::string::npos);
    EXPECT_NE(type("param get\r").find("RobotParamGet\r\n" + Z + "get param failed\r\n" + Z), std::string::npos);
    EXPECT_NE(type("param set {\"a\":1}\r").find("RobotParamSet\r\n" + Z + "input param:\r\n{\"a\":1}" + Z),
              std::string::npos);
    for (const char *l : {"robot uuid\r", "robot enable 1\r", "robot\r"}) {
        std::string out = type(l);
        EXPECT_NE(out.find("Arm not ready\r\n" + Z), std::string::npos) << l;
        EXPECT_EQ(out.find("UUID"), std::string::npos);
    }
}

TEST_F(Shell, InfoReportsIdentityHeapTasksTimeAndVersion)
{
    std::string out = type("info\r", 50);
    EXPECT_NE(out.find("UUID:2510"), std::string::npos) << out;
    EXPECT_NE(out.find("DAEF\r\n" + Z), std::string::npos);
    EXPECT_NE(out.find("FreeHeapSize: "), std::string::npos);
    EXPECT_NE(out.find("Task\tState\tpri\tstack\tid\r\n"), std::string::npos);
    EXPECT_NE(out.find("ShellTask"), std::string::npos);
    EXPECT_NE(out.find("started: 0\r\n" + Z), std::string::npos);
    EXPECT_NE(out.find("fw_ver: quorbilant_"), std::string::npos);
}

TEST_F(Shell, SerialReceptionRestartsAfterAReceiveError)
{
    // An overrun while a received byte waits for the idle line: reception
    // ends with the error and the byte is lost.
    board_serial_feed("x");
    hostk::run_for(15 * hostk::kNsPerUs);
    board_serial_inject_error(HAL_UART_ERROR_ORE);
    run_ms(5);
    std::string out = type("help\r");
    EXPECT_EQ(count(out, kDashes), 1u) << out;
}

// A serial chunk that finds the shell's queue full (the shell kept from
// running by a busier thread, other consoles' input waiting) is dropped, and
// the port listens on: the next line typed runs. Twice, so the second drop
// follows a re-arm made by the first.
TEST_F(Shell, SerialChunkDroppedOnAFullQueueLeavesTheConsoleListening)
{
    ShellRecvBuf_t other = {};
    other.from = SHELL_FROM_TCP;   // an empty chunk: it types nothing
    for (int round = 0; round < 2; round++) {
        spawn(
            [&] {
                for (int i = 0; i < SHELL_RECV_QUE_LEN; i++)
                    ASSERT_EQ(osMessageQueuePut(ShellRecvQueHandle, &other, 0, 0), osOK);
                port_busy_wait_us(20000);
            },
            osPriorityNormal);
        std::string out = type("lost\r");
        EXPECT_EQ(out.find("lost"), std::string::npos) << out;
        EXPECT_EQ(osMessageQueueGetCount(ShellRecvQueHandle), 0u);
        out = type("help\r");
        EXPECT_EQ(count(out, kDashes), 1u) << "round " << round << ": " << out;
    }
}

// USB input edits the USB console's own line; the serial console neither
// sees its echo nor has its line touched.
TEST_F(Shell, UsbInputGoesToTheUsbConsolesOwnLine)
{
    constexpr int kIrq = 201;
    hostk::irq_register(kIrq, usb_irq, "usb-test");
    type("ab");
    usb_packet = "hel";
    serial_capture_clear();
    hostk::irq_raise(kIrq);
    run_ms(30);
    EXPECT_EQ(serial_capture_text(), "");
    EXPECT_EQ(std::string(shell_lines[SHELL_CON_USB].line, shell_lines[SHELL_CON_USB].rcv_len), "hel");
    EXPECT_EQ(line(), "ab");
}

// What is typed on the USB console is answered there alone (short echoes
// right after longer texts arrive whole); a log line reaches both.
TEST_F(Shell, UsbConsoleGetsTheAnswersToWhatItTyped)
{
    spawn([] { MX_USB_DEVICE_Init(); }, osPriorityNormal);
    run_ms(5);
    board_usb_host_connect();
    run_ms(5);
    ASSERT_TRUE(board_usb_configured());
    board_usb_capture_start();
    serial_capture_clear();
    board_usb_host_send("help\r\nab\033[Dx\t\r");
    run_ms(100);
    const std::string usb = board_usb_captured();
    EXPECT_EQ(count(usb, kDashes), 1u) << usb;
    EXPECT_NE(usb.find("ab\033[D" + Z + "\033[1@" + Z + "x"), std::string::npos) << usb;
    EXPECT_EQ(count(serial_capture_text(), kDashes), 0u);
    EXPECT_EQ(serial_capture_text().find("axb"), std::string::npos);
    spawn([] { elog_w("TEST", "to every console"); }, osPriorityNormal);
    run_ms(30);
    EXPECT_NE(board_usb_captured().find("to every console"), std::string::npos);
    EXPECT_NE(serial_capture_text().find("to every console"), std::string::npos);
}

// Twenty slow TCP console clients (ten on each of the two client slots)
// type a byte at a time while the serial console types a command a byte at
// a time: every byte enters its own console's line, none the serial one's.
TEST_F(Shell, ConsolesTypingInterleavedKeepTheirOwnLines)
{
    constexpr int kClients = 20, kBytes = 5;
    serial_capture_clear();
    for (int i = 0; i < kClients; i++) {
        spawn(
            [i] {
                uint8_t b = uint8_t(i % 2 == 0 ? 'x' : 'y');
                for (int k = 0; k < kBytes; k++) {
                    ASSERT_TRUE(sshServerCallBack(i % 2, &b, 1));
                    osDelay(1 + i % 3);
                }
            },
            osPriorityNormal);
    }
    for (char c : std::string("help")) {
        board_serial_feed(std::string(1, c));
        run_ms(2);
    }
    EXPECT_EQ(line(), "help");
    board_serial_feed("\r");
    run_ms(100);
    const std::string out = serial_capture_text();
    EXPECT_EQ(out.substr(0, 6), "help\r\n") << out;
    EXPECT_EQ(count(out, kDashes), 1u) << out;
    EXPECT_EQ(out.find("can't find"), std::string::npos) << out;
    EXPECT_EQ(line(), "");
    const line_shell &a = shell_lines[SHELL_CON_TCP], &b = shell_lines[SHELL_CON_TCP + 1];
    EXPECT_EQ(std::string(a.line, a.rcv_len), std::string(kClients / 2 * kBytes, 'x'));
    EXPECT_EQ(std::string(b.line, b.rcv_len), std::string(kClients / 2 * kBytes, 'y'));

    // A client that goes leaves an empty line for the next one.
    spawn([] { EXPECT_FALSE(sshServerCallBack(1, nullptr, 0)); }, osPriorityNormal);
    run_ms(5);
    EXPECT_EQ(b.rcv_len, 0u);
    EXPECT_EQ(a.rcv_len, kClients / 2 * kBytes);
}

TEST_F(Shell, LongTcpChunksArriveWholeAndInOrder)
{
    // A read of 1008 bytes holds 84 command lines: more pieces than the
    // queue has room for, so the server thread waits for the shell. Their
    // replies go to the TCP console; each also logs, to every console.
    std::string chunk;
    for (int i = 10; i < 94; i++)
        chunk += "ts 10000" + std::to_string(i) + "\r\n";
    std::string text = chunk;
    bool ok = false;
    serial_capture_clear();
    spawn([&] { ok = sshServerCallBack(0, reinterpret_cast<uint8_t *>(text.data()), int(text.size())); },
          osPriorityNormal);
    run_ms(2000);
    EXPECT_TRUE(ok);
    const std::string out = serial_capture_text();
    EXPECT_EQ(count(out, " refused: before 2000"), 84u) << out;
    size_t at = 0;
    for (int i = 10; i < 94 && at != std::string::npos; i++)
        at = out.find("time 10000" + std::to_string(i) + " refused", at);
    EXPECT_NE(at, std::string::npos) << "in order";
    EXPECT_EQ(count(out, "set ts failed"), 0u) << "a reply to the TCP console";

    // One line longer than a queue item, edited whole.
    std::string one(200, 'q');
    spawn([&] { sshServerCallBack(0, reinterpret_cast<uint8_t *>(one.data()), int(one.size())); }, osPriorityNormal);
    run_ms(100);
    EXPECT_EQ(std::string(shell_lines[SHELL_CON_TCP].line, shell_lines[SHELL_CON_TCP].rcv_len), one);

    bool refused = true;
    spawn([&] { refused = !sshServerCallBack(0, reinterpret_cast<uint8_t *>(one.data()), 0); }, osPriorityNormal);
    run_ms(5);
    EXPECT_TRUE(refused);
}

} // namespace
