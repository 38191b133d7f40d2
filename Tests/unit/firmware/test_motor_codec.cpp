// Joint motor driver: frame layouts and scaling, feedback decoding, the
// direction flag, fault codes with their log lines.
#include <cmath>
#include <limits>

#include "arm_motor.h"
#include "motor_test_support.h"

using namespace motortest;

namespace {

// Wraps raw bytes in a bus frame so that hex() can print them. Only len and data are filled in,
// and n must not exceed the eight data bytes.
std::string bytes(const uint8_t *d, int n)
{
    board_fdcan::Frame f;
    f.len = (uint8_t)n;
    memcpy(f.data, d, (size_t)n);
    return hex(f);
}

// The frame starts zeroed, so a list shorter than eight bytes leaves the rest at 0. The copy has
// no bound of its own: the list must fit into data.
CanFrame frameOf(uint32_t id, std::initializer_list<uint8_t> data)
{
    CanFrame f = {};
    f.can_id = id;
    f.size = (uint8_t)data.size();
    int i = 0;
    for (uint8_t b : data) f.data[i++] = b;
    return f;
}

// Takes the raw field codes, not physical values, so a test can hit exact codes such as 0xFFFF.
// All eight bytes are copied whatever the length says.
CanFrame feedbackFrame(uint32_t id, uint8_t node, uint8_t state, uint16_t p, uint16_t v, uint16_t t, uint8_t temp = 30)
{
    board_fdcan::Frame b = feedback(id, node, state, p, v, t, temp);
    CanFrame f = {};
    f.can_id = b.id;
    f.size = b.len;
    memcpy(f.data, b.data, 8);
    return f;
}

const motor_base_parameter &ranges4340()
{
    // Static, so that the reference handed out still points at a living motor after the call.
    static ArmMotor m(MOTOR_MODEL_4340, 1, 0x100, 0x71, false, 500.0f, 3.0f);
    return m.ranges();
}

} // namespace

TEST(MotorCodec, MitFrameOfModel4340AtRestWithDefaultGains)
{
    uint8_t out[8];
    // Position and speed 0 sit mid-range, at 32767.5 and 2047.5, and the fraction is cut off. A kd
    // of 3 out of 5 gives 0.6 * 4095 = 2457. The fields are packed high bits first as 16, 12, 12,
    // 12 and 12 bits, so byte 3 holds the low nibble of v and the high nibble of kp, and byte 6
    // does the same for kd and torque.
    ArmMotor::packMitFrame(ranges4340(), 0.0f, 0.0f, 500.0f, 3.0f, 0.0f, out);
    // p = 0x7FFF, v = 2047, kp = 4095, kd = 2457 (0x999), t = 2047
    EXPECT_EQ(bytes(out, 8), "7FFF7FFFFF9997FF");
}

// One call of float_to_uint: x is limited to lo..hi, then scaled to an unsigned code of the given
// number of bits.
struct ClampCase {
    const char *what;
    float x, lo, hi;
    int bits;
    uint16_t expect;
};

TEST(MotorCodec, ValuesAreLimitedToTheModelRangeBeforeScaling)
{
    // Comparisons with NaN are false, so limiting by comparison alone would let it through to an
    // integer conversion that has no defined result.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Half torque: (14 + 28) / 56 * 4095 = 3071.25, cut to 3071. NaN is encoded as the value 0,
    // not as code 0: in the symmetric position range that is the middle, 32767, while in a gain
    // range starting at 0 it is code 0. The empty range has a width of 0 and must give 0 instead
    // of a division by it.
    const ClampCase cases[] = {
        {"torque at max", 28.0f, -28.0f, 28.0f, 12, 4095},
        {"torque half", 14.0f, -28.0f, 28.0f, 12, 3071},
        {"torque above max", 40.0f, -28.0f, 28.0f, 12, 4095},
        {"torque below min", -28.5f, -28.0f, 28.0f, 12, 0},
        {"position above max", 13.0f, -12.5f, 12.5f, 16, 65535},
        {"position far below min", -1e9f, -12.5f, 12.5f, 16, 0},
        {"kp above range", 600.0f, 0.0f, 500.0f, 12, 4095},
        {"kd negative", -1.0f, 0.0f, 5.0f, 12, 0},
        {"NaN position counts as zero", nan, -12.5f, 12.5f, 16, 32767},
        {"NaN gain counts as zero", nan, 0.0f, 500.0f, 12, 0},
        {"empty range (unknown model)", 3.0f, 0.0f, 0.0f, 12, 0},
    };
    for (const ClampCase &c : cases) {
        EXPECT_EQ(ArmMotor::float_to_uint(c.x, c.lo, c.hi, c.bits), c.expect) << c.what;
    }
}

TEST(MotorCodec, OutOfRangeTorqueDoesNotSpillIntoTheDampingField)
{
    uint8_t out[8];
    // Unlimited, 40 N.m would scale to 0x136C: its high bits would land in
    // byte 6 as a different torque.
    ArmMotor::packMitFrame(ranges4340(), 0.0f, 0.0f, 500.0f, 3.0f, 40.0f, out);
    // 40 is limited to 28, code 0xFFF. Byte 6 keeps the low nibble of kd (0x999) above the top
    // nibble of the torque, hence 0x9F.
    EXPECT_EQ(out[6], 0x9F);
    EXPECT_EQ(out[7], 0xFF);
    ArmMotor::packMitFrame(ranges4340(), 0.0f, 0.0f, 500.0f, 3.0f, -40.0f, out);
    // -40 is limited to -28, code 0, so only the kd nibble is left in byte 6.
    EXPECT_EQ(out[6], 0x90);
    EXPECT_EQ(out[7], 0x00);
}

TEST(MotorCodec, OtherFrameLayouts)
{
    uint8_t out[8];
    // Floats go out as IEEE 754 single precision, low byte first: 1.0 is 0x3F800000 and is sent as
    // 00 00 80 3F.
    ArmMotor::packPosVelFrame(1.0f, -1.0f, out);
    EXPECT_EQ(bytes(out, 8), "0000803F000080BF");
    ArmMotor::packVelFrame(2.5f, out);
    // A speed frame is a single float, so only four bytes are compared; the buffer is shared with
    // the call before.
    EXPECT_EQ(bytes(out, 4), "00002040");
    ArmMotor::packCommandFrame(ArmMotor::kCmdDisable, out);
    EXPECT_EQ(bytes(out, 8), "FFFFFFFFFFFFFFFD");

    // Byte 0 is the node, byte 2 the write code 0x55, byte 3 the register 0x0A, and the mode value
    // starts at byte 4.
    EXPECT_EQ(ArmMotor::packModeFrame(3, MOTOR_MODE_MIT, out), 0);
    EXPECT_EQ(bytes(out, 8), "0300550A01000000");
    EXPECT_EQ(ArmMotor::packModeFrame(3, MOTOR_MODE_VEL, out), 0);
    EXPECT_EQ(bytes(out, 8), "0300550A02000000") << "anything but MIT is written as position-velocity";
    // Node 7 is refused through the return value, yet the buffer is still written in full with
    // byte 0 cleared. SetModeCmd sends such a frame all the same, so both halves of this behaviour
    // matter.
    EXPECT_EQ(ArmMotor::packModeFrame(7, MOTOR_MODE_MIT, out), -1);
    EXPECT_EQ(bytes(out, 8), "0000550A01000000");
}

TEST(MotorCodec, UnknownModelHasEmptyRangesAndEncodesWithoutFault)
{
    ArmMotor m(1234, 1, 0x100, 0x71, false, 500.0f, 3.0f);
    EXPECT_EQ(m.ranges().P_MAX, 0.0);
    EXPECT_EQ(m.ranges().T_MIN, 0.0);
    uint8_t out[8];
    // Gains of 500 and 3 come out as 0 too, so the gain ranges of an unknown model are as empty as
    // those of position and torque.
    ArmMotor::packMitFrame(m.ranges(), 1.0f, 1.0f, 500.0f, 3.0f, 1.0f, out);
    EXPECT_EQ(bytes(out, 8), "0000000000000000");
}

// ---- reception (the driver's Consume, called as the dispatcher would) ----

class MotorDecode : public MotorBoard {};

// The scale has an even number of codes and therefore none for exactly zero: 32768 / 65535 * 25 -
// 12.5 is about 0.00019, and 0x7FFF lies just as far below zero. One expected value serves the
// three models because they share the 12.5 rad position range.
TEST_F(MotorDecode, PositionCode0x8000DecodesSlightlyAboveZeroForEveryModel)
{
    runOnBoard([] {
        const int32_t models[] = {MOTOR_MODEL_4310, MOTOR_MODEL_4340, MOTOR_MODEL_6006};
        for (int32_t model : models) {
            ArmMotor m(model, 2, 0x100, 0x72, false, 500.0f, 3.0f);
            // Byte 0 carries the state in its high nibble and the node in its low one, so 0x12 is
            // state 1 from node 2. The last two bytes are temperatures; the getter returns the
            // second, 31, which is why they differ here.
            CanFrame f = frameOf(0x72, {0x12, 0x80, 0x00, 0x80, 0x08, 0x00, 25, 31});
            m.Consume(f);
            EXPECT_FLOAT_EQ(m.motorInfo().pos, 1.9073486e-4f) << model;
            EXPECT_EQ(m.motorInfo().status, 1);
            EXPECT_TRUE(m.enableCur());
            int tem = 0;
            m.getMotorTemperature(tem);
            EXPECT_EQ(tem, 31);
        }
    });
}

TEST_F(MotorDecode, FullScaleFieldsDecodeToTheRangeOfTheModel)
{
    runOnBoard([] {
        ArmMotor m(MOTOR_MODEL_4310, 4, 0x100, 0x74, false, 500.0f, 3.0f);
        // Uses both ends of the scale: the highest code must give the upper limit and code 0 the
        // lower one, here -30 for the speed.
        CanFrame f = feedbackFrame(0x74, 4, 1, 0xFFFF, 0x000, 0xFFF);
        m.Consume(f);
        EXPECT_FLOAT_EQ(m.motorInfo().pos, 12.5f);
        EXPECT_FLOAT_EQ(m.motorInfo().vel, -30.0f);
        EXPECT_FLOAT_EQ(m.motorInfo().tor, 10.0f);
    });
}

TEST_F(MotorDecode, ModeRegisterReplySetsTheReportedModeOnly)
{
    runOnBoard([] {
        ArmMotor m(MOTOR_MODEL_4340, 1, 0x100, 0x71, false, 500.0f, 3.0f);
        int mode = 0;
        m.getMotorMode(mode);
        EXPECT_EQ(mode, 2) << "reported mode before any reply";

        // Read as feedback, byte 0 would mean state 0 and bytes 1 and 2 position code 0x0033,
        // about -12.48 rad. The register reply has to be told apart before any field is decoded.
        CanFrame mit = frameOf(0x71, {0x01, 0x00, 0x33, 0x0A, 0x01, 0x00, 0x00, 0x00});
        m.Consume(mit);
        m.getMotorMode(mode);
        EXPECT_EQ(mode, 1);

        CanFrame pv = frameOf(0x71, {0x01, 0x00, 0x33, 0x0A, 0x02, 0x00, 0x00, 0x00});
        m.Consume(pv);
        m.getMotorMode(mode);
        EXPECT_EQ(mode, 2);
        // Taken as feedback it would have set the state and a position near -12.5.
        EXPECT_EQ(m.motorInfo().status, -1);
        EXPECT_FLOAT_EQ(m.motorInfo().pos, 0.0f);
        // A register reply is enough to count the motor as online, although no feedback has come
        // yet and its status is still -1.
        EXPECT_TRUE(m.isOnline());
    });
}

TEST_F(MotorDecode, FrameFromAnotherIdentifierIsLoggedAndIgnored)
{
    runOnBoard([] {
        ArmMotor m(MOTOR_MODEL_4340, 1, 0x100, 0x71, false, 500.0f, 3.0f);
        // 0x78 falls into the same dispatch slot as 0x71 (8 modulo 7 is 1), so the dispatcher can
        // really hand this frame to the driver. Its node and contents would be valid; only the
        // identifier is wrong.
        CanFrame f = feedbackFrame(0x78, 1, 1, 0x9000, 0x7FF, 0x7FF);
        m.Consume(f);
        EXPECT_FALSE(m.isOnline());
        EXPECT_EQ(m.motorInfo().status, -1);
    });
    // The log mixes number bases: 113 is 0x71 in decimal, while the received identifier is printed
    // in hexadecimal.
    EXPECT_NE(serial().find("consume can id not match. node:1 master:113 recv:78"), std::string::npos) << serial();
}

// The power-up pattern says the angle is not known: its values (every
// field at its maximum) are not taken, the motor counts as not reporting
// until a genuine feedback frame, and its mode is to be written again.
TEST_F(MotorDecode, PowerCyclePatternIsReportedButNotTakenAsAPosition)
{
    runOnBoard([] {
        ArmMotor m(MOTOR_MODEL_4340, 3, 0x100, 0x73, false, 500.0f, 3.0f);
        // The motor first reports MIT mode, so that asking for MIT leaves nothing pending. Without
        // this the later check of modePending would prove nothing.
        CanFrame mode = frameOf(0x73, {0x03, 0x00, 0x55, 0x0A, 0x01, 0x00, 0x00, 0x00});
        m.Consume(mode);
        m.setMotorMode(MOTOR_MODE_MIT);
        EXPECT_FALSE(m.modePending());
        uint16_t p = ArmMotor::float_to_uint(0.7f, -12.5f, 12.5f, 16);
        CanFrame before = feedbackFrame(0x73, 3, 1, p, 2047, 2047);
        m.Consume(before);

        CanFrame f = frameOf(0x73, {0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
        m.Consume(f);
        EXPECT_NEAR(m.motorInfo().pos, 0.7f, 1e-3f) << "the last real position stays";
        int tem = 0;
        m.getMotorTemperature(tem);
        // 255 is what the pattern carries in the temperature byte.
        EXPECT_NE(tem, 255);
        EXPECT_FALSE(m.enableCur());
        bool en = true;
        EXPECT_EQ(m.getEnableStatus(en), 5004) << "no position to trust yet";
        EXPECT_TRUE(m.modePending()) << "the mode is written again";

        p = ArmMotor::float_to_uint(0.65f, -12.5f, 12.5f, 16);
        // State 0 is used on purpose: a disabled motor with a real position ends the condition, so
        // it is the position that counts and not being enabled.
        CanFrame real = feedbackFrame(0x73, 3, 0, p, 2047, 2047);
        m.Consume(real);
        EXPECT_EQ(m.getEnableStatus(en), 0);
        EXPECT_NEAR(m.motorInfo().pos, 0.65f, 1e-3f);
    });
    EXPECT_EQ(count(serial(), "The servo motor get pow again. The angle has error.\r\n"), 1u) << serial();
}

TEST_F(MotorDecode, InverseFlagNegatesEverythingCrossingTheInterface)
{
    runOnBoard([] {
        ArmMotor inv(MOTOR_MODEL_4340, 1, 0x100, 0x71, true, 500.0f, 3.0f);
        ArmMotor fwd(MOTOR_MODEL_4340, 2, 0x100, 0x72, false, 500.0f, 3.0f);

        inv.setMotorPosition(0.5, 1.0);
        EXPECT_FLOAT_EQ(inv.driveInfo().Pos_f, -0.5f);
        EXPECT_FLOAT_EQ(inv.driveInfo().Speed_f, -1.0f);
        fwd.setMotorPosition(0.5, 1.0);
        EXPECT_FLOAT_EQ(fwd.driveInfo().Pos_f, 0.5f);
        EXPECT_FLOAT_EQ(fwd.driveInfo().Speed_f, 1.0f);

        // Motor at +2.0 rad (code from the scaling), moving and pushing.
        uint16_t p = ArmMotor::float_to_uint(2.0f, -12.5f, 12.5f, 16);
        // Speed and torque code 3000 lie above the middle, 2047, so both are positive in the
        // motor's frame and must come out negative.
        CanFrame f = feedbackFrame(0x71, 1, 1, p, 3000, 3000);
        inv.Consume(f);
        double pos = 0, vel = 0, tor = 0;
        inv.getMotorPosition(pos);
        inv.getVelocity(vel);
        inv.getTorque(tor);
        EXPECT_DOUBLE_EQ(pos, -(double)inv.motorInfo().pos);
        // Encoding cuts 2.0 to a step of 25 / 65535, about 0.0004 rad, so this check needs a
        // tolerance; the comparison with motorInfo is exact.
        EXPECT_NEAR(pos, -2.0, 1e-3);
        EXPECT_DOUBLE_EQ(vel, -(double)inv.motorInfo().vel);
        EXPECT_LT(vel, 0.0);
        EXPECT_DOUBLE_EQ(tor, -(double)inv.motorInfo().tor);

        // A torque command holds the present position, in the motor's frame.
        inv.setTorque(3.0);
        EXPECT_FLOAT_EQ(inv.driveInfo().torque_f, -3.0f);
        // motorInfo is already in the motor's frame, so the held position is taken over unchanged.
        // Negating it would order the joint to the mirrored angle, 4 rad away.
        EXPECT_FLOAT_EQ(inv.driveInfo().Pos_f, inv.motorInfo().pos);
        EXPECT_TRUE(inv.driveInfo().torCmd);
        // The position command set at the start must be cleared by the torque command, since with
        // both flags set the service sends neither and only polls.
        EXPECT_FALSE(inv.driveInfo().posCmd);

        // An MIT command's target, speed and torque turn with the joint.
        inv.setImpedance(0.5f, 0.2f, 100.0f, 1.0f, 1.5f);
        EXPECT_FLOAT_EQ(inv.driveInfo().Pos_f, -0.5f);
        EXPECT_FLOAT_EQ(inv.driveInfo().Speed_f, -0.2f);
        EXPECT_FLOAT_EQ(inv.driveInfo().torque_f, -1.5f);
    });
}

// The line is searched for literally in the serial text, braces included.
struct FaultCase {
    uint8_t state;
    int32_t code;
    const char *line;
};

TEST_F(MotorDecode, FaultStatesBecomeCodesWithTheirLines)
{
    // The codes do not follow the order of the states, so the mapping is a table and not an
    // offset. Static, so that the lambda can use it without capturing.
    static const FaultCase cases[] = {
        {8, 4003, "nodeID_:{}  超压\r\n"},
        {9, 4004, "nodeID_:{}  欠压\r\n"},
        {10, 4001, "nodeID_:{}  过流\r\n"},
        {11, 4006, "nodeID_:{}  mos过温\r\n"},
        {12, 4005, "nodeID_:{}  电机线圈过温\r\n"},
        {13, 5003, "nodeID_:{}  通讯丢失\r\n"},
        {14, 4002, "nodeID_:{}  过载\r\n"},
    };
    runOnBoard([] {
        ArmMotor m(MOTOR_MODEL_4340, 1, 0x100, 0x71, false, 500.0f, 3.0f);
        for (const FaultCase &c : cases) {
            // Clearing for each case keeps the counts below to this fault alone: one line from
            // Consume and two from the two queries.
            serial_capture_clear();
            CanFrame f = feedbackFrame(0x71, 1, c.state, 0x7FFF, 0x7FF, 0x7FF);
            m.Consume(f);
            // Both starting values are tried, because one alone could not show whether the flag
            // was left untouched or written with the same value.
            for (bool before : {true, false}) {
                bool enable = before;
                EXPECT_EQ(m.getEnableStatus(enable), c.code) << (int)c.state;
                EXPECT_EQ(enable, before) << "a fault leaves the caller's flag alone";
            }
            std::string text = serial();
            EXPECT_EQ(count(text, "nodeID_: {} occur error: {}\r\n"), 1u) << text;
            EXPECT_EQ(count(text, c.line), 2u) << "one line per query: " << text;
            EXPECT_NE(text.find("E/MOTOR"), std::string::npos) << text;
        }
    });
}

TEST_F(MotorDecode, EnableStatusOfHealthyOfflineAndUnknownStates)
{
    runOnBoard([] {
        ArmMotor m(MOTOR_MODEL_4340, 1, 0x100, 0x71, false, 500.0f, 3.0f);
        bool enable = true;
        EXPECT_EQ(m.getEnableStatus(enable), 5004) << "before any frame";
        EXPECT_TRUE(enable);

        CanFrame on = feedbackFrame(0x71, 1, 1, 0x7FFF, 0x7FF, 0x7FF);
        m.Consume(on);
        // Before each query the flag holds the opposite of the expected result, so a call that
        // does not write it fails the test.
        enable = false;
        EXPECT_EQ(m.getEnableStatus(enable), 0);
        EXPECT_TRUE(enable);

        CanFrame off = feedbackFrame(0x71, 1, 0, 0x7FFF, 0x7FF, 0x7FF);
        m.Consume(off);
        EXPECT_EQ(m.getEnableStatus(enable), 0);
        EXPECT_FALSE(enable);

        // State 5 is neither 0 or 1 nor one of the fault states 8 to 14.
        CanFrame odd = feedbackFrame(0x71, 1, 5, 0x7FFF, 0x7FF, 0x7FF);
        m.Consume(odd);
        EXPECT_EQ(m.getEnableStatus(enable), 0);
        EXPECT_TRUE(enable) << "any other non-zero state counts as enabled";
    });
}
