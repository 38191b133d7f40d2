// The board's CAN controller model: transmit FIFO of 3 in FIFO order, the
// refusal of a fourth frame, no retransmission of an unacknowledged frame,
// frame timing from the bit count, receive FIFO 0 of 3 with loss when full,
// one receive hook call per new message and the error hook at the end of an
// interrupt while the accumulated error code is set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "board_fdcan.h"
#include "can_controller_setup.h"
#include "cmsis_os2.h"
#include "hal_fdcan.h"
#include "host_kernel.h"

using hostk::kNsPerMs;
using hostk::kNsPerUs;

namespace {

FDCAN_HandleTypeDef h;
std::vector<board_fdcan::Frame> received;  // what the receive hook read
int error_hook_calls = 0;
uint32_t error_code_seen = 0;

void rx_hook(FDCAN_HandleTypeDef *hf, uint32_t its);
void error_hook(FDCAN_HandleTypeDef *hf);
void unused_hook(FDCAN_HandleTypeDef *, uint32_t) { ADD_FAILURE() << "FIFO 1 hook called"; }
const board_fdcan::Hooks kHooks = {rx_hook, unused_hook, error_hook};

// A wire that takes frames only when told to, recording the order.
struct HeldWire : board_fdcan::Wire {
    std::vector<board_fdcan::Frame> taken;
    int pending_calls = 0;
    void tx_pending() override { pending_calls++; }
    bool take_one(bool ack)
    {
        board_fdcan::Frame f;
        if (!board_fdcan::tx_take(f)) return false;
        taken.push_back(f);
        board_fdcan::tx_done(ack);
        return true;
    }
};

board_fdcan::Frame frame(uint32_t id, std::vector<uint8_t> bytes)
{
    board_fdcan::Frame f;
    f.id = id;
    f.len = (uint8_t)bytes.size();
    for (size_t i = 0; i < bytes.size(); ++i) f.data[i] = bytes[i];
    return f;
}

HAL_StatusTypeDef add(uint32_t id, uint8_t len = 8)
{
    FDCAN_TxHeaderTypeDef th = {};
    th.Identifier = id;
    th.IdType = FDCAN_STANDARD_ID;
    th.TxFrameType = FDCAN_DATA_FRAME;
    th.DataLength = len;
    th.FDFormat = FDCAN_CLASSIC_CAN;
    uint8_t data[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD};
    return HAL_FDCAN_AddMessageToTxFifoQ(&h, &th, data);
}

class Controller : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(osKernelInitialize(), osOK);
        ASSERT_EQ(cantest::init_controller(h), HAL_OK);
        board_fdcan::set_hooks_for_test(&kHooks);
        hostk::irq_register(FDCAN1_IT0_IRQn, [] { HAL_FDCAN_IRQHandler(&h); }, "FDCAN1_IT0");
    }
    void start(bool notify = true)
    {
        ASSERT_EQ(HAL_FDCAN_Start(&h), HAL_OK);
        FDCAN_FilterTypeDef fl = {};
        fl.IdType = FDCAN_STANDARD_ID;
        fl.FilterIndex = 0;
        fl.FilterType = FDCAN_FILTER_MASK;
        fl.FilterConfig = FDCAN_FILTER_DISABLE;
        fl.FilterID1 = 0x7FF;
        fl.FilterID2 = 0;
        ASSERT_EQ(HAL_FDCAN_ConfigFilter(&h, &fl), HAL_OK);
        if (notify) {
            ASSERT_EQ(HAL_FDCAN_ActivateNotification(&h, FDCAN_IT_RX_FIFO0_NEW_MESSAGE, 0), HAL_OK);
        }
    }
    void deliver_at(hostk::TimeNs t, board_fdcan::Frame f)
    {
        hostk::at(t, [f] { board_fdcan::receive(f); });
    }
};

void rx_hook(FDCAN_HandleTypeDef *hf, uint32_t its)
{
    ASSERT_EQ(hf, &h);
    ASSERT_TRUE(its & FDCAN_IT_RX_FIFO0_NEW_MESSAGE);
    FDCAN_RxHeaderTypeDef rh;
    uint8_t data[8];
    std::memset(data, 0xAA, sizeof data);
    ASSERT_EQ(HAL_FDCAN_GetRxMessage(hf, FDCAN_RX_FIFO0, &rh, data), HAL_OK);
    board_fdcan::Frame f;
    f.id = rh.Identifier;
    f.len = (uint8_t)rh.DataLength;
    std::memcpy(f.data, data, 8);
    received.push_back(f);
}

void error_hook(FDCAN_HandleTypeDef *hf)
{
    error_hook_calls++;
    error_code_seen = hf->ErrorCode;
}

} // namespace

TEST_F(Controller, TransmitFifoHoldsThreeInOrderAndRefusesTheFourth)
{
    HeldWire wire;
    board_fdcan::attach(&wire);
    EXPECT_EQ(add(0x101), HAL_ERROR) << "accepted before start";
    EXPECT_TRUE(h.ErrorCode & HAL_FDCAN_ERROR_NOT_STARTED);
    start();
    h.ErrorCode = 0;
    EXPECT_EQ(add(0x105), HAL_OK);
    EXPECT_EQ(add(0x101), HAL_OK);
    EXPECT_EQ(add(0x103), HAL_OK);
    EXPECT_EQ(HAL_FDCAN_GetTxFifoFreeLevel(&h), 0u);
    EXPECT_EQ(add(0x102), HAL_ERROR);
    EXPECT_EQ(h.ErrorCode, HAL_FDCAN_ERROR_FIFO_FULL);
    EXPECT_GE(wire.pending_calls, 1);

    // FIFO order, not identifier priority; each frame leaves once.
    while (wire.take_one(true)) {}
    ASSERT_EQ(wire.taken.size(), 3u);
    EXPECT_EQ(wire.taken[0].id, 0x105u);
    EXPECT_EQ(wire.taken[1].id, 0x101u);
    EXPECT_EQ(wire.taken[2].id, 0x103u);
    EXPECT_EQ(HAL_FDCAN_GetTxFifoFreeLevel(&h), 3u);
    EXPECT_EQ(add(0x102), HAL_OK);
    // The refusal stays in the accumulated code.
    EXPECT_EQ(h.ErrorCode, HAL_FDCAN_ERROR_FIFO_FULL);

    // Short frames in slots that held full ones: nothing past the length
    // goes out, and an empty frame needs no data.
    ASSERT_TRUE(wire.take_one(true));
    for (int i = 0; i < 40; ++i) { // around the whole message RAM
        ASSERT_EQ(add(0x120), HAL_OK);
        ASSERT_TRUE(wire.take_one(true));
    }
    wire.taken.clear();
    for (uint8_t len : {3, 1, 0}) EXPECT_EQ(add(0x110 + len, len), HAL_OK);
    while (wire.take_one(true)) {}
    ASSERT_EQ(wire.taken.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const board_fdcan::Frame &f = wire.taken[i];
        EXPECT_EQ(f.id, 0x110u + f.len);
        for (int b = 0; b < 8; ++b) EXPECT_EQ(f.data[b], b < f.len ? 0xFF : 0) << "length " << int(f.len) << " byte " << b;
    }
    board_fdcan::attach(nullptr);
}

TEST_F(Controller, AloneOnTheBusAFrameFailsOnceAfterItsFrameTime)
{
    start();
    board_fdcan::Frame f = frame(0x101, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD});
    const hostk::TimeNs t0 = hostk::now();
    const hostk::TimeNs frame_ns = board_fdcan::frame_bits(f) * board_fdcan::kBitNs;
    ASSERT_EQ(add(0x101), HAL_OK);
    hostk::run_until(t0 + frame_ns - 1);
    EXPECT_EQ(HAL_FDCAN_GetTxFifoFreeLevel(&h), 2u) << "frame gone before its end";
    EXPECT_EQ(h.ErrorCode, 0u);
    hostk::run_until(t0 + frame_ns);
    EXPECT_EQ(HAL_FDCAN_GetTxFifoFreeLevel(&h), 3u);
    EXPECT_EQ(h.ErrorCode, HAL_FDCAN_ERROR_PROTOCOL_ARBT);
    hostk::run_for(10 * kNsPerMs);
    EXPECT_EQ(board_fdcan::stats().tx_failed, 1u) << "retransmitted";
    EXPECT_EQ(board_fdcan::stats().tx_ok, 0u);
}

TEST(FrameBits, CountsStuffBitsOfTheFramesOwnPattern)
{
    // Identifier 0, no data: 34 zero bits up to the CRC (the CRC of zeros is
    // zero) take a stuff bit after every fifth, 6 in all; plus 13 fixed bits.
    EXPECT_EQ(board_fdcan::frame_bits(frame(0x000, {})), 34u + 6u + 13u);
    // Bytes past the length do not count, and what an identifier carried
    // before does not stay.
    board_fdcan::Frame other = frame(0x000, {0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55});
    EXPECT_NE(board_fdcan::frame_bits(other), 34u + 6u + 13u);
    other.len = 0;
    EXPECT_EQ(board_fdcan::frame_bits(other), 34u + 6u + 13u);
    other.len = 1;
    const uint32_t one = board_fdcan::frame_bits(other);
    other.data[0] = 0x00;
    EXPECT_NE(board_fdcan::frame_bits(other), one) << "a changed byte within the length";
    // Every frame lies between no stuffing and worst-case stuffing.
    std::srand(7);
    for (int i = 0; i < 2000; ++i) {
        board_fdcan::Frame f;
        f.id = (uint32_t)std::rand() & 0x7FF;
        f.len = (uint8_t)(std::rand() % 9);
        for (int b = 0; b < 8; ++b) f.data[b] = (uint8_t)std::rand();
        uint32_t bits = board_fdcan::frame_bits(f);
        uint32_t bare = 47u + 8u * f.len;
        ASSERT_GE(bits, bare);
        ASSERT_LE(bits, bare + (34u + 8u * f.len - 1u) / 4u);
    }
    // An 8-byte frame takes roughly 110 to 135 us at 1 Mbit/s.
    uint32_t b8 = board_fdcan::frame_bits(frame(0x101, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD}));
    EXPECT_GE(b8, 111u);
    EXPECT_LE(b8, 135u);
}

TEST_F(Controller, ReceiveFifoOfThreeLosesTheFourthAndCallsTheHookPerMessage)
{
    start(false);
    const hostk::TimeNs t = hostk::now() + kNsPerMs;
    // Four frames before anyone reads: the fourth is lost.
    for (uint32_t i = 0; i < 4; ++i) {
        board_fdcan::Frame f = frame(0x71 + i, {uint8_t(i), 2, 3});
        for (int b = 3; b < 8; ++b) f.data[b] = 0xEE; // past the length: not stored
        deliver_at(t, f);
    }
    hostk::run_until(t + kNsPerMs);
    EXPECT_TRUE(received.empty()) << "hook ran without the notification armed";
    EXPECT_EQ(HAL_FDCAN_GetRxFifoFillLevel(&h, FDCAN_RX_FIFO0), 3u);
    EXPECT_EQ(board_fdcan::stats().rx_lost, 1u);

    // Arming the notification services what waits, one hook call each.
    ASSERT_EQ(HAL_FDCAN_ActivateNotification(&h, FDCAN_IT_RX_FIFO0_NEW_MESSAGE, 0), HAL_OK);
    hostk::run_for(kNsPerMs);
    ASSERT_EQ(received.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(received[i].id, 0x71 + i);
        EXPECT_EQ(received[i].len, 3);
        EXPECT_EQ(received[i].data[0], i);
        for (int b = 3; b < 8; ++b) EXPECT_EQ(received[i].data[b], 0) << "byte past the length";
    }
    EXPECT_EQ(error_hook_calls, 0);

    // Reading an empty FIFO is refused.
    FDCAN_RxHeaderTypeDef rh;
    uint8_t data[8];
    EXPECT_EQ(HAL_FDCAN_GetRxMessage(&h, FDCAN_RX_FIFO0, &rh, data), HAL_ERROR);
}

TEST_F(Controller, ErrorHookRunsAtEveryInterruptOnceTheCodeIsSet)
{
    start();
    ASSERT_EQ(add(0x101), HAL_OK);  // alone: fails unacknowledged
    hostk::run_for(kNsPerMs);
    ASSERT_EQ(h.ErrorCode, HAL_FDCAN_ERROR_PROTOCOL_ARBT);
    EXPECT_EQ(error_hook_calls, 0) << "no interrupt yet";
    const hostk::TimeNs t = hostk::now() + kNsPerMs;
    deliver_at(t, frame(0x71, {1}));
    deliver_at(t + kNsPerMs, frame(0x72, {2}));
    hostk::run_until(t + 2 * kNsPerMs);
    EXPECT_EQ(received.size(), 2u);
    EXPECT_EQ(error_hook_calls, 2);
    EXPECT_EQ(error_code_seen, HAL_FDCAN_ERROR_PROTOCOL_ARBT);
}

TEST_F(Controller, FilterElementRoutesMatchingFramesAndRejectsBadSettings)
{
    start();
    FDCAN_FilterTypeDef fl = {};
    fl.IdType = FDCAN_STANDARD_ID;
    fl.FilterType = FDCAN_FILTER_MASK;
    fl.FilterConfig = FDCAN_FILTER_TO_RXFIFO1;  // FIFO 1 has no elements
    fl.FilterID1 = 0x070;
    fl.FilterID2 = 0x7F0;
    ASSERT_EQ(HAL_FDCAN_ConfigFilter(&h, &fl), HAL_OK);
    const hostk::TimeNs t = hostk::now() + kNsPerMs;
    deliver_at(t, frame(0x071, {1}));  // matches: to FIFO 1, lost
    deliver_at(t, frame(0x201, {2}));  // matches nothing: global filter, FIFO 0
    hostk::run_until(t + kNsPerMs);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].id, 0x201u);
    EXPECT_EQ(board_fdcan::stats().rx_lost, 1u);

    fl.FilterIndex = 1;  // only one element configured
    EXPECT_EQ(HAL_FDCAN_ConfigFilter(&h, &fl), HAL_ERROR);
    fl.FilterIndex = 0;
    fl.FilterConfig = 3;
    EXPECT_EQ(HAL_FDCAN_ConfigFilter(&h, &fl), HAL_ERROR);
}
