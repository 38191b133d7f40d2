// The simulated servo motor: one reply per frame addressed to it, its
// states and faults, the mode register, the torque laws of its modes,
// save-zero, silence and the marker reply after a power cycle.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "servo_motor.h"

using world::Frame;
using world::ServoMode;
using world::ServoMotor;
using world::ServoRanges;

namespace {

Frame make(uint32_t id, std::vector<uint8_t> b)
{
    Frame f;
    f.id = id;
    f.len = (uint8_t)b.size();
    for (size_t i = 0; i < b.size(); ++i) f.data[i] = b[i];
    return f;
}

Frame cmd(uint32_t node, uint8_t c) { return make(0x100 | node, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, c}); }

Frame pv(uint32_t node, float pos, float vel)
{
    Frame f = make(0x100 | node, {0, 0, 0, 0, 0, 0, 0, 0});
    std::memcpy(f.data, &pos, 4);  // little-endian host
    std::memcpy(f.data + 4, &vel, 4);
    return f;
}

// Feedback fields as the controller's driver reads them.
struct Fb {
    int state;
    double pos, vel, tau;
};
Fb decode(const Frame &r, double vmax, double tmax)
{
    uint32_t p = ((uint32_t)r.data[1] << 8) | r.data[2];
    uint32_t v = ((uint32_t)r.data[3] << 4) | (r.data[4] >> 4);
    uint32_t t = ((uint32_t)(r.data[4] & 15) << 8) | r.data[5];
    return {r.data[0] >> 4, p * 25.0 / 65535 - 12.5, v * 2 * vmax / 4095 - vmax, t * 2 * tmax / 4095 - tmax};
}

} // namespace

TEST(ServoModel, AnswersEveryFrameAddressedToItOnceOnItsReplyId)
{
    ServoMotor m(3, 0x73, 4340);
    Frame r;
    struct Case {
        Frame f;
        bool addressed;
    } cases[] = {
        {cmd(3, 0xFD), true},
        {make(0x003, {0x7F, 0xFF, 0x7F, 0xF0, 0x00, 0x00, 0x07, 0xFF}), true},  // MIT
        {pv(3, 0.1f, 1.0f), true},
        {make(0x203, {0, 0, 0, 0}), true},                                      // velocity
        {make(0x7FF, {3, 0, 0x33, 0x0A, 0, 0, 0, 0}), true},                     // register read
        {make(0x003, {1, 2}), true},                                            // short: answered, not applied
        {cmd(4, 0xFD), false},
        {make(0x7FF, {4, 0, 0x55, 0x0A, 1, 0, 0, 0}), false},
        {make(0x073, {0x13, 0x80, 0, 0x80, 0x08, 0, 25, 30}), false},            // another motor's reply id
    };
    for (const Case &c : cases) {
        ASSERT_EQ(m.addressed(c.f), c.addressed) << std::hex << c.f.id;
        if (!c.addressed) continue;
        ASSERT_TRUE(m.handle(c.f, 0, 0, r));
        EXPECT_EQ(r.id, 0x73u);
        EXPECT_EQ(r.len, 8);
    }
}

TEST(ServoModel, EnableDisableAndFaultStatesInTheFeedback)
{
    ServoMotor m(2, 0x72, 4340);
    Frame r;
    ASSERT_TRUE(m.handle(cmd(2, 0xFD), 0.25, -1.0, r));
    Fb fb = decode(r, 10, 28);
    EXPECT_EQ(fb.state, 0);
    EXPECT_EQ(r.data[0] & 15, 2);
    EXPECT_NEAR(fb.pos, 0.25, 4e-4);
    EXPECT_NEAR(fb.vel, -1.0, 0.01);

    ASSERT_TRUE(m.handle(cmd(2, 0xFC), 0.25, 0, r));
    EXPECT_EQ(decode(r, 10, 28).state, 1);
    EXPECT_TRUE(m.enabled());

    for (int code = 8; code <= 14; ++code) {
        m.set_fault(code);
        ASSERT_TRUE(m.handle(cmd(2, 0xFC), 0, 0, r)) << code;  // enable does not clear a fault
        EXPECT_EQ(decode(r, 10, 28).state, code);
        EXPECT_FALSE(m.enabled());
        EXPECT_EQ(m.law(0, 0, 1e-3).limit, 0.0) << "faulted motor drives the shaft";
    }
    m.set_fault(0);
    ASSERT_TRUE(m.handle(cmd(2, 0xFD), 0, 0, r));
    EXPECT_EQ(decode(r, 10, 28).state, 0);
}

TEST(ServoModel, ModeRegisterWriteAndReadReplies)
{
    ServoMotor m(3, 0x73, 4340);
    EXPECT_EQ(m.mode(), ServoMode::PosVel) << "default mode";
    Frame r;
    ASSERT_TRUE(m.handle(make(0x7FF, {3, 0, 0x55, 0x0A, 1, 0, 0, 0}), 0, 0, r));
    EXPECT_EQ(m.mode(), ServoMode::Mit);
    const uint8_t want[8] = {3, 0, 0x55, 0x0A, 1, 0, 0, 0};
    EXPECT_EQ(std::memcmp(r.data, want, 8), 0);

    // A value the register does not take leaves it, and the reply says so.
    ASSERT_TRUE(m.handle(make(0x7FF, {3, 0, 0x55, 0x0A, 9, 0, 0, 0}), 0, 0, r));
    EXPECT_EQ(r.data[4], 1);
    ASSERT_TRUE(m.handle(make(0x7FF, {3, 0, 0x55, 0x0A, 3, 0, 0, 0}), 0, 0, r));
    ASSERT_TRUE(m.handle(make(0x7FF, {3, 0, 0x33, 0x0A, 0, 0, 0, 0}), 0, 0, r));
    EXPECT_EQ(r.data[2], 0x33);
    EXPECT_EQ(r.data[4], 3);
    EXPECT_EQ(m.mode(), ServoMode::Vel);
}

TEST(ServoModel, MitFrameSetsTheTorqueLawOnlyInMitModeWhileEnabled)
{
    ServoMotor m(1, 0x71, 4340);
    Frame r;
    // p = 0x9999 (~ +2.5 rad), v mid (0), kp 4095 (500), kd 2457 (~3), t 0x800 (~ +0.007)
    const Frame mit = make(0x001, {0x99, 0x99, 0x7F, 0xFF, 0xFF, 0x99, 0x98, 0x00});
    ASSERT_TRUE(m.handle(mit, 0, 0, r));
    EXPECT_EQ(m.law(0, 0, 1e-3).limit, 0.0) << "disabled motor applies torque";
    m.handle(make(0x7FF, {1, 0, 0x55, 0x0A, 1, 0, 0, 0}), 0, 0, r);
    m.handle(cmd(1, 0xFC), 0, 0, r);
    m.handle(mit, 0, 0, r);
    world::TorqueLaw l = m.law(0, 0, 1e-3);
    const double p = 0x9999 * 25.0 / 65535 - 12.5;
    EXPECT_NEAR(l.k, 500.0, 1e-9);
    EXPECT_NEAR(l.d, 2457 * 5.0 / 4095, 1e-9);
    const double v = 0x7FF * 20.0 / 4095 - 10, t = 0x800 * 56.0 / 4095 - 28;
    EXPECT_NEAR(l.c, 500.0 * p + l.d * v + t, 1e-6);
    EXPECT_EQ(l.limit, 28.0);
    EXPECT_NEAR(m.cmd_pos(), p, 1e-9);

    // The same frame in position-velocity mode is answered but not applied.
    ServoMotor pvm(1, 0x71, 4340);
    pvm.handle(cmd(1, 0xFC), 0, 0, r);
    pvm.handle(mit, 0, 0, r);
    EXPECT_NEAR(pvm.law(0, 0, 1e-3).c, 0.0, 1e-9);
}

TEST(ServoModel, PositionVelocitySetpointRampsAtTheCommandedSpeed)
{
    ServoMotor m(2, 0x72, 4340);
    Frame r;
    m.handle(cmd(2, 0xFC), 0, 0, r);
    m.handle(pv(2, 0.5f, -1.0f), 0, 0, r);  // the speed's sign is the direction's business
    // A shaft that follows the setpoint sees it move 1 mrad per ms:
    // the law's position term is then the setpoint, its velocity term the speed.
    world::TorqueLaw l;
    for (int i = 0; i < 200; ++i) l = m.law(0.001 * i, 1.0, 1e-3);
    EXPECT_NEAR((l.c - l.d * 1.0) / l.k, 0.2, 0.002);
    for (int i = 200; i < 1000; ++i) l = m.law(std::min(0.001 * i, 0.5), 0.0, 1e-3);
    EXPECT_NEAR(l.c / l.k, 0.5, 0.002) << "setpoint stops at the target";
    // Non-finite values are ignored.
    float nan = std::nanf("");
    m.handle(pv(2, nan, 1.0f), 0, 0, r);
    EXPECT_NEAR(m.cmd_pos(), 0.5, 1e-6);
}

TEST(ServoModel, SaveZeroMakesThePresentAngleReadZero)
{
    ServoMotor m(4, 0x74, 4310);
    Frame r;
    ASSERT_TRUE(m.handle(cmd(4, 0xFE), 1.2, 0, r));
    EXPECT_NEAR(decode(r, 30, 10).pos, 0.0, 4e-4);
    ASSERT_TRUE(m.handle(cmd(4, 0xFD), 1.5, 0, r));
    EXPECT_NEAR(decode(r, 30, 10).pos, 0.3, 4e-4);
}

TEST(ServoModel, SilenceAndPowerCycle)
{
    ServoMotor m(5, 0x75, 4310);
    Frame r;
    m.handle(cmd(5, 0xFC), 0.7, 0, r);
    m.set_silent(true);
    EXPECT_FALSE(m.handle(cmd(5, 0xFD), 0, 0, r));
    EXPECT_TRUE(m.acks()) << "a silent motor's controller still acknowledges";
    m.set_silent(false);
    EXPECT_TRUE(m.handle(cmd(5, 0xFC), 0.7, 0, r));

    m.power_off();
    EXPECT_FALSE(m.acks());
    EXPECT_FALSE(m.handle(cmd(5, 0xFD), 0.7, 0, r));
    EXPECT_EQ(m.law(0.7, 0, 1e-3).limit, 0.0);
    m.power_on();
    // First answer after power-up: disabled, every other byte 0xFF.
    ASSERT_TRUE(m.handle(cmd(5, 0xFD), 0.7, 0, r));
    EXPECT_EQ(r.data[0], 0x05);
    for (int i = 1; i < 8; ++i) EXPECT_EQ(r.data[i], 0xFF) << i;
    ASSERT_TRUE(m.handle(cmd(5, 0xFD), 0.7, 0, r));
    EXPECT_EQ(decode(r, 30, 10).state, 0);
    EXPECT_NEAR(decode(r, 30, 10).pos, 0.7, 4e-4);
    EXPECT_FALSE(m.enabled());
}

TEST(ServoModel, StateSurvivesSaveAndRestore)
{
    ServoMotor a(6, 0x76, 4310), b(6, 0x76, 4310);
    Frame r;
    a.handle(make(0x7FF, {6, 0, 0x55, 0x0A, 1, 0, 0, 0}), 0, 0, r);
    a.handle(cmd(6, 0xFE), 0.4, 0, r);
    a.handle(cmd(6, 0xFC), 0.4, 0, r);
    ASSERT_TRUE(b.restore(a.save()));
    EXPECT_EQ(b.mode(), ServoMode::Mit);
    EXPECT_TRUE(b.enabled());
    EXPECT_DOUBLE_EQ(b.zero(), 0.4);
    EXPECT_FALSE(b.restore("garbage"));
}

TEST(ServoModel, FeedbackOfAMotorWithHistoryIsThatOfAFreshOne)
{
    // A motor keeps what it last encoded; a motor restored from its state
    // has no such history. Both must give the same bytes for inputs that
    // creep back and forth across field steps, sit on a step's edge, jump,
    // or lie far out, while the rotor warms through whole degrees.
    ServoMotor m(2, 0x72, 4340);
    const ServoRanges &r = m.ranges();
    const Frame poll = make(0x002, {0x80, 0, 0x80, 0x08, 0, 0, 0x08, 0}); // MIT, disabled: only answered
    Frame reply;
    std::vector<std::array<double, 3>> inputs; // theta, omega, torque
    for (int i = 0; i < 1500; ++i)
        inputs.push_back({0.3 + 1e-4 * i + 3e-4 * std::sin(i), -0.5 + 2e-4 * i + 6e-3 * std::sin(0.7 * i),
                          24.0 + 1e-3 * i + 2e-2 * std::cos(0.3 * i)});
    // The edges between two codes, and a few representable numbers about them.
    for (int k = 1; k < 4095; k += 409) {
        const double pe = (k - 0.5) * 2 * r.p_max / 65535 - r.p_max;
        const double ve = (k - 0.5) * 2 * r.v_max / 4095 - r.v_max;
        const double te = (k - 0.5) * 2 * r.t_max / 4095 - r.t_max;
        for (int ulps = -2; ulps <= 2; ++ulps) {
            double p = pe, v = ve, t = te;
            for (int u = 0; u < std::abs(ulps); ++u) {
                const double to = ulps < 0 ? -INFINITY : INFINITY;
                p = std::nextafter(p, to);
                v = std::nextafter(v, to);
                t = std::nextafter(t, to);
            }
            inputs.push_back({p, v, t});
            inputs.push_back({pe + 1e-5, ve + 1e-4, te + 1e-4});
        }
    }
    const double far[] = {-INFINITY, -1e300, -20.0, -r.p_max, 0.0, -0.0, r.p_max, 40.0, 1e300, INFINITY};
    for (double x : far) inputs.push_back({x, x, std::max(-40.0, std::min(40.0, x))});
    inputs.push_back({NAN, NAN, 0.0});
    inputs.push_back({0.1, 0.1, 0.1});

    for (size_t i = 0; i < inputs.size(); ++i) {
        const double theta = inputs[i][0], omega = inputs[i][1];
        if (i == 700) {
            ASSERT_TRUE(m.handle(cmd(2, 0xFE), 0.25, 0, reply)); // a new zero part way
        }
        m.applied(inputs[i][2]);
        m.law(theta, omega, 0.5); // warms (a disabled motor applies nothing)
        ServoMotor fresh(2, 0x72, 4340);
        ASSERT_TRUE(fresh.restore(m.save()));
        Frame a, b;
        ASSERT_TRUE(m.handle(poll, theta, omega, a));
        ASSERT_TRUE(fresh.handle(poll, theta, omega, b));
        ASSERT_EQ(a.id, b.id);
        ASSERT_EQ(a.len, b.len);
        ASSERT_EQ(std::memcmp(a.data, b.data, 8), 0) << "input " << i << ": " << theta << " " << omega << " "
                                                      << inputs[i][2] << ", rotor " << m.rotor_temp();
    }
    EXPECT_GT(m.rotor_temp(), 40) << "the rotor did not warm through many degrees";
}

TEST(ServoModel, AnMitFrameActsTheSameAfterWhateverCameBefore)
{
    // Frames repeated, changed in one field, and the first again: each
    // leaves the motor as it leaves a motor that never saw the others.
    ServoMotor m(4, 0x74, 4310);
    Frame r;
    m.handle(make(0x7FF, {4, 0, 0x55, 0x0A, 1, 0, 0, 0}), 0, 0, r);
    m.handle(cmd(4, 0xFC), 0, 0, r);
    const Frame a = make(0x004, {0x80, 0x10, 0x7F, 0xF0, 0x40, 0x33, 0x38, 0x20});
    std::vector<Frame> frames = {a, a};
    for (int byte = 0; byte < 8; ++byte) {
        Frame b = a;
        b.data[byte] ^= 0x11;
        frames.push_back(b);
        frames.push_back(b);
        frames.push_back(a);
    }
    for (size_t i = 0; i < frames.size(); ++i) {
        ServoMotor fresh(4, 0x74, 4310);
        ASSERT_TRUE(fresh.restore(m.save()));
        ASSERT_TRUE(m.handle(frames[i], 0.1, 0, r));
        ASSERT_TRUE(fresh.handle(frames[i], 0.1, 0, r));
        const world::TorqueLaw lm = m.law(0.1, 0, 1e-3), lf = fresh.law(0.1, 0, 1e-3);
        EXPECT_EQ(lm.c, lf.c) << "frame " << i;
        EXPECT_EQ(lm.k, lf.k) << "frame " << i;
        EXPECT_EQ(lm.d, lf.d) << "frame " << i;
        EXPECT_EQ(m.cmd_pos(), fresh.cmd_pos()) << "frame " << i;
        EXPECT_EQ(m.cmd_tau(), fresh.cmd_tau()) << "frame " << i;
    }
}

namespace {

// An MIT frame of model 4340's ranges with position p (rad), kp and
// torque t, velocity and kd 0.
Frame mit_frame(uint32_t node, double p, double kp, double t)
{
    const uint32_t pu = (uint32_t)((p + 12.5) * 65535 / 25), kpu = (uint32_t)(kp * 4095 / 500),
                   tu = (uint32_t)((t + 28) * 4095 / 56);
    const uint32_t vu = 2047;
    return make(node, {(uint8_t)(pu >> 8), (uint8_t)pu, (uint8_t)(vu >> 4), (uint8_t)(((vu & 15) << 4) | (kpu >> 8)),
                       (uint8_t)kpu, 0, (uint8_t)(tu >> 8), (uint8_t)tu});
}

ServoMotor mit_motor(double rate)
{
    ServoMotor m(1, 0x71, 4340);
    Frame r;
    m.set_loop(rate, 28000.0);
    m.handle(make(0x7FF, {1, 0, 0x55, 0x0A, 1, 0, 0, 0}), 0, 0, r);
    m.handle(cmd(1, 0xFC), 0, 0, r);
    return m;
}

} // namespace

TEST(ServoModel, SampledLoopActsATickLateFromTheQuantisedAngleAndLimitsTheTorquesRate)
{
    ServoMotor m = mit_motor(10000);
    Frame r;
    const double lsb = 25.0 / 65535;
    m.handle(mit_frame(1, 0.0, 400, 0), 0, 0, r);
    EXPECT_TRUE(m.ticking());
    // The frame's fields as the motor reads them: the target one step of
    // the angle below 0, kp 3276 of 4095, the torque half a step below 0.
    const double target = 32767 * lsb - 12.5, kp = 3276 * 500.0 / 4095, t0 = 2047 * 56.0 / 4095 - 28;
    m.tick(target, 0);
    EXPECT_EQ(m.law(0, 0, 1e-4).c, 0.0) << "the law acts a tick late";
    EXPECT_EQ(m.law(0, 0, 1e-4).k, 0.0) << "a sampled law holds its torque over the tick";
    // Then 2.4 steps below the target: the law reads 2 steps (a
    // rounding), never the true angle.
    m.tick(target - 2.4 * lsb, 0);
    EXPECT_NEAR(m.law(0, 0, 1e-4).c, t0, 1e-9);
    m.tick(target - 2.4 * lsb, 0);
    const double tau = m.law(0, 0, 1e-4).c;
    EXPECT_NEAR(tau, t0 + kp * 2 * lsb, 1e-9) << "one step is " << kp * lsb << " N·m";
    // Moving within the step changes nothing.
    m.tick(target - 2.1 * lsb, 0);
    m.tick(target - 2.1 * lsb, 0);
    EXPECT_EQ(m.law(0, 0, 1e-4).c, tau);
    EXPECT_TRUE(m.tick_settled(target - 2.1 * lsb, 0));
    EXPECT_FALSE(m.tick_settled(target - 3.1 * lsb, 0));

    // A large step in the command: 2.8 N·m a tick at 28 kN·m/s and 10 kHz.
    m.handle(mit_frame(1, 0.0, 0, 20), 0, 0, r);
    EXPECT_FALSE(m.tick_settled(target - 2.1 * lsb, 0)) << "a new command has work for the next tick";
    m.tick(target, 0);
    m.tick(target, 0);
    EXPECT_NEAR(m.law(0, 0, 1e-4).c, tau + 2.8, 1e-9);
    for (int i = 0; i < 10; ++i) m.tick(0, 0);
    EXPECT_NEAR(m.law(0, 0, 1e-4).c, 20.0, 0.02);
}

TEST(ServoModel, SampledLoopStartsFromNothingAfterADisableAndKeepsItsStateOverARestore)
{
    ServoMotor m = mit_motor(2500);
    Frame r;
    m.handle(mit_frame(1, 0.0, 0, 5), 0, 0, r);
    for (int i = 0; i < 5; ++i) m.tick(0, 0);
    const double before = m.law(0, 0, 4e-4).c;
    EXPECT_NEAR(before, 5.0, 0.02);
    ServoMotor copy = mit_motor(2500);
    ASSERT_TRUE(copy.restore(m.save()));
    EXPECT_EQ(copy.law(0, 0, 4e-4).c, before);
    m.handle(cmd(1, 0xFD), 0, 0, r);
    m.handle(cmd(1, 0xFC), 0, 0, r);
    m.tick(0, 0);
    EXPECT_EQ(m.law(0, 0, 4e-4).c, 0.0) << "re-enabled, the motor's torque starts from zero";
}
