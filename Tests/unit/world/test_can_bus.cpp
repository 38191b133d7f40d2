// The simulated CAN bus: which nodes a frame is handed to (the powered
// nodes listening for its identifier, never its sender), whether it counts as
// acknowledged (any other powered node, or the started controller), and the
// same answers past 32 nodes, where every node beyond the 32nd is handed
// every frame.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "board_fdcan.h"
#include "can_bus.h"
#include "can_controller_setup.h"
#include "cmsis_os2.h"
#include "hal_fdcan.h"
#include "host_kernel.h"

using board_fdcan::Frame;
using hostk::kNsPerMs;

namespace {

std::vector<int> handed; // the nodes on_frame was called on, in order

struct TestNode : world::CanNode {
    int tag;
    bool powered;
    TestNode(int t, bool on) : tag(t), powered(on) {}
    bool acks() const override { return powered; }
    void on_frame(const Frame &) override { handed.push_back(tag); }
};

struct NodePart {
    std::vector<uint32_t> ids; // empty: every identifier
    bool powered;
};

struct Case {
    const char *what;
    std::vector<NodePart> nodes;
    int sender;  // index into nodes, or -1 for the controller
    uint32_t id; // of the frame
    std::vector<int> expect_handed;
    bool expect_acked; // frames from the controller
    bool twice = false; // node 0 is on the bus a second time, last
};

const std::vector<Case> kCases = {
    {"the sender is not handed its own frame", {{{5}, true}, {{5}, true}}, 0, 5, {1}, true},
    {"only the sender listens", {{{5}, true}, {{6}, true}}, 0, 5, {}, true},
    {"an unpowered listener is not handed it", {{{6}, true}, {{5}, false}, {{7}, true}}, 0, 5, {}, true},
    {"listeners in bus order, one for every identifier", {{{6}, true}, {{}, true}, {{5}, true}}, 0, 5, {1, 2}, true},
    {"an unpowered sender", {{{6}, true}, {{5}, true}, {{9}, false}}, 2, 5, {1}, true},
    {"to one motor among several", {{{1, 0x101}, true}, {{2, 0x102}, true}, {{3, 0x103}, true}}, -1, 0x102, {1}, true},
    {"acknowledged by a node that does not listen", {{{5}, false}, {{6}, true}}, -1, 5, {}, true},
    {"acknowledged by nobody", {{{5}, false}, {{6}, false}}, -1, 5, {}, false},
    {"a listener after unpowered others", {{{6}, false}, {{7}, false}, {{5}, true}}, -1, 5, {2}, true},
    {"a node on the bus twice is handed it twice", {{{5}, true}, {{6}, false}}, -1, 5, {0, 0}, true, true},
    {"nor its own frame on either entry", {{{5}, true}, {{5}, true}}, 0, 5, {1}, true, true},
};

class Bus : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(osKernelInitialize(), osOK); }

    static void start_controller(FDCAN_HandleTypeDef &h)
    {
        ASSERT_EQ(cantest::init_controller(h), HAL_OK);
        ASSERT_EQ(HAL_FDCAN_Start(&h), HAL_OK);
    }

    // Runs one case on a fresh bus with `padding` more nodes after the
    // case's (unpowered, so they take nothing and acknowledge nothing).
    void run(const Case &c, int padding)
    {
        SCOPED_TRACE(std::string(c.what) + (padding ? " (past 32 nodes)" : ""));
        board_fdcan::reset_for_test();
        handed.clear();
        FDCAN_HandleTypeDef h;
        // A node's frame is acknowledged by the controller once started:
        // its cases run without one, so only the nodes count.
        if (c.sender < 0) start_controller(h);
        std::vector<std::unique_ptr<TestNode>> nodes;
        world::CanBus bus;
        for (size_t i = 0; i < c.nodes.size(); ++i) {
            nodes.push_back(std::make_unique<TestNode>((int)i, c.nodes[i].powered));
            const std::vector<uint32_t> &ids = c.nodes[i].ids;
            if (ids.size() == 1) nodes.back()->listen_only({ids[0]});
            if (ids.size() == 2) nodes.back()->listen_only({ids[0], ids[1]});
            bus.add_node(nodes.back().get());
        }
        for (int i = 0; i < padding; ++i) {
            nodes.push_back(std::make_unique<TestNode>(100 + i, false));
            nodes.back()->listen_only({0x7FE});
            bus.add_node(nodes.back().get());
        }
        if (c.twice) bus.add_node(nodes[0].get());
        bus.attach();

        Frame f;
        f.id = c.id;
        f.len = 2;
        f.data[0] = 0x12;
        if (c.sender >= 0) {
            bus.send(nodes[(size_t)c.sender].get(), f);
        } else {
            FDCAN_TxHeaderTypeDef th = {};
            th.Identifier = c.id;
            th.IdType = FDCAN_STANDARD_ID;
            th.TxFrameType = FDCAN_DATA_FRAME;
            th.DataLength = f.len;
            th.FDFormat = FDCAN_CLASSIC_CAN;
            ASSERT_EQ(HAL_FDCAN_AddMessageToTxFifoQ(&h, &th, f.data), HAL_OK);
        }
        hostk::run_for(kNsPerMs);
        EXPECT_EQ(bus.frames(), 1u);
        EXPECT_EQ(handed, c.expect_handed);
        if (c.sender < 0) {
            EXPECT_EQ(board_fdcan::stats().tx_ok, c.expect_acked ? 1u : 0u);
            EXPECT_EQ(board_fdcan::stats().tx_failed, c.expect_acked ? 0u : 1u);
        }
    }
};

} // namespace

TEST_F(Bus, HandsAFrameToThePoweredListenersOtherThanItsSender)
{
    for (const Case &c : kCases) run(c, 0);
}

TEST_F(Bus, PastThirtyTwoNodesTheAnswersAreTheSame)
{
    for (const Case &c : kCases) run(c, 31);
}

TEST_F(Bus, ANodeMovedToANewBusIsKnownThereByItsNewPlace)
{
    // The same nodes on two buses in turn, in the other order on the
    // second (which may well take the first one's place in memory).
    TestNode x(0, true), y(1, true);
    y.listen_only({5});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        board_fdcan::reset_for_test();
        handed.clear();
        world::CanBus bus;
        if (round == 0) {
            bus.add_node(&x);
            bus.add_node(&y);
        } else {
            bus.add_node(&y);
            bus.add_node(&x);
        }
        bus.attach();
        Frame f;
        f.id = 5;
        bus.send(&x, f);
        hostk::run_for(kNsPerMs);
        EXPECT_EQ(handed, std::vector<int>{1});
    }
}
