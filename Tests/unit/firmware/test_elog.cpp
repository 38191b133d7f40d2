// Logger: line assembly, filters, assertions and the interrupt path, run on
// the host kernel with the serial port's output captured.
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <string>

#include "board_serial.h"
#include "board_usb.h"
#include "cmsis_os2.h"
#include "elog.h"
#include "freertos_init.h"
#include "host_kernel.h"
#include "kernel_test_support.h"
#include "serial_capture.h"
#include "usart.h"
#include "usb_device.h"

namespace {

using boardtest::run_ms_done;
using boardtest::spawn;

constexpr int kTestIrq = 200;

// Expected text of a line with the formats of levels 1 to 5.
std::string line(char level, const std::string &tag, uint32_t tick, const std::string &msg)
{
    // Tags shorter than 15 characters are filled up to 15 and longer ones stay whole; the test
    // before the subtraction keeps the unsigned 15 - size from wrapping. "TASK" gets 11 fill
    // spaces, then the one space that follows every tag.
    std::string padded = tag;
    if (padded.size() < 15)
        padded.append(15 - padded.size(), ' ');
    return std::string(1, level) + "/" + padded + " [" + std::to_string(tick) + "] " + msg + "\r\n";
}

// Runs fn in the calling kernel thread; returns what reached the serial port.
std::string captured_from(const std::function<void()> &fn)
{
    // Clearing first limits the result to what fn itself printed. The text is read as soon as fn
    // returns, so anything sent later is missed.
    serial_capture_clear();
    fn();
    return serial_capture_text();
}

// Boots as far as the logger but leaves it switched off, so a test can also look at the silent
// state. Tests that need output call start() or elog_start() themselves.
class Elog : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure inside the helper would only leave the helper; the macro makes SetUp
        // stop as well.
        ASSERT_NO_FATAL_FAILURE(boardtest::boot_to_logger());
        serial_capture_start();
    }

    // Logger on, start line discarded.
    void start()
    {
        // Switching on prints a line of its own, which would otherwise precede the first text a
        // test checks.
        elog_start();
        serial_capture_clear();
    }
};

TEST_F(Elog, LineShapeAndTagWidth)
{
    spawn([this] {
        start();
        // osDelay counts from the current tick, so the literal 1234 expected below needs this
        // thread to be still in tick 0 here.
        osDelay(1234);
        // The documented example: "FLASH", ten fill spaces, one space.
        EXPECT_EQ(captured_from([] { elog_i("FLASH", "flash init suc"); }),
                  "I/FLASH           [1234] flash init suc\r\n");

        struct Case {
            uint8_t level;
            const char *tag;
            std::string expected_head;
        };
        const Case cases[] = {
            {ELOG_LVL_ERROR, "ABCDEFGHIJKLMNO", "E/ABCDEFGHIJKLMNO ["},     // 15: no fill
            {ELOG_LVL_WARN, "ABCDEFGHIJKLMNOP", "W/ABCDEFGHIJKLMNOP ["},   // 16: one space only
            {ELOG_LVL_INFO, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "I/ABCDEFGHIJKLMNOPQRSTUVWXYZ ["},
            {ELOG_LVL_INFO, "", "I/                ["},                     // empty: 15 + 1
        };
        for (const Case &c : cases) {
            // Waking from the delay puts the thread at the beginning of a tick, so the tick read
            // next and the one the logger prints are the same.
            osDelay(3);
            uint32_t t = osKernelGetTickCount();
            std::string out = captured_from([&] { elog_output(c.level, c.tag, __FILE__, __func__, __LINE__, "m"); });
            EXPECT_EQ(out, c.expected_head + std::to_string(t) + "] m\r\n") << "tag '" << c.tag << "'";
        }

        // "{}" is no conversion; the message's own newline is kept.
        osDelay(3);
        uint32_t t = osKernelGetTickCount();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-extra-args"
        // The surplus argument 3 is deliberate: printf formatting ignores it and leaves "{}" as it
        // is, while the compiler would warn about it.
        std::string out = captured_from([] { elog_e("MOTOR", "write_err_count: {}\n", 3); });
#pragma GCC diagnostic pop
        EXPECT_EQ(out, line('E', "MOTOR", t, "write_err_count: {}\n"));
    });
    run_ms_done(2000);
}

TEST_F(Elog, LineLengthIsBoundedTo768)
{
    spawn([this] {
        start();
        std::string pattern;
        // The running alphabet makes a shifted or wrongly cut text differ from the expected one,
        // which a single repeated letter would not.
        for (int i = 0; i < 3000; i++)
            pattern += char('a' + i % 26);

        // Length of the text before the logger's "\r\n".
        for (size_t text_len : {size_t(765), size_t(766), size_t(767), size_t(768), size_t(2000)}) {
            osDelay(20); // a fresh tick, three digits throughout
            // The prefix grows with the digits of the tick, so it is built first and the message
            // is then sized to bring prefix plus message to exactly text_len.
            const std::string prefix =
                "I/LEN" + std::string(12, ' ') + " [" + std::to_string(osKernelGetTickCount()) + "] ";
            std::string msg = pattern.substr(0, text_len - prefix.size());
            std::string out = captured_from([&] { elog_i("LEN", "%s", msg.c_str()); });
            std::string full = prefix + msg;
            // The 768 include the line end: 766 characters of text plus "\r\n". A text of 766
            // passes whole, 767 loses its last character and 2000 is cut to 766.
            std::string expected = (text_len <= 766 ? full : full.substr(0, 766)) + "\r\n";
            EXPECT_EQ(out.size(), expected.size()) << text_len;
            EXPECT_EQ(out, expected) << text_len;
        }

        // A tag longer than the whole line: the prefix alone is cut.
        std::string long_tag = pattern.substr(0, 1000);
        std::string out = captured_from([&] { elog_i(long_tag.c_str(), "never seen"); });
        // "I/" and the first 764 characters of the tag fill the 766, so neither tick nor message
        // appears, yet the line end does.
        EXPECT_EQ(out, ("I/" + long_tag).substr(0, 766) + "\r\n");
    });
    run_ms_done(2000);
}

TEST_F(Elog, LevelFilter)
{
    spawn([this] {
        start();
        // Default filter: info.
        EXPECT_EQ(captured_from([] { elog_d("LVL", "debug"); }), "");
        EXPECT_EQ(captured_from([] { elog_v("LVL", "verbose"); }), "");
        // Only the end of the line is searched for, because the tick in it is not known here.
        EXPECT_NE(captured_from([] { elog_i("LVL", "info"); }).find("info\r\n"), std::string::npos);

        elog_set_filter_lvl(ELOG_LVL_VERBOSE);
        EXPECT_NE(captured_from([] { elog_d("LVL", "debug"); }).find("D/LVL"), std::string::npos);
        EXPECT_NE(captured_from([] { elog_v("LVL", "verbose"); }).find("V/LVL"), std::string::npos);

        // The filter is an upper bound on the level: at error, warnings are dropped while error
        // and the more severe assert still pass.
        elog_set_filter_lvl(ELOG_LVL_ERROR);
        EXPECT_EQ(captured_from([] { elog_w("LVL", "warn"); }), "");
        EXPECT_NE(captured_from([] { elog_e("LVL", "error"); }).find("E/LVL"), std::string::npos);
        EXPECT_NE(captured_from([] { elog_a("LVL", "assert"); }).find("A/LVL"), std::string::npos);
    });
    run_ms_done(1000);
}

TEST_F(Elog, TagFilterIsCaseSensitiveSubstringOfAtMost30)
{
    spawn([this] {
        start();
        // True if anything at all reached the serial port for a line with this tag.
        auto prints = [](const char *tag) { return !captured_from([&] { elog_i(tag, "x"); }).empty(); };

        elog_set_filter_tag("TCP");
        EXPECT_TRUE(prints("TCP"));
        EXPECT_TRUE(prints("TCPs"));
        EXPECT_FALSE(prints("MOTOR"));
        elog_set_filter_tag("CAN");
        EXPECT_FALSE(prints("Can"));

        // Only the first 30 characters of a longer filter text are kept.
        const std::string first30 = "0123456789ABCDEFGHIJKLMNOPQRST";
        // The filter text has 40 characters. A tag equal to its first 30 must pass, which fails if
        // more were kept; a tag of 29 must not, which fails if fewer were kept. Together they fix
        // the limit at 30.
        elog_set_filter_tag((first30 + "UVWXYZ0123").c_str());
        EXPECT_TRUE(prints(first30.c_str()));
        EXPECT_FALSE(prints(first30.substr(0, 29).c_str()));

        elog_set_filter_tag("");
        EXPECT_TRUE(prints("MOTOR"));
    });
    run_ms_done(1000);
}

TEST_F(Elog, KeywordFilterSearchesTheWholeLine)
{
    spawn([this] {
        start();
        auto prints = [](const char *tag, const char *msg) {
            return !captured_from([&] { elog_i(tag, "%s", msg); }).empty();
        };

        elog_set_filter_kw("flash");
        // The match is case-sensitive, so here it is the message that matches and not the tag
        // "FLASH"; in the "myflash" case below only the tag can match.
        EXPECT_TRUE(prints("FLASH", "flash init suc"));
        EXPECT_FALSE(prints("MOTOR", "motor ok"));
        EXPECT_TRUE(prints("myflash", "in the tag only"));
        elog_set_filter_kw("");
        EXPECT_TRUE(prints("MOTOR", "motor ok"));
    });
    run_ms_done(1000);
}

TEST_F(Elog, SilentBeforeStartAndAfterStop)
{
    spawn([] {
        EXPECT_EQ(captured_from([] { elog_e("EARLY", "dropped"); }), "");

        // Read before the call, since the start line carries the tick at which it is printed.
        uint32_t t = osKernelGetTickCount();
        EXPECT_EQ(captured_from([] { elog_start(); }), line('I', "elog", t, "Logger V2.2.99 is initialize success."));

        EXPECT_EQ(captured_from([] { elog_stop(); }), "");
        EXPECT_EQ(captured_from([] { elog_e("LATE", "dropped"); }), "");
    });
    run_ms_done(1000);
    // No write found the port still sending, so the empty captures are not lines lost to a busy
    // port.
    EXPECT_EQ(board_serial_stats().tx_busy, 0u);
}

TEST_F(Elog, AssertLevelLineShape)
{
    spawn([this] {
        start();
        osDelay(42);
        // The number is just an argument handed to the logger, like the file and function names;
        // it only has to agree with the expected text.
        long at_line = __LINE__ + 1;
        std::string out = captured_from([&] { elog_output(ELOG_LVL_ASSERT, "ARM", "arm/x.c", "go", at_line, "boom %d", 7); });
        // Assert lines differ from the other levels: a space follows the tick inside the brackets,
        // the source position is added, and no space separates it from the message.
        EXPECT_EQ(out, "A/ARM             [42 ] (arm/x.c:" + std::to_string(at_line) + " go)boom 7\r\n");
    });
    run_ms_done(1000);
}

// A failed check logs its assert line and stops the calling thread for
// good; the lock stays free, so other threads keep logging.
TEST_F(Elog, FailedCheckLogsAndStopsOnlyTheCaller)
{
    struct Case {
        std::function<void()> trigger;
        std::string expected;
    };
    // Static, because the stopped threads never finish and outlive their loop pass; it also lets
    // the thread body use the table while capturing only i.
    static const Case cases[] = {
        {[] { elog_set_filter_lvl(6); }, "(level <= ELOG_LVL_VERBOSE) has assert failed at elog_set_filter_lvl:"},
        {[] { elog_output(ELOG_LVL_INFO, nullptr, "f.c", "fn", 1, "x"); },
         "(tag != ((void *)0)) has assert failed at elog_get_filter_tag_lvl:"},
        {[] { elog_output(ELOG_LVL_ASSERT, "T", nullptr, "fn", 1, "x"); }, "(src) has assert failed at elog_output:"},
    };
    static bool went_on[3];
    elog_start();
    for (int i = 0; i < 3; i++) {
        serial_capture_clear();
        spawn([i] {
            cases[i].trigger();
            went_on[i] = true;
        });
        // The second argument is the number of threads stopped by a failed check so far, this one
        // included; after the loop it is 3.
        run_ms_done(100, i + 1);
        std::string out = serial_capture_text();
        // Fatal on purpose: with fewer than 3 characters the size() - 3 below would wrap and
        // substr would throw.
        ASSERT_GE(out.size(), 3u);
        EXPECT_EQ(out.rfind("A/elog", 0), 0u) << out;
        EXPECT_NE(out.find("User/Log/elog.c:"), std::string::npos) << out;
        // The ")" in front closes the source position, so the check text must follow it directly.
        EXPECT_NE(out.find(")" + cases[i].expected), std::string::npos) << out;
        EXPECT_EQ(out.substr(out.size() - 3), ".\r\n");
        EXPECT_FALSE(went_on[i]);
    }

    serial_capture_clear();
    // A new thread has to take the lock to print, so this line appears only if none of the three
    // stopped threads kept it.
    spawn([] { elog_i("AFTER", "still logging"); });
    run_ms_done(100, 3);
    EXPECT_NE(serial_capture_text().find("still logging"), std::string::npos);
}

// Interrupt lines bypass the lock and use their own buffer.
uint32_t lock_count_in_isr = 99;
// Records the lock count after logging, where 1 means free and 0 held by a task. The initial 99 is
// no possible count and shows that the handler never ran.
void logging_isr()
{
    elog_w("CAN", "from isr");
    lock_count_in_isr = osSemaphoreGetCount(elog_lockHandle);
}

TEST_F(Elog, InterruptLineGoesToSerialOnlyWithoutTheLock)
{
    hostk::irq_register(kTestIrq, logging_isr, "test");
    MX_USB_DEVICE_Init();
    // With a host connected the USB console takes output too, so the missing interrupt line there
    // is not due to a dead port.
    board_usb_host_connect();
    board_usb_capture_start();
    elog_start();
    serial_capture_clear();
    uint32_t t_task = 0, t_isr = 0;
    spawn([&] {
        osDelay(10);
        t_task = osKernelGetTickCount();
        elog_i("TASK", "to every console");
        osDelay(10); // the USB transfer is done
        t_isr = osKernelGetTickCount();
        hostk::irq_raise(kTestIrq);
        osDelay(10);
    });
    run_ms_done(100);
    const std::string task_line = line('I', "TASK", t_task, "to every console");
    EXPECT_EQ(serial_capture_text(), task_line + line('W', "CAN", t_isr, "from isr"));
    const std::string usb = board_usb_captured();
    EXPECT_NE(usb.find(task_line), std::string::npos) << usb;
    EXPECT_EQ(usb.find("from isr"), std::string::npos) << usb;
    EXPECT_EQ(lock_count_in_isr, 1u);
}

TEST_F(Elog, InterruptDuringATaskLineLeavesTheTaskLockAlone)
{
    hostk::irq_register(kTestIrq, logging_isr, "test");
    elog_start();
    serial_capture_clear();
    // Long enough to keep the port busy for milliseconds, yet with its 23-character prefix below
    // the 766 limit, so the line is expected uncut.
    const std::string msg(700, 'x');
    uint32_t t = 0;
    spawn([&] {
        osDelay(10);
        t = osKernelGetTickCount();
        elog_i("TASK", "%s", msg.c_str());
        // The interrupt came and went while this line held the lock.
        EXPECT_EQ(osSemaphoreGetCount(elog_lockHandle), 1u);
    });
    // 700 characters keep the port busy for about 7.6 ms.
    hostk::at(hostk::now() + 12 * hostk::kNsPerMs, [] { hostk::irq_raise(kTestIrq); });
    // Taken before the kernel runs, so that the difference at the end counts only this test's
    // refused writes.
    uint64_t busy_before = board_serial_stats().tx_busy;
    run_ms_done(100);
    // 0 means the task still held the lock when the handler had logged; 1 would mean the handler
    // had released it, 99 that it had not run.
    EXPECT_EQ(lock_count_in_isr, 0u);   // the task's token was not given back
    // The interrupt line is dropped rather than mixed into the task's line.
    EXPECT_EQ(serial_capture_text(), line('I', "TASK", t, msg));
    EXPECT_EQ(board_serial_stats().tx_busy, busy_before + 1); // the isr line met a busy port
}

} // namespace
