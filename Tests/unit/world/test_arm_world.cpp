// The simulated world behind the board's CAN controller: the bus with its
// acknowledgement and timing, the six motors answering frames, the scenario
// commands, and the arm moving under the motors, gravity and the hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "arm_world.h"
#include "board_fdcan.h"
#include "controller_gravity.h"
#include "cmsis_os2.h"
#include "hal_fdcan.h"
#include "host_kernel.h"

using hostk::kNsPerMs;
using hostk::kNsPerSec;
using hostk::kNsPerUs;

namespace {

// One controller handle for the whole program: send() queues on it, the interrupt lambda services
// it, and the tests read ErrorCode from it. It is global so that the captureless lambda can reach
// it.
FDCAN_HandleTypeDef h;

struct Rx {
    hostk::TimeNs t;
    board_fdcan::Frame f;
};
// Received frames in order of arrival. The interrupt side appends, so entries appear only while
// simulated time runs; tests count and index them, and float_pass empties the list on each tick.
std::vector<Rx> rx;

// Takes one message out of FIFO 0 per call and stamps it with the kernel's simulated time. If the
// read fails nothing is recorded, so a later size check on rx shows the loss.
void rx_hook(FDCAN_HandleTypeDef *hf, uint32_t)
{
    FDCAN_RxHeaderTypeDef rh;
    Rx r;
    r.t = hostk::now();
    if (HAL_FDCAN_GetRxMessage(hf, FDCAN_RX_FIFO0, &rh, r.f.data) != HAL_OK) return;
    r.f.id = rh.Identifier;
    // For classic frames the length code 0 to 8 equals the number of bytes.
    r.f.len = (uint8_t)rh.DataLength;
    rx.push_back(r);
}
void no_hook(FDCAN_HandleTypeDef *, uint32_t) {}
void no_error(FDCAN_HandleTypeDef *) {}
// Only reception matters to these tests; the other two hooks do nothing, and errors are read from
// h.ErrorCode instead.
const board_fdcan::Hooks kHooks = {rx_hook, no_hook, no_error};

// Seven 0xFF bytes and a command byte: 0xFC enables a motor, 0xFD disables it.
std::vector<uint8_t> cmd(uint8_t c) { return {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, c}; }

// Position-velocity payload: two 32-bit floats in the host's byte order, position in bytes 0 to 3
// and velocity in bytes 4 to 7. On a little-endian host 0.5f becomes 00 00 00 3F.
std::vector<uint8_t> pv(float pos, float vel)
{
    std::vector<uint8_t> b(8);
    std::memcpy(b.data(), &pos, 4);
    std::memcpy(b.data() + 4, &vel, 4);
    return b;
}

// HAL_OK means only that the frame was queued, not that it was sent or acknowledged. The caller
// must run the kernel for the bus to move, and gets HAL_ERROR when the queue is full.
HAL_StatusTypeDef send(uint32_t id, const std::vector<uint8_t> &data)
{
    FDCAN_TxHeaderTypeDef th = {};
    th.Identifier = id;
    th.IdType = FDCAN_STANDARD_ID;
    th.TxFrameType = FDCAN_DATA_FRAME;
    th.DataLength = (uint32_t)data.size();
    th.FDFormat = FDCAN_CLASSIC_CAN;
    return HAL_FDCAN_AddMessageToTxFifoQ(&h, &th, data.data());
}

// Besides passing on the verdict, this checks that every refusal comes with a reason, so callers
// need only test the result.
bool command(std::vector<std::string> words)
{
    std::string err;
    bool ok = world::world_command(words, err);
    EXPECT_TRUE(ok || !err.empty()) << "refused without a reason";
    return ok;
}

class World : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(osKernelInitialize(), osOK); }

    // Brings up the receiving side completely before the world starts, so that no reply can arrive
    // without a handler. With motors at 0 nobody on the bus acknowledges.
    void build(int motors, double motor_rate = world::WorldOptions::kMotorRate)
    {
        // Clears ErrorCode along with the settings. It also leaves AutoRetransmission at zero,
        // which is disabled, and the test without motors relies on that.
        h = FDCAN_HandleTypeDef{};
        h.Instance = FDCAN1;
        h.Init.FrameFormat = FDCAN_FRAME_CLASSIC;
        h.Init.StdFiltersNbr = 1;
        h.Init.RxFifo0ElmtsNbr = 3;
        // The stuck-bus test depends on this depth: three frames fit and the fourth is refused.
        h.Init.TxFifoQueueElmtsNbr = 3;
        h.Init.TxFifoQueueMode = FDCAN_TX_FIFO_OPERATION;
        ASSERT_EQ(HAL_FDCAN_Init(&h), HAL_OK);
        ASSERT_EQ(HAL_FDCAN_Start(&h), HAL_OK);
        board_fdcan::set_hooks_for_test(&kHooks);
        hostk::irq_register(FDCAN1_IT0_IRQn, [] { HAL_FDCAN_IRQHandler(&h); }, "FDCAN1_IT0");
        ASSERT_EQ(HAL_FDCAN_ActivateNotification(&h, FDCAN_IT_RX_FIFO0_NEW_MESSAGE, 0), HAL_OK);
        // The process id keeps test processes running side by side from writing to the same log.
        log_path_ = ::testing::TempDir() + "arm_world_" + std::to_string(getpid()) + ".log";
        std::string err;
        ASSERT_TRUE(log_.open(log_path_, false, err)) << err;
        world::WorldOptions o;
        o.motors = motors;
        o.motor_rate = motor_rate;
        // The world gets a pointer, so the log is a fixture member and outlives the body of the
        // test.
        o.can_log = &log_;
        ASSERT_TRUE(world::arm_world_start(o));
    }

    // Reads the log back through its path, hence the flush first. Each line keeps its newline,
    // which the pattern in the log test expects; a file that cannot be opened gives an empty list.
    std::vector<std::string> log_lines()
    {
        log_.flush();
        std::vector<std::string> out;
        FILE *f = std::fopen(log_path_.c_str(), "r");
        if (!f) return out;
        char line[128];
        while (std::fgets(line, sizeof line, f)) out.emplace_back(line);
        std::fclose(f);
        return out;
    }

    // Sends and runs until the answer had time to come back.
    void exchange(uint32_t id, const std::vector<uint8_t> &data)
    {
        ASSERT_EQ(send(id, data), HAL_OK);
        // A request, the turnaround and the reply take roughly 120 + 100 + 120 = 340 µs, so 1 ms
        // is ample.
        hostk::run_for(kNsPerMs);
    }

    void TearDown() override { std::remove(log_path_.c_str()); }

    world::CanLogFile log_;
    std::string log_path_;
};

} // namespace

TEST_F(World, EachMotorAnswersItsDisableFrameAndTheLogShowsBoth)
{
    build(6);
    // One exchange at a time keeps replies in motor order and makes the log alternate between
    // request and reply.
    for (uint32_t n = 1; n <= 6; ++n) exchange(0x100 | n, cmd(0xFD));
    ASSERT_EQ(rx.size(), 6u);
    for (uint32_t n = 1; n <= 6; ++n) {
        EXPECT_EQ(rx[n - 1].f.id, 0x70 + n);
        // The high four bits hold the state and the low four the motor's id, so a disabled motor 3
        // answers 0x03.
        EXPECT_EQ(rx[n - 1].f.data[0], n) << "state 0, own id";
    }
    EXPECT_EQ(h.ErrorCode, 0u);

    const std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 12u);
    const std::regex form(R"(\((\d{10})\.(\d{6})\) can0 ([0-9A-F]{3})#([0-9A-F]{0,16})\n)");
    double prev_end = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, form)) << lines[i];
        // Lines come in pairs: 0 and 1 belong to motor 1, 10 and 11 to motor 6.
        const uint32_t n = (uint32_t)(i / 2 + 1);
        // Even at ten digits of seconds a double resolves steps below 2 µs, well inside the 20 µs
        // tolerance used on the difference.
        const double t = std::stod(m[1].str() + "." + m[2].str());
        if (i % 2 == 0) {
            EXPECT_EQ(m[3].str(), "10" + std::to_string(n));
            EXPECT_EQ(m[4].str(), "FFFFFFFFFFFFFFFD");
            prev_end = t;
        } else {
            EXPECT_EQ(m[3].str(), "07" + std::to_string(n));
            EXPECT_EQ(m[4].str().substr(0, 2), "0" + std::to_string(n));
            // Turnaround plus the reply's own frame time.
            EXPECT_NEAR(t - prev_end, 100e-6 + 120e-6, 20e-6) << lines[i];
        }
    }
}

TEST_F(World, WithoutMotorsAFrameIsSentOnceAndFailsUnacknowledged)
{
    build(0);
    exchange(0x101, cmd(0xFD));
    // Long enough for a repeated frame to show up in the log if there were one.
    hostk::run_for(50 * kNsPerMs);
    EXPECT_TRUE(rx.empty());
    EXPECT_EQ(h.ErrorCode, HAL_FDCAN_ERROR_PROTOCOL_ARBT);
    EXPECT_EQ(log_lines().size(), 1u) << "no retransmission";
    // The failed frame must give its slot back, or three failures would block the queue.
    EXPECT_EQ(HAL_FDCAN_GetTxFifoFreeLevel(&h), 3u);
}

TEST_F(World, MotorInPositionVelocityModeReachesItsTarget)
{
    build(6);
    exchange(0x102, cmd(0xFC));
    ASSERT_TRUE(world::joint_view(2).enabled);
    // No mode was written, so 2, position-velocity, is the mode the motor starts in.
    EXPECT_EQ(world::joint_view(2).mode, 2);
    // The sign of the speed does not choose the direction: the target lies above the present
    // angle, so the joint moves up at 1 rad/s despite the -1.
    exchange(0x102, pv(0.5f, -1.0f));
    hostk::run_for(250 * kNsPerMs);
    // On its way at the commanded 1 rad/s.
    EXPECT_NEAR(world::joint_view(2).pos, 0.25, 0.05);
    hostk::run_for(2 * kNsPerSec);
    world::JointView v = world::joint_view(2);
    EXPECT_NEAR(v.pos, 0.5, 0.005);
    EXPECT_NEAR(v.vel, 0.0, 0.01);
    EXPECT_NEAR(v.cmd_pos, 0.5, 1e-6);
    EXPECT_NE(v.tau, 0.0) << "holding against gravity takes torque";

    // The feedback frame reports it.
    rx.clear();
    exchange(0x102, pv(0.5f, 1.0f));
    ASSERT_EQ(rx.size(), 1u);
    // The angle is 16 bits, high byte first, spread over ±12.5 rad. 0.5 rad is sent as 34078
    // (0x851E), which reads back as 0.49992.
    const uint32_t p = ((uint32_t)rx[0].f.data[1] << 8) | rx[0].f.data[2];
    EXPECT_NEAR(p * 25.0 / 65535 - 12.5, 0.5, 0.006);
    EXPECT_EQ(rx[0].f.data[0] >> 4, 1);
}

// The lightest joint held by an MIT law at rate Hz after a shove: the
// largest distance from the target and speed over the last half second.
struct Settle {
    double off, speed;
};

// Packs an MIT frame without clamping: p must lie within ±12.5, kp within 0 to 500 and kd within 0
// to 5, or a field spills into its neighbour. For p = 0.3 the position field is 33553 (0x8311).
// Velocity and torque use 2047, the truncated middle of 0 to 4095, for zero.
std::vector<uint8_t> mit(double p, double kp, double kd)
{
    // Model 4310's fields: position 16 bits over +-12.5, velocity 0, gains 12 bits, torque 0.
    const uint32_t pu = (uint32_t)((p + 12.5) * 65535 / 25), vu = 2047, tu = 2047;
    const uint32_t kpu = (uint32_t)(kp * 4095 / 500), kdu = (uint32_t)(kd * 4095 / 5);
    return {(uint8_t)(pu >> 8), (uint8_t)pu, (uint8_t)(vu >> 4), (uint8_t)(((vu & 15) << 4) | (kpu >> 8)),
            (uint8_t)kpu, (uint8_t)(kdu >> 4), (uint8_t)(((kdu & 15) << 4) | (tu >> 8)), (uint8_t)tu};
}

// Sends the MIT command once and relies on the motor to keep applying it. The shove comes after
// half a second of settling, and another half second passes before measuring, so the result
// describes the hold and not the recovery.
Settle shove_held_joint(double kp, double kd)
{
    // Order matters: mode 1 is written through 0x7FF, then motor 6 is enabled on 0x106, and only
    // then does the law go out on the bare id 0x006.
    for (const auto &f : {std::make_pair(0x7FFu, std::vector<uint8_t>{6, 0, 0x55, 0x0A, 1, 0, 0, 0}),
                          std::make_pair(0x106u, cmd(0xFC)), std::make_pair(0x006u, mit(0.3, kp, kd))}) {
        EXPECT_EQ(send(f.first, f.second), HAL_OK);
        hostk::run_for(kNsPerMs);
    }
    hostk::run_for(500 * kNsPerMs);
    // Keeps the angle and sets the speed to 3 rad/s, which is the shove.
    world::place_joint(6, world::joint_view(6).pos, 3.0);
    hostk::run_for(500 * kNsPerMs);
    Settle s{0, 0};
    for (int i = 0; i < 500; ++i) {
        hostk::run_for(kNsPerMs);
        const world::JointView v = world::joint_view(6);
        s.off = std::fmax(s.off, std::fabs(v.pos - 0.3));
        s.speed = std::fmax(s.speed, std::fabs(v.vel));
    }
    return s;
}

TEST_F(World, TheLargestMitGainsHoldTheLightestJointAtTheMotorsRate)
{
    build(6);
    const Settle s = shove_held_joint(500, 5);
    // Within a few steps of the reply's angle (0.38 mrad), at rest.
    EXPECT_LT(s.off, 2e-3);
    EXPECT_LT(s.speed, 0.05);
}

TEST_F(World, AtAQuarterOfTheRateTheHoldsGainsStillHoldIt)
{
    // Four times the delay: kd T / J = 3 / 2500 / 0.002 = 0.6, inside the
    // sampled damper's bound of 1.
    build(6, world::WorldOptions::kMotorRate / 4);
    // With kd 5 the same sum would give 5 / 2500 / 0.002 = 1, right at the bound, hence the
    // smaller damping here.
    const Settle s = shove_held_joint(500, 3);
    EXPECT_LT(s.off, 2e-3);
    EXPECT_LT(s.speed, 0.05);
}

TEST_F(World, DisabledArmHeldAtHalfARadianOnJointTwoFallsToItsEndStop)
{
    build(6);
    hostk::run_for(kNsPerSec);
    // Exact zero is expected because static friction holds a resting joint completely still, with
    // no creep.
    for (int j = 1; j <= 6; ++j) EXPECT_EQ(world::joint_view(j).pos, 0.0) << "arm at rest at zero moved, joint " << j;

    world::place_joint(2, 0.5);
    hostk::run_for(100 * kNsPerMs);
    const double early = world::joint_view(2).pos;
    EXPECT_GT(early, 0.55) << "did not start falling";
    hostk::run_for(3 * kNsPerSec);
    world::JointView v = world::joint_view(2);
    // The stop sets the angle to exactly 3 rad and the speed to zero, so exact comparisons hold.
    EXPECT_DOUBLE_EQ(v.pos, 3.0);
    EXPECT_EQ(v.vel, 0.0);
}

TEST_F(World, TheHandMovesAJointThereAndLetsGoAndPushes)
{
    build(6);
    // Joint 6 turns about its own axis, so gravity leaves it where the hand
    // puts it.
    ASSERT_TRUE(command({"move", "6", "0.8", "0.5"}));
    hostk::run_for(300 * kNsPerMs);
    EXPECT_GT(world::joint_view(6).pos, 0.3);
    EXPECT_NE(world::joint_view(6).hand, 0.0);
    hostk::run_for(kNsPerSec);
    EXPECT_NEAR(world::joint_view(6).pos, 0.8, 0.01);
    EXPECT_EQ(world::joint_view(6).hand, 0.0) << "hand still on the joint";

    // Joint 1 carries no gravity: a push above static friction turns it,
    // below it does not.
    ASSERT_TRUE(command({"push", "1", "0.04"}));
    // 0.04 N·m is just below joint 1's static friction of 0.045 N·m, so the angle must stay
    // exactly zero.
    hostk::run_for(200 * kNsPerMs);
    EXPECT_EQ(world::joint_view(1).pos, 0.0);
    ASSERT_TRUE(command({"push", "1", "0.3"}));
    hostk::run_for(200 * kNsPerMs);
    EXPECT_GT(world::joint_view(1).pos, 0.05);
    EXPECT_DOUBLE_EQ(world::joint_view(1).hand, 0.3);
    ASSERT_TRUE(command({"push", "1", "0"}));
    hostk::run_for(2 * kNsPerSec);
    EXPECT_EQ(world::joint_view(1).vel, 0.0) << "friction did not stop it";
    EXPECT_EQ(world::joint_view(1).hand, 0.0) << "hand still on the joint";
    // The end stop is at 3 rad; staying under 2 shows that friction, not the stop, brought the
    // joint to rest.
    EXPECT_LT(world::joint_view(1).pos, 2.0) << "pushed on to the end stop";
}

// A flick lets go with the joint still running at about its speed, and the
// joint runs on under its own friction only.
TEST_F(World, AFlickLetsGoOfAJointStillRunning)
{
    build(6);
    ASSERT_TRUE(command({"flick", "6", "-2", "0.2"}));
    hostk::run_for(150 * kNsPerMs);
    EXPECT_NEAR(world::joint_view(6).vel, -2.0, 0.1);
    EXPECT_NE(world::joint_view(6).hand, 0.0);
    // Now 210 ms after the command, just past the 0.2 s of the flick, so friction has had little
    // time to slow the joint.
    hostk::run_for(60 * kNsPerMs);
    const world::JointView let_go = world::joint_view(6);
    EXPECT_EQ(let_go.hand, 0.0) << "let go after 0.2 s";
    EXPECT_LT(let_go.vel, -1.5) << "still running";
    hostk::run_for(2 * kNsPerSec);
    EXPECT_EQ(world::joint_view(6).vel, 0.0);
    EXPECT_LT(world::joint_view(6).pos, let_go.pos - 0.1);
}

TEST_F(World, FaultSilencePowerCycleAndAStuckBus)
{
    build(6);
    ASSERT_TRUE(command({"motor", "3", "fault", "8"}));
    exchange(0x103, cmd(0xFD));
    ASSERT_EQ(rx.size(), 1u);
    // Fault code 8 takes the place of the state in the high four bits, beside id 3.
    EXPECT_EQ(rx[0].f.data[0], 0x83);

    ASSERT_TRUE(command({"motor", "3", "silent"}));
    exchange(0x103, cmd(0xFD));
    EXPECT_EQ(rx.size(), 1u) << "silent motor answered";
    // A silent motor withholds only its reply; the frame is still acknowledged, so the controller
    // sees no error.
    EXPECT_EQ(h.ErrorCode, 0u) << "frame not acknowledged by the other nodes";
    ASSERT_TRUE(command({"motor", "3", "answer"}));
    ASSERT_TRUE(command({"motor", "3", "fault", "0"}));
    exchange(0x103, cmd(0xFD));
    ASSERT_EQ(rx.size(), 2u);
    EXPECT_EQ(rx[1].f.data[0], 0x03);

    ASSERT_TRUE(command({"motor", "5", "powercycle", "0.1"}));
    // This falls within the 0.1 s without power; the wait below then runs past its end.
    exchange(0x105, cmd(0xFD));
    EXPECT_EQ(rx.size(), 2u) << "powered-off motor answered";
    hostk::run_for(100 * kNsPerMs);
    exchange(0x105, cmd(0xFD));
    ASSERT_EQ(rx.size(), 3u);
    EXPECT_EQ(rx[2].f.data[0], 0x05);
    for (int i = 1; i < 8; ++i) EXPECT_EQ(rx[2].f.data[i], 0xFF);

    ASSERT_TRUE(command({"bus", "stuck"}));
    // Nothing leaves a stuck bus, so these three fill the transmit queue and the next send must
    // fail.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(send(0x101, cmd(0xFD)), HAL_OK);
    hostk::run_for(10 * kNsPerMs);
    EXPECT_EQ(send(0x101, cmd(0xFD)), HAL_ERROR);
    EXPECT_TRUE(h.ErrorCode & HAL_FDCAN_ERROR_FIFO_FULL);
    ASSERT_TRUE(command({"bus", "ok"}));
    hostk::run_for(10 * kNsPerMs);
    // Three replies from before plus one for each of the three queued frames; the refused fourth
    // was never queued.
    EXPECT_EQ(rx.size(), 6u) << "queued frames not sent once the bus is free";
}

TEST(WorldCommands, BadArgumentsAreRefusedWithAReason)
{
    ASSERT_EQ(osKernelInitialize(), osOK);
    world::WorldOptions o;
    // With two motors, a command for motor 3 must be refused even though the arm has six joints.
    o.motors = 2;
    ASSERT_TRUE(world::arm_world_start(o));
    const std::vector<std::vector<std::string>> bad = {
        {"motor", "7", "silent"},     {"motor", "1", "fault", "5"}, {"motor", "1", "fault"},
        {"motor", "1", "explode"},    {"motor", "3", "silent"},     {"push", "0", "1"},
        {"push", "2"},                {"move", "2", "x"},           {"move", "2", "1", "-1"},
        {"bus", "maybe"},             {"fly"},                      {"flick", "2"},
        {"flick", "7", "1"},          {"flick", "2", "40"},         {"flick", "2", "1", "0"},
    };
    for (const auto &words : bad) {
        std::string err;
        EXPECT_FALSE(world::world_command(words, err)) << words[0];
        EXPECT_FALSE(err.empty()) << words[0];
    }
}

namespace {

// Maps -max..max onto 0..2^bits - 1, truncating. A torque of 3.19 in a ±28 range on 12 bits gives
// 31.19 / 56 * 4095 = 2280. The clamp comes before the cast because converting a negative double
// to unsigned is undefined.
uint32_t field(double x, double max, int bits)
{
    double u = (x + max) / (2 * max) * ((1 << bits) - 1);
    if (u < 0) u = 0;
    if (u > (1 << bits) - 1) u = (1 << bits) - 1;
    return (uint32_t)u;
}

// MIT frame with zero gains: a pure torque, as the drag mode sends it.
std::vector<uint8_t> torque_frame(double pos, double tau, double vmax, double tmax)
{
    // vmax and tmax must be the ranges of the motor addressed, since it decodes the fields with
    // its own; a wrong tmax would scale the torque.
    uint32_t p = field(pos, 12.5, 16), v = field(0, vmax, 12), t = field(tau, tmax, 12);
    return {(uint8_t)(p >> 8), (uint8_t)p, (uint8_t)(v >> 4), (uint8_t)((v & 15) << 4), 0, 0, (uint8_t)(t >> 8),
            (uint8_t)t};
}

// Last known shaft angles, indexed by motor number 1 to 6; element 0 is unused.
double shaft_pos[7];

// Five-millisecond passes of one torque frame per motor, 1 ms apart, each
// torque the negated compensation (every joint runs against its shaft).
void float_pass(int next)
{
    // Each tick serves one motor and then schedules the next, 6 being followed by 1, so a full
    // round takes 6 ms and the chain never ends by itself.
    hostk::after(kNsPerMs, [next] {
        for (const Rx &r : rx) {
            uint32_t n = r.f.id - 0x70;
            // Replies carry ids 0x71 to 0x76. An id below 0x70 wraps to a huge unsigned number and
            // fails the range check.
            if (n >= 1 && n <= 6) shaft_pos[n] = (((uint32_t)r.f.data[1] << 8) | r.f.data[2]) * 25.0 / 65535 - 12.5;
        }
        rx.clear();
        double q[6], g[6];
        for (int j = 0; j < 6; ++j) q[j] = -shaft_pos[j + 1];
        // The torque for one joint depends on the pose of the others, so all six latest angles go
        // in although only one result is sent.
        armref::controller_gravity(q, g);
        // Motors 1 to 3 use ranges of 10 rad/s and 28 N·m, motors 4 to 6 use 30 rad/s and 10 N·m.
        const bool big = next <= 3;
        send((uint32_t)next, torque_frame(shaft_pos[next], -g[next - 1], big ? 10 : 30, big ? 28 : 10));
        float_pass(next % 6 + 1);
    });
}

// Takes shaft angles for joints 1 to 6 at indexes 0 to 5, and leaves the arm at that pose, at
// rest, with the torque passes running.
void start_floating(const double start[6])
{
    for (int j = 1; j <= 6; ++j) {
        world::place_joint(j, start[j - 1]);
        // Seeds the angle so that the first torques fit the real pose before any reply has been
        // read.
        shaft_pos[j] = start[j - 1];
        ASSERT_EQ(send(0x7FF, {(uint8_t)j, 0, 0x55, 0x0A, 1, 0, 0, 0}), HAL_OK);
        hostk::run_for(kNsPerMs);
        ASSERT_EQ(send(0x100u | (uint32_t)j, cmd(0xFC)), HAL_OK);
        hostk::run_for(kNsPerMs);
    }
    float_pass(1);
    // The hand holds the arm still until the first passes have set every
    // torque, then lets go: a floating arm keeps whatever speed it had.
    hostk::run_for(12 * kNsPerMs);
    // Placing the joints again undoes what they moved while the motors were being switched on one
    // by one.
    for (int j = 1; j <= 6; ++j) world::place_joint(j, start[j - 1]);
}

const double kBent[6] = {0.2, -0.5, -0.2, 0.3, 0.4, -0.1};

} // namespace

TEST_F(World, ArmFloatsUnderTheControllersGravityCompensation)
{
    build(6);
    start_floating(kBent);
    hostk::run_for(5 * kNsPerSec);
    for (int j = 1; j <= 6; ++j) {
        EXPECT_EQ(world::joint_view(j).mode, 1);
        // The passes only cancel gravity and have no position gain, so nothing pulls a joint back:
        // staying within 0.03 rad means the residual torque stays below static friction.
        EXPECT_NEAR(world::joint_view(j).pos, kBent[j - 1], 0.03) << "joint " << j << " drifted";
    }
    // In the motor's direction joint 2 leans to -0.5, so holding it takes +3.2 N·m.
    EXPECT_NEAR(world::joint_view(2).tau, 3.19, 0.1) << "joint 2 is not carrying the arm";
}

TEST(WorldModelError, ACompensatedArmDriftsWhenTheWorldsArmIsHeavier)
{
    ASSERT_EQ(osKernelInitialize(), osOK);
    h = FDCAN_HandleTypeDef{};
    h.Instance = FDCAN1;
    h.Init.StdFiltersNbr = 1;
    h.Init.RxFifo0ElmtsNbr = 3;
    h.Init.TxFifoQueueElmtsNbr = 3;
    ASSERT_EQ(HAL_FDCAN_Init(&h), HAL_OK);
    ASSERT_EQ(HAL_FDCAN_Start(&h), HAL_OK);
    board_fdcan::set_hooks_for_test(&kHooks);
    hostk::irq_register(FDCAN1_IT0_IRQn, [] { HAL_FDCAN_IRQHandler(&h); }, "FDCAN1_IT0");
    ASSERT_EQ(HAL_FDCAN_ActivateNotification(&h, FDCAN_IT_RX_FIFO0_NEW_MESSAGE, 0), HAL_OK);
    world::WorldOptions o;
    // Only the world's arm gets heavier; controller_gravity keeps the nominal model. Joint 2 needs
    // about 3.19 N·m here, so roughly 0.96 N·m goes uncompensated.
    o.model_error_percent = 30;
    ASSERT_TRUE(world::arm_world_start(o));
    start_floating(kBent);
    hostk::run_for(2 * kNsPerSec);
    EXPECT_GT(std::fabs(world::joint_view(2).pos - kBent[1]), 0.3) << "heavier arm did not sink";
}
