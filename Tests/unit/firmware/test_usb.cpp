// USB CDC console: descriptors and serial number, configuration by the host,
// IN transfers one at a time, OUT packets to the console's queue, class
// requests, unplugging, and the pty host end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "board_uid.h"
#include "board_usb.h"
#include "cmsis_os2.h"
#include "host_kernel.h"
#include "kernel_test_support.h"
#include "shell_port.h"
#include "usb_device.h"
#include "usbd_cdc.h"
#include "usbd_cdc_if.h"
#include "usbd_desc.h"
#include "usb_host_pty.h"

namespace {

using boardtest::run_ms_done;
using boardtest::spawn;

std::vector<uint8_t> bytes(const uint8_t *p, uint16_t n)
{
    return std::vector<uint8_t>(p, p + n);
}

// Builds the expected USB string descriptor: total length, type 3, then each character as two
// bytes, low byte first. "CDC Config" has 10 characters and gives 22 bytes. Padding with a zero
// high byte is right for ASCII text only.
std::vector<uint8_t> string_desc(const std::string &text)
{
    std::vector<uint8_t> d{uint8_t(2 + 2 * text.size()), 3};
    for (char c : text) {
        d.push_back(uint8_t(c));
        d.push_back(0);
    }
    return d;
}

// Reads the serial descriptor back as text. Its length is 2 + 12 * 2 = 26, and a character that is
// still zero is shown as a dot, so an unset serial can be compared as well.
std::string serial_text()
{
    uint16_t len = 0;
    uint8_t *d = USBD_HS_SerialStrDescriptor(USBD_SPEED_FULL, &len);
    EXPECT_EQ(len, 26u);
    EXPECT_EQ(d[0], 26u);
    EXPECT_EQ(d[1], 3u);
    std::string s;
    for (int i = 0; i < 12; i++) {
        EXPECT_EQ(d[3 + 2 * i], 0u) << "high byte of character " << i;
        s += d[2 + 2 * i] ? char(d[2 + 2 * i]) : '.';
    }
    return s;
}

TEST(UsbDescriptors, DeviceLanguageAndStrings)
{
    uint16_t len = 0;
    const std::vector<uint8_t> device = {18, 1, 0x00, 0x02, 2, 2, 0, 64, 0x83, 0x04, 0x40, 0x57,
                                         0x00, 0x02, 1, 2, 3, 1};
    uint8_t *d = HS_Desc.GetDeviceDescriptor(USBD_SPEED_FULL, &len);
    EXPECT_EQ(bytes(d, len), device);
    d = HS_Desc.GetLangIDStrDescriptor(USBD_SPEED_FULL, &len);
    EXPECT_EQ(bytes(d, len), (std::vector<uint8_t>{4, 3, 0x09, 0x04}));

    struct Case {
        uint8_t *(*get)(USBD_SpeedTypeDef, uint16_t *);
        const char *text;
    };
    const Case cases[] = {
        {HS_Desc.GetManufacturerStrDescriptor, "Mirewind"},
        {HS_Desc.GetProductStrDescriptor, "Quorbilant"},
        {HS_Desc.GetConfigurationStrDescriptor, "CDC Config"},
        {HS_Desc.GetInterfaceStrDescriptor, "CDC Interface"},
    };
    for (const Case &c : cases) {
        d = c.get(USBD_SPEED_FULL, &len);
        EXPECT_EQ(bytes(d, len), string_desc(c.text)) << c.text;
    }
    // Compared by address and not called: a call with a non-zero identifier sum would fill in the
    // serial, and the next test expects it to be still empty when both run in one process.
    EXPECT_EQ(HS_Desc.GetSerialStrDescriptor, USBD_HS_SerialStrDescriptor);

    d = USBD_CDC.GetFSConfigDescriptor(&len);
    ASSERT_EQ(len, 67u);
    // The total length is stored low byte first and must agree with the length the getter reports.
    EXPECT_EQ(d[2] | d[3] << 8, 67);
    EXPECT_EQ(d[4], 2u) << "two interfaces";
}

TEST(UsbDescriptors, SerialNumberFromTheIdentifier)
{
    // Before any non-zero sum the twelve characters stay zero.
    board_uid_set(0x80000000u, 0x12345678u, 0x80000000u);
    // The first and third words add up to 2^32, which wraps to zero. This has to come before the
    // table below, because a serial once built is not cleared again.
    EXPECT_EQ(serial_text(), "............");

    struct Case {
        uint32_t w0, w1, w2;
        const char *serial;
    };
    // The serial is the 32-bit sum w0 + w2 as eight hex digits, then the upper half of w1 as four:
    // 0x12345678 + 1 gives 12345679, and 0xABCD0000 gives ABCD.
    const Case cases[] = {
        {kBoardUidDefault[0], kBoardUidDefault[1], kBoardUidDefault[2], "387038753133"},
        {0x12345678u, 0xABCD0000u, 0x00000001u, "12345679ABCD"},
        {0xFFFFFFFFu, 0x0000FFFFu, 0x00000002u, "000000010000"},  // the sum wraps
        {0x00000000u, 0xFEDCBA98u, 0x0000BEEFu, "0000BEEFFEDC"},
    };
    for (const Case &c : cases) {
        board_uid_set(c.w0, c.w1, c.w2);
        EXPECT_EQ(serial_text(), c.serial) << std::hex << c.w0 << " " << c.w1 << " " << c.w2;
    }
    // A zero sum leaves the last serial as it was.
    board_uid_set(0x00000001u, 0x11112222u, 0xFFFFFFFFu);
    // 1 + 0xFFFFFFFF wraps to zero, so nothing is rewritten. Not even the 1111 from the new middle
    // word appears.
    EXPECT_EQ(serial_text(), "0000BEEFFEDC");
}

// A started device with the console's queue, plugged into a test host.
class Usb : public ::testing::Test {
protected:
    // The queue is created before the device starts, since received packets are posted to it. The
    // host is left unplugged, so a test can look at the state before configuration.
    void SetUp() override
    {
        ASSERT_EQ(osKernelInitialize(), osOK);
        ShellRecvQueHandle = osMessageQueueNew(SHELL_RECV_QUE_LEN, sizeof(ShellRecvBuf_t), nullptr);
        ASSERT_NE(ShellRecvQueHandle, nullptr);
        MX_USB_DEVICE_Init();
        board_usb_capture_start();
    }

    // Connecting only starts the configuration; the millisecond of board time lets it finish.
    void plug()
    {
        board_usb_host_connect();
        hostk::run_for(hostk::kNsPerMs);
        ASSERT_TRUE(board_usb_configured());
    }

    // Empties the console's queue without waiting, one string per message, so the tests see where
    // the packets were split. Messages are consumed: a second call returns only what has come in
    // since.
    std::vector<std::string> chunks()
    {
        std::vector<std::string> out;
        ShellRecvBuf_t msg;
        while (osMessageQueueGet(ShellRecvQueHandle, &msg, nullptr, 0) == osOK) {
            EXPECT_EQ(msg.from, SHELL_FROM_USB);
            out.emplace_back((const char *)msg.buf, msg.size);
        }
        return out;
    }
};

TEST_F(Usb, NothingIsSentBeforeTheHostConfigures)
{
    EXPECT_FALSE(board_usb_configured());
    EXPECT_EQ(hUsbDeviceHS.pClassData, nullptr);
    // There is no class data before configuration, so the transmit has to report failure itself.
    // The host's bytes below are dropped and not kept for later.
    spawn([] { EXPECT_EQ(CDC_Transmit_HS((uint8_t *)"lost", 4), USBD_FAIL); });
    board_usb_host_send("ignored");
    run_ms_done(10);
    EXPECT_EQ(board_usb_captured(), "");
    EXPECT_TRUE(chunks().empty());
}

TEST_F(Usb, SecondQuickTransmitIsBusyAndCallerMayReuseItsBuffer)
{
    plug();
    std::vector<uint8_t> r;
    hostk::TimeNs started = 0, ended = 0;
    spawn([&] {
        char buf[16];
        std::strcpy(buf, "first");
        started = hostk::now();
        // The data must be copied during this call, because the buffer is overwritten while the
        // transfer is still running. The capture shows "first" and not the X's.
        r.push_back(CDC_Transmit_HS((uint8_t *)buf, 5));
        std::strcpy(buf, "XXXXX");  // reused at once, as the shell's stack buffer is
        // Refused while the first transfer runs, and not queued: the text never reaches the host,
        // which is why two transfers are counted below and not three.
        r.push_back(CDC_Transmit_HS((uint8_t *)"second", 6));
        USBD_CDC_HandleTypeDef *hcdc = (USBD_CDC_HandleTypeDef *)hUsbDeviceHS.pClassData;
        // TxState returns to zero when the IN transfer is complete. The delay gives up the thread
        // so that board time can move on to that point.
        while (hcdc->TxState != 0)
            osDelay(1);
        ended = hostk::now();
        r.push_back(CDC_Transmit_HS((uint8_t *)"third", 5));
    });
    run_ms_done(20);
    EXPECT_EQ(r, (std::vector<uint8_t>{USBD_OK, USBD_BUSY, USBD_OK}));
    EXPECT_EQ(board_usb_captured(), "firstthird");
    EXPECT_EQ(board_usb_in_transfers(), 2u);
    // The wait must have lasted at least as long as five bytes take on the bus, so the busy state
    // follows the transfer and not just the call.
    EXPECT_GE(ended - started, board_usb_transfer_ns(5));
}

TEST_F(Usb, LongTextIsCutAtTheCopyBuffer)
{
    plug();
    std::string text(3000, 'a');
    // A running alphabet instead of one repeated letter, so that shifted or repeated data would
    // show in the comparison.
    for (size_t i = 0; i < text.size(); i++)
        text[i] = char('a' + i % 26);
    // The call returns USBD_OK although only the first APP_TX_DATA_SIZE bytes are sent; the rest
    // is dropped without a sign to the caller.
    spawn([&] { EXPECT_EQ(CDC_Transmit_HS((uint8_t *)text.data(), (uint16_t)text.size()), USBD_OK); });
    run_ms_done(20);
    EXPECT_EQ(board_usb_captured(), text.substr(0, APP_TX_DATA_SIZE));
}

TEST_F(Usb, OutPacketsReachTheConsoleOneAtATime)
{
    plug();
    std::string sixty_four(64, '\0');
    for (int i = 0; i < 64; i++)
        sixty_four[i] = char('0' + i % 10);
    board_usb_host_send(sixty_four);
    run_ms_done(5);
    EXPECT_EQ(chunks(), std::vector<std::string>{sixty_four}) << "64 bytes are one chunk of 64";

    // More than a packet: 64, then the rest, in order.
    std::string text = sixty_four + "tail\r\n";
    // 64 + 6 = 70 bytes, so the second packet is a short one. Both must arrive, which needs
    // reception to be armed again after the first.
    board_usb_host_send(text);
    run_ms_done(5);
    EXPECT_EQ(chunks(), (std::vector<std::string>{sixty_four, "tail\r\n"}));
}

TEST_F(Usb, LineCodingRequestIsAcceptedAndChangesNothing)
{
    plug();
    // -2 is neither success (0) nor the -1 that a request gets on an unplugged device, so a
    // callback that never ran is noticed.
    int set_status = -2, get_status = -2;
    std::vector<uint8_t> got;
    // 9600 baud, 1 stop bit, no parity, 8 data bits, then read it back.
    board_usb_host_control(0x21, CDC_SET_LINE_CODING, 0, {0x80, 0x25, 0x00, 0x00, 0, 0, 8},
                           [&](int st, const std::vector<uint8_t> &) { set_status = st; });
    // Only the status and the length of 7 are checked for the read. What the device returns as its
    // line coding is left open.
    board_usb_host_control(0xA1, CDC_GET_LINE_CODING, 0, std::vector<uint8_t>(7, 0),
                           [&](int st, const std::vector<uint8_t> &d) {
                               get_status = st;
                               got = d;
                           });
    run_ms_done(2);
    EXPECT_EQ(set_status, 0);
    EXPECT_EQ(get_status, 0);
    EXPECT_EQ(got.size(), 7u);

    // The console carries bytes as before.
    board_usb_host_send("ok");
    spawn([] { EXPECT_EQ(CDC_Transmit_HS((uint8_t *)"still", 5), USBD_OK); });
    run_ms_done(5);
    EXPECT_EQ(chunks(), std::vector<std::string>{"ok"});
    EXPECT_EQ(board_usb_captured(), "still");
}

TEST_F(Usb, UnplugDeconfiguresAndReplugConfiguresAgain)
{
    plug();
    board_usb_host_disconnect();
    hostk::run_for(hostk::kNsPerMs);
    EXPECT_FALSE(board_usb_configured());
    EXPECT_EQ(hUsbDeviceHS.pClassData, nullptr);
    // Starts as success, so the -1 expected below must come from the callback.
    int status = 0;
    board_usb_host_control(0x21, CDC_SET_CONTROL_LINE_STATE, 1, {}, [&](int st, const std::vector<uint8_t> &) {
        status = st;
    });
    spawn([] { EXPECT_EQ(CDC_Transmit_HS((uint8_t *)"gone", 4), USBD_FAIL); });
    run_ms_done(2);
    EXPECT_EQ(status, -1);

    // Plugging in again must restore reception too, which the bytes sent next show.
    plug();
    board_usb_host_send("back");
    run_ms_done(5);
    EXPECT_EQ(chunks(), std::vector<std::string>{"back"});
}

// Runs the board in free time until cond holds or the wall-clock time is up,
// giving the pty reader thread time to post.
bool run_until_wall(const std::function<bool()> &cond, int wall_ms = 2000)
{
    // Two clocks are at work: each round gives the board 1 ms of its own time and then sleeps 2 ms
    // for the reader thread. The limit counts real time, so a condition that never holds still
    // ends the wait.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wall_ms);
    while (std::chrono::steady_clock::now() < end) {
        hostk::run_for(hostk::kNsPerMs);
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

TEST_F(Usb, PtyOpenConfiguresAndCarriesBytesBothWays)
{
    // An array and not a pointer to a literal, because mkdtemp writes the generated name over the
    // X's.
    char dir[] = "/tmp/usbtestXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string link = std::string(dir) + "/usb-console";
    world::UsbHostPty host;
    std::string path = host.open(link);
    ASSERT_FALSE(path.empty());
    // readlink adds no terminating zero. The zeroed buffer and the size less one make sure there
    // is one.
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(path, target);

    // This wait is meant to run out: creating the pty alone must not count as plugging in.
    EXPECT_FALSE(run_until_wall([] { return board_usb_configured(); }, 300)) << "nobody has it open yet";

    int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(run_until_wall([] { return board_usb_configured(); }));
    ASSERT_EQ(write(fd, "help\r", 5), 5);
    // Kept outside the condition, because chunks() empties the queue on each call and the text may
    // arrive in several pieces.
    std::vector<std::string> got;
    ASSERT_TRUE(run_until_wall([&] {
        for (auto &c : chunks())
            got.push_back(c);
        std::string all;
        for (auto &c : got)
            all += c;
        return all == "help\r";
    }));

    spawn([] { EXPECT_EQ(CDC_Transmit_HS((uint8_t *)"reply\r\n", 7), USBD_OK); });
    run_ms_done(5);
    char buf[32] = {};
    pollfd p{fd, POLLIN, 0};
    // The reply passes through the pty in real time, so wait up to a second for it before reading.
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_EQ(read(fd, buf, sizeof buf), 7) << "raw: no echo, no newline translation";
    EXPECT_STREQ(buf, "reply\r\n");

    // Closing the terminal acts as unplugging, and the device has to drop its configuration.
    close(fd);
    EXPECT_TRUE(run_until_wall([] { return !board_usb_configured(); }));
    host.close();
    // The link goes first, since rmdir removes only an empty directory.
    unlink(link.c_str());
    rmdir(dir);
}

} // namespace
