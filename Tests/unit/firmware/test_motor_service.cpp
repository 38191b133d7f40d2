// Motor service and the driver's bus operations: which frame a pass sends,
// the motor list, initialisation, the position-jump guard, error counting
// with the offline rule, zeroing.
#include <cmath>
#include <limits>

#include "arm_motor.h"
#include "motor_test_support.h"
#include "motor_thread.h"

using namespace motortest;
using Op = MotorThread::Operation;

namespace {

// The inputs of chooseOperation beside the frame kind it must choose. mode and reported_mode are
// kept apart because a requested mode counts only once the motor has reported it.
struct ChoiceCase {
    const char *what;
    uint32_t homeCmd;
    bool enable_cur, enableCmd, posCmd, torCmd, modeCmd;
    int32_t mode;          // requested
    int32_t reported_mode; // as the motor last reported it
    Op expect;
};

constexpr int32_t kMit = MOTOR_MODE_MIT;
constexpr int32_t kPv = MOTOR_MODE_POS_VEL;
constexpr int32_t kUnknown = ArmMotor::kModeUnknown;

// Many rows set several conditions at once to fix their order. A zero request beats everything;
// then both the request and the motor must be enabled, or the pass only sends the enable state;
// then an unconfirmed mode is written; position or torque commands come last. Torque also needs
// the motor to report MIT mode, and contradictory flags end in a poll.
const ChoiceCase kChoices[] = {
    {"zero request first, even while disabled", 200, false, false, false, false, false, kPv, kPv, Op::SetHome},
    {"zero request before a command", 200, true, true, true, false, false, kPv, kPv, Op::SetHome},
    {"enable requested, motor disabled", 0, false, true, true, false, true, kMit, kPv, Op::SendStat},
    {"disable requested, motor enabled", 0, true, false, false, false, false, kPv, kPv, Op::SendStat},
    {"both disabled: keep polling", 0, false, false, true, false, true, kMit, kPv, Op::SendStat},
    {"position command", 0, true, true, true, false, false, kPv, kPv, Op::SetTargetPos},
    {"position command, its mode confirmed", 0, true, true, true, false, true, kPv, kPv, Op::SetTargetPos},
    {"torque command in torque mode", 0, true, true, false, true, true, kMit, kMit, Op::SetTargetTor},
    {"torque command, mode not yet confirmed", 0, true, true, false, true, true, kMit, kPv, Op::SetModeCmd},
    {"position command, mode not yet confirmed", 0, true, true, true, false, true, kPv, kMit, Op::SetModeCmd},
    {"mode change alone", 0, true, true, false, false, true, kMit, kPv, Op::SetModeCmd},
    {"mode not known since power-up", 0, true, true, false, false, true, kPv, kUnknown, Op::SetModeCmd},
    {"init's channel value writes position mode", 0, true, true, false, false, true, 0x100, kPv, Op::SendStat},
    {"mode confirmed, no command: poll", 0, true, true, false, false, true, kPv, kPv, Op::SendStat},
    {"torque command to a motor in position mode", 0, true, true, false, true, false, kMit, kPv, Op::SendStat},
    {"enabled without command", 0, true, true, false, false, false, kPv, kPv, Op::SendStat},
    {"position and torque both set", 0, true, true, true, true, false, kPv, kPv, Op::SendStat},
};

// Drivers live for the whole run, as on the board.
std::vector<std::unique_ptr<ArmMotor>> drivers;

ArmMotor *newMotor(uint32_t node, int32_t model = MOTOR_MODEL_4340, bool inverse = false)
{
    // Each motor is allocated on its own, so the returned pointer stays valid when the vector
    // grows. Node n listens on 0x100 + n for position frames and answers on 0x70 + n.
    drivers.emplace_back(new ArmMotor(model, node, MOTOR_CHANNEL_POS_VEL, 0x70 + node, inverse, 500.0f, 3.0f));
    return drivers.back().get();
}

CanFrame toCan(const board_fdcan::Frame &b)
{
    CanFrame f = {};
    f.can_id = b.id;
    f.size = b.len;
    memcpy(f.data, b.data, 8);
    return f;
}

float floatAt(const board_fdcan::Frame &f, int offset)
{
    // Puts the value together low byte first, whatever the host's byte order, and memcpy turns the
    // bits into a float without breaking aliasing rules. The bytes 00 00 80 3F give 0x3F800000,
    // which is 1.0.
    uint32_t bits = (uint32_t)f.data[offset] | ((uint32_t)f.data[offset + 1] << 8) |
                    ((uint32_t)f.data[offset + 2] << 16) | ((uint32_t)f.data[offset + 3] << 24);
    float v;
    memcpy(&v, &bits, 4);
    return v;
}

// Feeds the driver a feedback frame at the given position (motor frame).
void reportAt(ArmMotor &m, uint32_t node, uint8_t state, float pos)
{
    // The scaling is fixed at 12.5 rad, so pos comes out right only for models with that range.
    uint16_t p = ArmMotor::float_to_uint(pos, -12.5f, 12.5f, 16);
    // Speed and torque code 0x7FF stand next to the middle of their scales, so the motor appears
    // to be at rest.
    CanFrame f = toCan(feedback(0x70 + node, (uint8_t)node, state, p, 0x7FF, 0x7FF));
    m.Consume(f);
}

} // namespace

TEST(MotorServiceChoice, FirstMatchingRowDecides)
{
    for (const ChoiceCase &c : kChoices) {
        // Starts zeroed for every row, so nothing carries over from the row before.
        ServoDriveInfo d = {};
        d.homeCmd = c.homeCmd;
        d.enableCmd = c.enableCmd;
        d.posCmd = c.posCmd;
        d.torCmd = c.torCmd;
        d.modeCmd = c.modeCmd;
        d.mode = c.mode;
        EXPECT_EQ(MotorThread::chooseOperation(d, c.enable_cur, c.reported_mode), c.expect) << c.what;
    }
}

class MotorService : public MotorBoard {};

TEST_F(MotorService, EmptyListSendsNothing)
{
    runOnBoard([] {
        MotorThread::getInstance()->Callback();
        // Leaves time for a frame to reach the bus; checking at once could miss one that is still
        // queued.
        osDelay(10);
    });
    EXPECT_TRUE(bus.sent.empty());
}

TEST_F(MotorService, ListHoldsSixDistinctDriversSilently)
{
    std::string before, after;
    uint16_t after_repeat = 0, after_seventh = 0;
    runOnBoard([&] {
        MotorThread *svc = MotorThread::getInstance();
        ArmMotor *m[7];
        for (uint32_t i = 0; i < 7; i++) m[i] = newMotor(i + 1);
        svc->addMotor(1, m[0]);
        // The same driver a second time: a second entry would use up one of the six places and
        // serve the motor twice per pass.
        svc->addMotor(1, m[0]);
        after_repeat = svc->motorCount();
        // Five more drivers fill the list to its limit of six, so the next one is the first that
        // does not fit.
        for (int i = 1; i < 6; i++) svc->addMotor((uint16_t)(i + 1), m[i]);
        before = serial();
        svc->addMotor(7, m[6]);
        after_seventh = svc->motorCount();
        after = serial();
    });
    EXPECT_EQ(after_repeat, 1u) << "a driver added again is served once";
    EXPECT_EQ(after_seventh, 6u);
    EXPECT_EQ(before, after) << "the seventh is dropped without a line";
}

TEST_F(MotorService, InitAnsweredThenOnePassIsOneFramePerMotorAMillisecondApart)
{
    bus.responder = simpleMotors();
    int32_t results[6] = {};
    size_t init_frames = 0;
    runOnBoard([&] {
        ArmMotor *m[6];
        for (uint32_t i = 0; i < 6; i++) {
            m[i] = newMotor(i + 1);
            // A successful init also enters the motor in the service's list: nothing here calls
            // addMotor, yet the pass below serves all six.
            results[i] = m[i]->init();
        }
        init_frames = bus.sent.size();
        // Only one motor is asked to enable, so its frame must differ from the other five in the
        // same pass.
        m[2]->setEnableStatus(true);
        MotorThread::getInstance()->Callback();
        osDelay(5);
    });
    for (int32_t r : results) EXPECT_EQ(r, 0);
    std::string text = serial();
    for (int n = 1; n <= 6; n++) {
        EXPECT_NE(text.find("disable motor " + std::to_string(n) + " suc"), std::string::npos) << text;
    }
    // Each init: a read of the mode register (these motors have none and
    // do not answer it, so none counts as found enabled), then one disable
    // frame, answered at once.
    ASSERT_EQ(init_frames, 12u);
    // Frames come in pairs per motor: the even index is the mode read on 0x7FF with read code 0x33
    // and register 0x0A, the odd one the disable command on the motor's own identifier.
    for (int n = 0; n < 6; n++) {
        EXPECT_EQ(bus.sent[2 * n].frame.id, 0x7FFu);
        EXPECT_EQ(hex(bus.sent[2 * n].frame), "0" + std::to_string(n + 1) + "00330A00000000");
        EXPECT_EQ(bus.sent[2 * n + 1].frame.id, 0x101u + n);
        EXPECT_EQ(hex(bus.sent[2 * n + 1].frame), "FFFFFFFFFFFFFFFD");
    }

    std::vector<SentFrame> pass;
    for (size_t i = init_frames; i < bus.sent.size(); i++) {
        // Commands go out at 0x101 and above, while feedback identifiers are 0x71 to 0x76, so this
        // keeps the service's frames.
        if (bus.sent[i].frame.id >= 0x100) pass.push_back(bus.sent[i]);
    }
    ASSERT_EQ(pass.size(), 6u);
    for (int n = 0; n < 6; n++) {
        EXPECT_EQ(pass[n].frame.id, 0x101u + n);
        // 0xFC enables and 0xFD disables. The disable frame doubles as the poll for a motor that
        // is to stay off.
        EXPECT_EQ(pass[n].frame.data[7], n == 2 ? 0xFC : 0xFD) << "motor 3 asked to enable";
        // The wait after each frame is one kernel tick: the next frame goes
        // out in the following millisecond.
        if (n > 0) {
            // Whole milliseconds are compared, not the exact gap, because a frame may start at a
            // slightly different point within its tick.
            EXPECT_EQ(pass[n].start / kNsPerMs, pass[n - 1].start / kNsPerMs + 1) << n;
        }
    }
}

TEST_F(MotorService, InitWithoutAnswerGivesUpAfter100ms)
{
    // Nobody acknowledges, so neither the mode read nor the disable frames can be answered.
    bus.ack = false;
    int32_t result = 0;
    uint64_t took = 0;
    runOnBoard([&] {
        ArmMotor *m = newMotor(2);
        uint64_t t0 = osKernelGetTickCount();
        result = m->init();
        took = osKernelGetTickCount() - t0;
        EXPECT_FALSE(m->isOnline());
        // A failed init must not leave the motor in the list, or the service would go on sending
        // to it.
        EXPECT_EQ(MotorThread::getInstance()->motorCount(), 0u);
    });
    EXPECT_EQ(result, 2001);
    EXPECT_GE(took, 100u);
    // The margin above 100 ms covers the 5 ms of the mode read and the length of one poll.
    EXPECT_LT(took, 110u);
    EXPECT_NE(serial().find("disable motor 2 failed"), std::string::npos) << serial();
    EXPECT_EQ(serial().find("disable motor 2 suc"), std::string::npos);
    // The mode read, given up after 5 ms; then one disable frame per 5 ms
    // poll, none repeated by the controller.
    ASSERT_FALSE(bus.sent.empty());
    EXPECT_EQ(bus.sent[0].frame.id, 0x7FFu);
    // 100 ms at one frame per 5 ms makes 20 disable frames, plus the mode read makes 21; one
    // either way is allowed for timing.
    EXPECT_GE(bus.sent.size(), 20u);
    EXPECT_LE(bus.sent.size(), 22u);
    for (size_t i = 1; i < bus.sent.size(); i++) {
        EXPECT_EQ(bus.sent[i].frame.id, 0x102u);
        EXPECT_FALSE(bus.sent[i].acked);
    }
}

TEST_F(MotorService, PositionJumpGuardHoldsTheLatchedPosition)
{
    std::vector<float> sent_pos;
    runOnBoard([&] {
        ArmMotor *m = newMotor(1);
        // Waits a tick before reading the last frame, since SetTargetPos only queues it. The
        // position is the float at offset 0.
        auto lastPos = [&] {
            osDelay(1);
            sent_pos.push_back(floatAt(bus.sent.back().frame, 0));
        };
        reportAt(*m, 1, 1, 0.0f);
        // The target is 0.3 rad from the motor, beyond the 0.2 limit, so the frame must carry the
        // motor's own position instead.
        m->setMotorPosition(0.3, 1.0);
        m->SetTargetPos();
        lastPos();
        reportAt(*m, 1, 1, 0.05f); // the motor drifts; the latch stays
        // The target is still 0.25 away. Following the reported 0.05 here would let the joint
        // creep along with its own drift, so the first latched value must be sent again.
        m->SetTargetPos();
        lastPos();
        // Now 0.15 rad away, so the target itself is sent and the latch is released.
        m->setMotorPosition(0.2, 1.0); // back within 0.2 of the motor
        m->SetTargetPos();
        lastPos();
        reportAt(*m, 1, 1, 0.2f);
        // 0.4 rad away again. The new latch must be 0.2, where the motor is now, and not the 0
        // left from the first jump.
        m->setMotorPosition(0.6, 1.0); // a new jump latches afresh
        m->SetTargetPos();
        lastPos();
    });
    ASSERT_EQ(sent_pos.size(), 4u);
    // Held positions have passed through the 16-bit code and need a tolerance, while a target that
    // was let through is compared exactly.
    EXPECT_NEAR(sent_pos[0], 0.0f, 1e-3f);
    EXPECT_NEAR(sent_pos[1], 0.0f, 1e-3f);
    EXPECT_FLOAT_EQ(sent_pos[2], 0.2f);
    EXPECT_NEAR(sent_pos[3], 0.2f, 1e-3f);
    for (const SentFrame &s : bus.sent) EXPECT_EQ(s.frame.id, 0x101u) << "position-velocity channel";
}

TEST_F(MotorService, TorqueFrameCarriesThePresentPositionWithoutGains)
{
    board_fdcan::Frame sent;
    runOnBoard([&] {
        ArmMotor *m = newMotor(3);
        CanFrame mit = toCan(board_fdcan::Frame{0x73, 8, {0x03, 0x00, 0x33, 0x0A, 0x01, 0, 0, 0}});
        // The motor has to report MIT mode before its torque frames; they then go to the plain
        // node number, 0x003, and not to the position channel 0x103.
        m->Consume(mit);
        reportAt(*m, 3, 1, 1.5f);
        m->setTorque(2.0);
        m->SetTargetTor();
        osDelay(1);
        sent = bus.sent.back().frame;
    });
    EXPECT_EQ(sent.id, 0x003u);
    uint16_t p = (uint16_t)((sent.data[0] << 8) | sent.data[1]);
    // The position is decoded from feedback and encoded again for the command, and must arrive at
    // the same code.
    EXPECT_EQ(p, ArmMotor::float_to_uint(1.5f, -12.5f, 12.5f, 16));
    // With both gains at zero the position in the frame exerts no force, and the torque alone
    // acts.
    EXPECT_EQ(sent.data[3] & 0x0F, 0) << "kp high bits";
    EXPECT_EQ(sent.data[4], 0) << "kp low bits";
    EXPECT_EQ(sent.data[5], 0) << "kd high bits";
    EXPECT_EQ(sent.data[6] & 0xF0, 0) << "kd low bits";
    // Torque is the last 12-bit field: 2.0 gives 30 / 56 * 4095 = 2193.75, cut to 2193.
    uint16_t t = (uint16_t)(((sent.data[6] & 0xF) << 8) | sent.data[7]);
    EXPECT_EQ(t, ArmMotor::float_to_uint(2.0f, -28.0f, 28.0f, 12));
}

// A motor's MIT frames are packMitFrame's bytes for its ranges and gains,
// whatever came before: values that repeat, change in one field, cross the
// range limits, are not numbers, or are zeros of either sign. Torque frames
// carry no gains, position frames the motor's own.
TEST_F(MotorService, MitFramesArePackedFromTheTargetsWhateverCameBefore)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Target {
        double pos, vel, tor;
    };
    // Order matters here: repeated rows, a change of one field, and a return to the first target
    // would each expose bytes left over from an earlier frame.
    const Target targets[] = {
        {0.0, 0.0, 0.0},    {0.0, 0.0, 0.0},     {0.5, 0.0, 0.0},    {0.5, 0.0, 0.0},   {0.5, -2.0, 3.0},
        {0.5, -2.0, 3.0},   {-0.0, -2.0, -0.0},  {13.0, 45.0, 40.0}, {-1e9, -1e9, -1e9}, {nan, nan, nan},
        {nan, nan, nan},    {0.1, 0.25, -7.5},   {0.1, 0.25, -7.5},  {0.0, 0.0, 0.0},
    };
    struct Model {
        int32_t model;
        bool inverse;
    };
    const Model models[] = {{MOTOR_MODEL_4310, false}, {MOTOR_MODEL_4340, true}, {MOTOR_MODEL_6006, false},
                            {1234, false}};
    std::vector<std::string> sent, expected;
    runOnBoard([&] {
        uint32_t node = 1;
        for (const Model &md : models) {
            // The gains differ from the 500 and 3 used by newMotor, so default gains in a frame
            // would show up as a mismatch.
            drivers.emplace_back(
                new ArmMotor(md.model, node, MOTOR_CHANNEL_POS_VEL, 0x70 + node, md.inverse, 37.5f, 1.25f));
            ArmMotor *m = drivers.back().get();
            CanFrame mit = toCan(board_fdcan::Frame{0x70 + node, 8, {(uint8_t)node, 0x00, 0x33, 0x0A, 0x01, 0, 0, 0}});
            m->Consume(mit);
            // What packMitFrame makes of the stored target with these gains,
            // and what the motor sent for it.
            auto compare = [&](float kp, float kd, int32_t (ArmMotor::*send)()) {
                const ServoDriveInfo &d = m->driveInfo();
                uint8_t out[8];
                board_fdcan::Frame f{node, 8, {}};
                // The expected bytes are built from the stored target before the send, so the
                // inversion and the conversion to float are already in it, and only the packing is
                // compared.
                ArmMotor::packMitFrame(m->ranges(), d.Pos_f, d.Speed_f, kp, kd, d.torque_f, out);
                memcpy(f.data, out, 8);
                expected.push_back(hex(f));
                (m->*send)();
                osDelay(1);
                sent.push_back(hex(bus.sent.back().frame));
            };
            // Torque frames are sent for the unknown model as well; with empty ranges both sides
            // must agree on zeros.
            for (const Target &t : targets) {
                m->setMotorPosition(t.pos, t.vel, t.tor);
                compare(0.0f, 0.0f, &ArmMotor::SetTargetTor);
            }
            // The node number has to advance on this path too, because continue skips the
            // increment at the end of the loop.
            if (!(m->ranges().P_MAX > 0.0)) {
                node++;
                continue; // no range: every angle reads as 0 and the guard holds
            }
            // Position frames: the motor reports where the target is, so the
            // jump guard lets it through.
            for (const Target &t : {Target{0.25, 1.0, 0.0}, Target{0.25, 1.0, 0.0}, Target{-0.75, -1.0, 2.0}}) {
                m->setMotorPosition(t.pos, t.vel, t.tor);
                const ServoDriveInfo &d = m->driveInfo();
                // d.Pos_f is already in the motor's frame, so feedback built from it matches for
                // the inverted model too. Without this report the 1 rad step to -0.75 would be
                // held back by the guard.
                const uint16_t p = ArmMotor::float_to_uint(d.Pos_f, -12.5f, 12.5f, 16);
                CanFrame at = toCan(feedback(0x70 + node, (uint8_t)node, 1, p, 0x7FF, 0x7FF));
                m->Consume(at);
                compare(37.5f, 1.25f, &ArmMotor::SetTargetPos);
            }
            node++;
        }
    });
    // Four models with 14 torque targets and three models with 3 position targets make 65 pairs.
    // The sizes are checked first because the loop indexes both vectors.
    ASSERT_EQ(sent.size(), expected.size());
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(sent[i], expected[i]) << "frame " << i;
    }
}

TEST_F(MotorService, ModeWriteForANodeOutsideTheArmStillSendsWithByteZeroClear)
{
    int32_t result = 0;
    runOnBoard([&] {
        ArmMotor *m = newMotor(7);
        (void)m->init(); // nobody answers node 7, but the driver is now set up
        // init has already sent frames, so the count starts here and the mode write must add
        // exactly one.
        size_t before = bus.sent.size();
        m->setMotorMode(MOTOR_MODE_MIT);
        result = m->SetModeCmd();
        osDelay(1);
        ASSERT_EQ(bus.sent.size(), before + 1);
    });
    // The error comes back although the frame went out, so -1 here does not mean that nothing was
    // sent. The bytes are the ones packModeFrame leaves for node 7.
    EXPECT_EQ(result, -1);
    EXPECT_EQ(bus.sent.back().frame.id, 0x7FFu);
    EXPECT_EQ(hex(bus.sent.back().frame), "0000550A01000000");
}

TEST_F(MotorService, TwentiethRefusedWriteTakesTheMotorOfflineAndAFrameBringsItBack)
{
    bus.responder = simpleMotors();
    runOnBoard([&] {
        ArmMotor *m = newMotor(1);
        ASSERT_EQ(m->init(), 0);
        // State 1 makes the motor count as enabled, so the later check that enableCur has dropped
        // means something. The target of 0.1 lies within the jump limit.
        reportAt(*m, 1, 1, 0.0f);
        m->setEnableStatus(true);
        m->setMotorPosition(0.1, 1.0);
        bus.stuck = true;

        // Three frames fill the transmit FIFO, then every write is refused.
        for (int i = 0; i < 3 + 19; i++) m->SetTargetPos();
        // The first three calls are queued and count no error, so 22 calls give 19 refusals, one
        // short of the limit.
        EXPECT_EQ(m->curErrorCount(), 19u);
        EXPECT_TRUE(m->isOnline());
        EXPECT_TRUE(m->driveInfo().posCmd);

        m->SetTargetPos();
        EXPECT_EQ(m->curErrorCount(), 20u);
        EXPECT_FALSE(m->isOnline());
        EXPECT_FALSE(m->enableCur());
        // The commands are dropped along with the motor, so an old target is not carried out when
        // it comes back.
        EXPECT_FALSE(m->driveInfo().posCmd);
        EXPECT_FALSE(m->driveInfo().torCmd);
        EXPECT_FALSE(m->driveInfo().modeCmd);
        bool enable = true;
        EXPECT_EQ(m->getEnableStatus(enable), 5004);
        // Now only enable frames: the service asks for the enable state.
        EXPECT_EQ(MotorThread::chooseOperation(*m), Op::SendStat);

        m->SendStat();
        EXPECT_EQ(m->curErrorCount(), 21u) << "counting goes on past 20";
        EXPECT_EQ(m->totalErrorCount(), 21u);

        // The answers to the queued frames are what brings the motor online. They reset the
        // current count, while the total keeps its 21.
        bus.unstick(); // queued frames go out and are answered
        osDelay(5);
        EXPECT_TRUE(m->isOnline());
        EXPECT_EQ(m->curErrorCount(), 0u);
        EXPECT_EQ(m->totalErrorCount(), 21u);
        EXPECT_EQ(m->getEnableStatus(enable), 0);
    });
    EXPECT_NE(serial().find("send failed! "), std::string::npos);
}

TEST_F(MotorService, ZeroRequestIsConfirmedByTheMotorOrTimesOut)
{
    // Node 1 answers save-zero with position 0; node 2 stays at 1 rad.
    bus.responder = [](const board_fdcan::Frame &in, board_fdcan::Frame &reply) {
        uint32_t node = in.id & 0xF;
        // Byte 7 = 0xFE is the save-zero command. Node 2 answers it as well, but with an unchanged
        // position, so an answer alone must not count as success.
        float pos = (node == 1 && in.data[7] == 0xFE) ? 0.0f : 1.0f;
        reply = feedback(0x70 + node, (uint8_t)node, 0, ArmMotor::float_to_uint(pos, -12.5f, 12.5f, 16), 0x7FF,
                         0x7FF);
        return true;
    };
    // -2 is not a result the test expects, so a call that never ran cannot pass for a success.
    int32_t ok = -2, late = -2;
    uint32_t late_ms = 0;
    float late_target = 0;
    runOnBoard([&] {
        ArmMotor *a = newMotor(1);
        ArmMotor *b = newMotor(2);
        ASSERT_EQ(a->init(), 0);
        ASSERT_EQ(b->init(), 0);
        reportAt(*a, 1, 0, 1.0f);
        a->setMotorPosition(1.0, 1.0);
        // The argument is the time allowed in milliseconds, and homeCmd holds it until the request
        // has been carried out.
        a->setHome(200);
        EXPECT_EQ(MotorThread::chooseOperation(*a), Op::SetHome);
        bool pending = false;
        // While the request waits, the result is 0 as well; only the pending flag tells a request
        // not yet done from a success.
        EXPECT_EQ(a->getHomeResult(pending), 0);
        EXPECT_TRUE(pending);
        ok = a->SetHomeCmd();
        EXPECT_EQ(a->getHomeResult(pending), 0);
        EXPECT_FALSE(pending);
        EXPECT_EQ(a->driveInfo().homeCmd, 0u);
        // The target has to follow the new zero. Left at 1.0 it would now mean a point one radian
        // away from where the joint stands.
        EXPECT_FLOAT_EQ(a->driveInfo().Pos_f, 0.0f);

        b->setMotorPosition(1.0, 1.0);
        b->setHome(50);
        uint32_t t0 = osKernelGetTickCount();
        late = b->SetHomeCmd();
        late_ms = osKernelGetTickCount() - t0;
        // The zero did not move, so the target must keep its old value, unlike in the confirmed
        // case.
        late_target = b->driveInfo().Pos_f;
        EXPECT_EQ(b->driveInfo().homeCmd, 0u) << "the request is consumed either way";
        bool late_pending = true;
        EXPECT_EQ(b->getHomeResult(late_pending), 3006) << "and its outcome kept";
        EXPECT_FALSE(late_pending);
    });
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(late, 3006);
    EXPECT_GE(late_ms, 50u);
    // The call blocks for the whole 50 ms, and the 12 ms on top allow for the last poll.
    EXPECT_LT(late_ms, 50u + 12u);
    EXPECT_FLOAT_EQ(late_target, 1.0f);
    EXPECT_EQ(count(serial(), "SetHome called"), 2u);
    EXPECT_NE(serial().find("W/MOTOR"), std::string::npos);
}

namespace {

// Motors that also keep a mode register: a write to 0x7FF is answered with
// the register reply; silent nodes answer nothing.
struct RegisterMotors {
    uint8_t state[8] = {};
    // Indexed by node, so entry 0 is unused. The motors start in mode 2, position-velocity.
    uint8_t mode[8] = {0, 2, 2, 2, 2, 2, 2, 2};
    bool silent[8] = {};

    ScriptedBus::Responder responder()
    {
        // Captures this, so the object must outlive its use by the bus. In return a test can
        // change silent while the bus is running.
        return [this](const board_fdcan::Frame &in, board_fdcan::Frame &reply) {
            // Register frames share the identifier 0x7FF and name the node in byte 0; other frames
            // carry it in the low nibble of the identifier.
            uint32_t node = in.id == 0x7FF ? in.data[0] : (in.id & 0xF);
            if (node == 0 || node > 6 || silent[node]) return false;
            if (in.id == 0x7FF) {
                // Only a write (0x55) changes the mode. A read (0x33) falls through to the same
                // reply, which returns the code it was sent.
                if (in.data[2] == 0x55) mode[node] = in.data[4];
                reply = board_fdcan::Frame{0x70 + node, 8, {(uint8_t)node, 0, in.data[2], 0x0A, mode[node], 0, 0, 0}};
                return true;
            }
            // Enable and disable share the identifier with position frames, so the 0xFF filling is
            // checked as well. In 00 00 00 00 00 00 80 3F byte 6 is 0x80, and the frame is not
            // taken for a command.
            if ((in.id & 0x700) == 0x100 && in.data[6] == 0xFF && in.data[0] == 0xFF) {
                if (in.data[7] == 0xFC) state[node] = 1;
                if (in.data[7] == 0xFD) state[node] = 0;
            }
            reply = feedback(0x70 + node, (uint8_t)node, state[node], 0x7FFF, 0x7FF, 0x7FF);
            return true;
        };
    }
};

// The frames of each service pass, as "ID:DATA" words, motor replies left out.
std::vector<std::vector<std::string>> passes(ScriptedBus &bus, int n)
{
    std::vector<std::vector<std::string>> out;
    for (int k = 0; k < n; k++) {
        // Remembers where this pass starts, since bus.sent grows over the whole test.
        size_t from = bus.sent.size();
        MotorThread::getInstance()->Callback();
        // The last frame of the pass is only queued when Callback returns; without the wait it
        // would be counted in the next pass.
        osDelay(1);
        std::vector<std::string> words;
        for (size_t i = from; i < bus.sent.size(); i++) {
            const board_fdcan::Frame &f = bus.sent[i].frame;
            if (f.id >= 0x71 && f.id <= 0x76) continue;
            char id[8];
            // Three digits keep identifiers such as 001 at a fixed width for the string
            // comparisons.
            snprintf(id, sizeof id, "%03X:", (unsigned)f.id);
            words.push_back(id + hex(f));
        }
        out.push_back(words);
    }
    return out;
}

} // namespace

// A mode change is written until the motor reports it, with the first
// command of that mode right behind it in the same pass; once confirmed the
// command (or, with none, a poll that brings feedback) follows every pass.
TEST_F(MotorService, ModeChangeCarriesItsFirstCommandAndHeldMotorsArePolled)
{
    RegisterMotors world;
    bus.responder = world.responder();
    std::vector<std::vector<std::string>> enter, drag, leave, hold;
    runOnBoard([&] {
        ArmMotor *m = newMotor(1);
        ASSERT_EQ(m->init(), 0);
        m->setEnableStatus(true);
        (void)passes(bus, 1); // enable
        m->setMotorMode(MOTOR_MODE_MIT);
        m->setTorque(2.0);
        // The motor still reports position mode here, so this pass needs both the mode write and
        // the torque frame. Its reply confirms the mode, and the two passes after it carry torque
        // alone.
        enter = passes(bus, 1);
        drag = passes(bus, 2);
        m->setMotorMode(MOTOR_MODE_POS_VEL);
        // The simulated motor reports code 0x7FFF, about 0 rad, so a target of 0 passes the jump
        // guard and goes out unchanged.
        m->setMotorPosition(0.0, 1.0);
        leave = passes(bus, 2);
        // The mode is already confirmed, but the call also drops the old position target: the
        // following passes poll instead of repeating it.
        m->setMotorMode(MOTOR_MODE_POS_VEL); // robot init: mode only, no target
        hold = passes(bus, 2);
    });
    uint8_t mit[8];
    // Gains are zero in a torque frame. Position 0 encodes to 0x7FFF, the code the motor reports,
    // so the frame can be built without asking the driver for its position.
    ArmMotor::packMitFrame(drivers.back()->ranges(), 0.0f, 0.0f, 0.0f, 0.0f, 2.0f, mit);
    board_fdcan::Frame mf{0x001, 8, {}};
    memcpy(mf.data, mit, 8);
    const std::string torque = "001:" + hex(mf);
    EXPECT_EQ(enter[0], (std::vector<std::string>{"7FF:0100550A01000000", torque}));
    for (const auto &p : drag) EXPECT_EQ(p, std::vector<std::string>{torque}) << "confirmed: torque only";
    // The order inside the pass counts: the mode write must come before the command that relies on
    // it. The command is position 0 followed by speed 1.0.
    EXPECT_EQ(leave[0], (std::vector<std::string>{"7FF:0100550A02000000", "101:000000000000803F"}));
    EXPECT_EQ(leave[1], std::vector<std::string>{"101:000000000000803F"});
    for (const auto &p : hold) {
        // The poll is the enable frame because the motor is meant to be enabled; a disable frame
        // would switch it off while holding.
        EXPECT_EQ(p, std::vector<std::string>{"101:FFFFFFFFFFFFFFFC"}) << "polled, so feedback keeps coming";
    }
}

// Silence while served: the motor's frames are still taken off the bus, but
// three unanswered ones take it offline (one line), and its next answer
// brings it back (one line).
TEST_F(MotorService, ThreeUnansweredFramesTakeAMotorOfflineUntilItAnswers)
{
    RegisterMotors world;
    bus.responder = world.responder();
    std::vector<bool> online;
    int32_t status_off = 0, status_back = -1;
    runOnBoard([&] {
        ArmMotor *a = newMotor(1);
        ArmMotor *b = newMotor(2);
        ASSERT_EQ(a->init(), 0);
        ASSERT_EQ(b->init(), 0);
        // Silenced only after init, which needs an answer to succeed.
        world.silent[2] = true;
        for (int k = 0; k < 4; k++) {
            (void)passes(bus, 1);
            // Sampled after each pass, so the vector shows at which one the state changes: still
            // online after two unanswered frames, offline from the third.
            online.push_back(b->isOnline());
        }
        bool en = false;
        status_off = b->getEnableStatus(en);
        EXPECT_TRUE(a->isOnline()) << "the other motor is untouched";
        // A motor that is offline is still polled, and that is what gives it a frame to answer.
        world.silent[2] = false;
        (void)passes(bus, 2);
        status_back = b->getEnableStatus(en);
    });
    EXPECT_EQ(online, (std::vector<bool>{true, true, false, false}));
    EXPECT_EQ(status_off, 5004);
    EXPECT_EQ(status_back, 0);
    // The fourth silent pass adds no further line: the change of state is logged, not each missing
    // answer.
    EXPECT_EQ(count(serial(), "motor 2 offline: no answer"), 1u) << serial();
    EXPECT_EQ(count(serial(), "motor 2 answers again"), 1u) << serial();
    EXPECT_EQ(count(serial(), "motor 1 offline"), 0u);
}
