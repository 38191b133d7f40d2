// CAN bus access and frame dispatch: consumer slots, the receive path from
// the controller's interrupt, refused and unacknowledged sends, the filter
// set-up guard.
#include "can_interface.h"
#include "driver_can.h"
#include "motor_test_support.h"

#include <cstdio>

#include "board_fatal.h"

using namespace motortest;

namespace {

// Keeps a copy of each frame, so a test can look at it after Consume has returned.
struct Recorder : ConsumerInterface {
    std::vector<CanFrame> got;
    void Consume(CanFrame &frame) override { got.push_back(frame); }
};

// Puts a frame on the bus from another node and lets the interrupt run.
void arrive(uint32_t id, uint8_t len, std::initializer_list<uint8_t> data)
{
    board_fdcan::Frame f;
    f.id = id;
    f.len = len;
    int i = 0;
    // data may be longer than len, which lets a test place bytes in the sender's buffer beyond the
    // frame's length.
    for (uint8_t b : data) f.data[i++] = b;
    // The frame is captured by value because the event runs after this call has returned.
    hostk::after(0, [f] { board_fdcan::receive(f); });
    // Gives up the processor so that the scheduled event runs; the caller can check the recorder
    // as soon as arrive returns.
    osDelay(1);
}

} // namespace

TEST(DispatchSlots, LowNibbleModuloSeven)
{
    // Nibbles 1 to 6 each get a slot of their own, while 7 and 14 wrap to slot 0 and 8 and 15 to
    // slot 1. The two bases in the loop show that the higher identifier bits play no part.
    const uint32_t expect[16] = {0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 3, 4, 5, 6, 0, 1};
    for (uint32_t nibble = 0; nibble < 16; nibble++) {
        EXPECT_EQ(DriverCan::slotOf(0x70 | nibble), expect[nibble]) << nibble;
        EXPECT_EQ(DriverCan::slotOf(0x7F0 | nibble), expect[nibble]) << nibble;
    }
}

class Dispatch : public MotorBoard {};

TEST_F(Dispatch, FramesReachTheConsumerOfTheirSlot)
{
    // Registration takes plain pointers, so the recorders are static and outlive the test body.
    static Recorder slot0, slot1;
    std::string quiet_gap;
    runOnBoard([&] {
        DriverCan::registerConsumer(&slot0, 0x70);
        DriverCan::registerConsumer(&slot1, 0x71);

        arrive(0x77, 8, {1, 2, 3, 4, 5, 6, 7, 8});
        // ASSERT leaves only this lambda, but that is enough to keep the indexing below from
        // reading an empty vector.
        ASSERT_EQ(slot0.got.size(), 1u) << "low nibble 7 shares slot 0";
        EXPECT_EQ(slot0.got[0].can_id, 0x77u);
        EXPECT_EQ(slot0.got[0].size, 8);
        EXPECT_EQ(slot0.got[0].data[7], 8);

        serial_capture_clear();
        // Nibble 3 maps to slot 3, where nobody is registered. The log is cleared first so that
        // silence can be checked.
        arrive(0x73, 8, {1, 2, 3, 4, 5, 6, 7, 8});
        quiet_gap = serial();
        EXPECT_EQ(slot0.got.size() + slot1.got.size(), 1u) << "an empty slot drops the frame";

        // Identifier 0 maps to slot 0, and 0xFF to slot 1 because 15 modulo 7 is 1. Both are
        // delivered and also leave an information line with the identifier in hexadecimal.
        arrive(0x000, 8, {0});
        EXPECT_EQ(slot0.got.size(), 2u);
        arrive(0x0FF, 8, {0});
        ASSERT_EQ(slot1.got.size(), 1u);
        EXPECT_EQ(slot1.got[0].can_id, 0xFFu);
    });
    EXPECT_EQ(quiet_gap, "") << "a frame for an empty slot is dropped silently";
    std::string text = serial();
    EXPECT_NE(text.find("I/MOTOR"), std::string::npos) << text;
    EXPECT_NE(text.find("Can id:0\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Can id:ff\r\n"), std::string::npos) << text;
}

TEST_F(Dispatch, LengthCodesAndShortFrames)
{
    static Recorder rec;
    runOnBoard([] {
        DriverCan::registerConsumer(&rec, 0x72);

        // Bytes past a short frame's length arrive as zero, whatever the
        // sender's buffer held beyond it.
        arrive(0x72, 3, {0xA1, 0xA2, 0xA3, 0x55, 0x55, 0x55, 0x55, 0x55});
        ASSERT_EQ(rec.got.size(), 1u);
        EXPECT_EQ(rec.got[0].size, 3);
        const uint8_t short_expect[8] = {0xA1, 0xA2, 0xA3, 0, 0, 0, 0, 0};
        EXPECT_EQ(memcmp(rec.got[0].data, short_expect, 8), 0);

        // The buffer holds 0x55 bytes, yet the consumer gets eight zeros: the size is replaced,
        // the contents are not taken from beyond the frame. The error line is printed once.
        arrive(0x72, 0, {0x55, 0x55});
        ASSERT_EQ(rec.got.size(), 2u);
        EXPECT_EQ(rec.got[1].size, 8) << "length 0 is delivered as 8";
        const uint8_t zero[8] = {};
        EXPECT_EQ(memcmp(rec.got[1].data, zero, 8), 0);
    });
    EXPECT_NE(serial().find("E/MOTOR"), std::string::npos);
    EXPECT_EQ(count(serial(), "can frame size err.0\r\n"), 1u) << serial();
}

TEST_F(Dispatch, SecondConsumerInASlotTakesOver)
{
    static Recorder first, second;
    runOnBoard([] {
        DriverCan::registerConsumer(&first, 0x71);
        DriverCan::registerConsumer(&second, 0x78); // slot 1 as well
        // The first consumer registered for exactly this identifier, but a slot holds one
        // consumer, so the frame goes to the later one.
        arrive(0x71, 8, {1});
        arrive(0x78, 8, {2});
    });
    EXPECT_TRUE(first.got.empty());
    EXPECT_EQ(second.got.size(), 2u);
    EXPECT_EQ(count(serial(), "Repeat Consumer"), 1u) << serial();
}

TEST_F(Dispatch, FullTransmitFifoRefusesAndTheErrorLineRepeats)
{
    static Recorder rec;
    int8_t results[4] = {};
    bool write_ok = true;
    std::string after_refusal, after_frame;
    // Frames stay in the transmit FIFO, so it never drains during the test.
    bus.stuck = true;
    runOnBoard([&] {
        const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        for (int8_t &r : results) r = CanSend(0x101, data, 8);
        // The fifth frame goes through the C++ entry point, which must report the same refusal as
        // false where CanSend returns -1.
        write_ok = DriverCan::CanWrite(0x102, data, 8);
        after_refusal = serial();

        DriverCan::registerConsumer(&rec, 0x71);
        // From here on the log holds only what the reception causes, so an error line repeated by
        // the receive interrupt would show up.
        serial_capture_clear();
        arrive(0x71, 8, {0x10});
        after_frame = serial();
    });
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(results[2], 0);
    EXPECT_EQ(results[3], -1) << "three frames fill the transmit FIFO";
    EXPECT_FALSE(write_ok);
    EXPECT_EQ(count(after_refusal, "E/CAN"), 2u) << after_refusal;
    EXPECT_EQ(count(after_refusal, "send failed! 200"), 2u) << after_refusal;
    EXPECT_EQ(count(after_refusal, "Can err: 200"), 1u) << "a run of errors prints its first: " << after_refusal;
    EXPECT_EQ(count(after_refusal, "write_err_count: {}"), 1u) << after_refusal;
    EXPECT_EQ(rec.got.size(), 1u);
    EXPECT_EQ(count(after_frame, "Can err"), 0u) << "an error is reported once, not at every interrupt after it: "
                                                  << after_frame;
    EXPECT_TRUE(bus.sent.empty());
}

TEST_F(Dispatch, UnacknowledgedFrameIsLostNotRepeated)
{
    bus.ack = false;
    runOnBoard([] {
        const uint8_t data[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD};
        EXPECT_EQ(CanSend(0x101, data, 8), 0) << "queued; the bus decides later";
        // Long enough for a repeat by the controller to appear in bus.sent if automatic
        // retransmission were on.
        osDelay(10);
    });
    ASSERT_EQ(bus.sent.size(), 1u);
    EXPECT_FALSE(bus.sent[0].acked);
    EXPECT_NE(hfdcan1.ErrorCode & HAL_FDCAN_ERROR_PROTOCOL_ARBT, 0u);
}

// The fatal handler never returns; the board's fatal notice ends the process
// with the serial text so far on stderr.
TEST(DispatchFatal, FilterOnFifoAboveOneIsFatal)
{
    // In this style the child process starts the test binary again instead of continuing from a
    // fork, which matters once threads exist. The statement therefore sets up the kernel, the
    // UART, CAN and logging by itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            hostk::configure(hostk::Options());
            osKernelInitialize();
            elog_lockHandle = osSemaphoreNew(1, 1, nullptr);
            MX_USART1_UART_Init();
            MX_FDCAN1_Init();
            elog_init();
            serial_capture_start();
            board_set_fatal_hook([] {
                // The exit check matches its pattern against stderr, so the captured serial text
                // has to be copied there before the process ends.
                fprintf(stderr, "%s", serial_capture_text().c_str());
                // Code 7 belongs to the fatal path alone; a return from the filter call or a run
                // that times out ends with 0 and fails the test.
                hostk::shutdown(7);
            });
            osThreadAttr_t a = {};
            a.name = "test";
            a.priority = osPriorityRealtime;
            a.stack_size = 8192;
            osThreadNew(
                [](void *) {
                    elog_start();
                    // The FIFO message is logged at debug level and would be filtered out at a
                    // higher threshold.
                    elog_set_filter_lvl(ELOG_LVL_DEBUG);
                    CanStart(&hfdcan1);
                    // The 2 is the FIFO number, the lowest value above the permitted 0 and 1.
                    CanSetFilterMask(&hfdcan1, 0xFFFF, 0, 2, 0);
                    fprintf(stderr, "returned from the fatal handler\n");
                    hostk::shutdown(0);
                },
                nullptr, &a);
            hostk::run_for(1000 * kNsPerMs);
            hostk::shutdown(0);
        },
        ::testing::ExitedWithCode(7), "D/Can +\\[[0-9]+\\] FIFO should <= 1.*E/Error_Handler +\\[[0-9]+\\] unknown error");
}
