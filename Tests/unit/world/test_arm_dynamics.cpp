// The simulated arm's mechanics: its gravity against the gravity model the
// controller compensates with (they must agree within static friction, or a
// floating arm drifts), the model-error option, the end stops.
#include <gtest/gtest.h>

#include <cmath>

#include "arm_dynamics.h"
#include "operator_hand.h"
#include "controller_gravity.h"

using world::ArmDynamics;
using world::ArmParams;
using world::kJoints;
using world::TorqueLaw;

using armref::controller_gravity;

TEST(ArmDynamics, GravityMatchesTheControllersModelWithinStaticFriction)
{
    ArmDynamics arm;
    const ArmParams &p = arm.params();
    const double a2[] = {-1.2, -0.5, 0.0, 0.4, 1.1};
    const double a4[] = {-1.5, -0.3, 0.0, 0.7, 1.5};
    double worst[kJoints] = {};
    for (double q2 : a2)
        for (double q3 : a2)
            for (double q4 : a4)
                for (double q5 : a4) {
                    // Shaft angles; the controller sees them through the joints'
                    // direction and commands the negated compensation.
                    const double th[kJoints] = {0.3, -q2, -q3, -q4, -q5, 0.2};
                    const double q[kJoints] = {-0.3, q2, q3, q4, q5, -0.2};
                    double g_world[kJoints], g_ctl[kJoints];
                    arm.gravity(th, g_world);
                    controller_gravity(q, g_ctl);
                    for (int j = 0; j < kJoints; ++j) {
                        // Holding: motor torque -g_ctl plus gravity g_world is zero.
                        const double residual = std::fabs(g_world[j] - g_ctl[j]);
                        worst[j] = std::max(worst[j], residual);
                    }
                }
    for (int j = 0; j < kJoints; ++j)
        EXPECT_LT(worst[j], p.coulomb[j] * p.static_ratio) << "joint " << j + 1 << " would drift";

    // Not trivially zero: at a bent posture joint 2 carries several N·m.
    const double th[kJoints] = {0, -0.5, -0.2, 0, 0, 0};
    double g[kJoints];
    arm.gravity(th, g);
    EXPECT_NEAR(g[1], -3.189, 0.08);
}

TEST(ArmDynamics, ModelErrorScalesGravity)
{
    ArmParams p;
    p.apply_model_error(0.10);
    ArmDynamics nominal, off(p);
    const double th[kJoints] = {0, 0.7, -0.4, 0.3, 0.5, 0};
    double g0[kJoints], g1[kJoints];
    nominal.gravity(th, g0);
    off.gravity(th, g1);
    for (int j = 1; j < 5; ++j) EXPECT_NEAR(g1[j], 1.1 * g0[j], 1e-12) << j;
}

// Each arrival at a stop counts once, however long the joint rests there,
// and the count survives a saved line (a line from before it had none).
TEST(ArmDynamics, EndStopsHoldTheJointAtThreeRadiansAndCountArrivals)
{
    ArmDynamics arm;
    arm.set(0, 2.99, 5.0);
    arm.set(5, -2.99, -5.0);
    const TorqueLaw none[kJoints] = {};
    double mt[kJoints], ht[kJoints];
    EXPECT_EQ(arm.stop_hits(), 0);
    for (int i = 0; i < 20; ++i) arm.step(1e-3, none, none, mt, ht);
    EXPECT_DOUBLE_EQ(arm.pos(0), 3.0);
    EXPECT_EQ(arm.vel(0), 0.0);
    EXPECT_DOUBLE_EQ(arm.pos(5), -3.0);
    EXPECT_EQ(arm.stop_hits(), 2);
    arm.set(0, 2.9, 3.0);
    for (int i = 0; i < 100; ++i) arm.step(1e-3, none, none, mt, ht);
    EXPECT_EQ(arm.stop_hits(), 3);

    ArmDynamics again;
    ASSERT_TRUE(again.restore(arm.save()));
    EXPECT_EQ(again.stop_hits(), 3);
    const std::string line = arm.save();
    ArmDynamics older;
    ASSERT_TRUE(older.restore(line.substr(0, line.rfind(' '))));
    EXPECT_EQ(older.stop_hits(), 0);
    EXPECT_DOUBLE_EQ(older.pos(0), 3.0);
}

TEST(ArmDynamics, FrictionScaleScalesCoulombAndViscousFriction)
{
    ArmParams nominal, p;
    p.scale_friction(0.7);
    for (int j = 0; j < kJoints; ++j) {
        EXPECT_DOUBLE_EQ(p.coulomb[j], 0.7 * nominal.coulomb[j]) << j;
        EXPECT_DOUBLE_EQ(p.viscous[j], 0.7 * nominal.viscous[j]) << j;
    }
    // A push between the two joint 1's static frictions turns it only when
    // the friction is lower.
    const double push = 0.9 * 1.5 * nominal.coulomb[0];
    TorqueLaw none[kJoints] = {}, hand[kJoints] = {};
    hand[0].c = push;
    double mt[kJoints], ht[kJoints];
    ArmDynamics stiff(nominal), loose(p);
    for (int i = 0; i < 100; ++i) {
        stiff.step(1e-3, none, hand, mt, ht);
        loose.step(1e-3, none, hand, mt, ht);
    }
    EXPECT_EQ(stiff.pos(0), 0.0);
    EXPECT_GT(loose.pos(0), 0.0);
}

TEST(ArmDynamics, StiffMotorLawIsStableAtMillisecondSteps)
{
    // The lightest joint under the largest MIT gains the driver sends.
    ArmDynamics arm;
    TorqueLaw motor[kJoints] = {}, hand[kJoints] = {};
    motor[5] = TorqueLaw{500.0 * 0.4, 500.0, 5.0, 10.0};  // hold at 0.4 rad
    double mt[kJoints], ht[kJoints];
    for (int i = 0; i < 1000; ++i) arm.step(1e-3, motor, hand, mt, ht);
    EXPECT_NEAR(arm.pos(5), 0.4, 1e-3);
    EXPECT_NEAR(arm.vel(5), 0.0, 1e-3);
    EXPECT_LE(std::fabs(mt[5]), 10.0);
}

// A step at rest under the laws of the step before repeats that step's
// result without solving again: whatever the steps' lengths, angles, laws
// and pushes, every step must give bit for bit what an arm with no history
// (the same state restored from its saved line) computes for it. The arm is
// told, as the world tells it, when the laws are those of the step before.
TEST(ArmDynamics, StepsAtRestGiveWhatAFreshArmComputes)
{
    struct Step {
        double dt;
        double motor_c0; // joint 1's motor law constant
        double push2;    // the hand's torque on joint 2
        bool neg_zero;   // joint 3 placed at -0 with velocity -0 first
        double place5;   // joint 5 placed there at rest first (NAN: left)
    };
    const Step steps[] = {
        {1e-3, 0.01, 0, false, NAN},  {1e-3, 0.01, 0, false, NAN},  {2.2e-4, 0.01, 0, false, NAN},
        {7.8e-4, 0.01, 0, false, NAN}, {1e-3, 0.02, 0, false, NAN},  {1e-3, 0.02, 0, false, NAN},
        {1e-3, 0.02, 0, true, NAN},    {1e-3, 0.02, 0, false, NAN},  {5e-4, 0.02, 0, false, NAN},
        {1e-3, 0.02, 0, false, NAN},   {1e-3, 0.02, 2.0, false, NAN}, {1e-3, 0.02, 2.0, false, NAN},
        {1e-3, 0.02, 0, false, NAN},   {1e-3, 5.0, 0, false, NAN},   {3e-4, 5.0, 0, false, NAN},
        {1e-3, 0.02, 0, false, NAN},   {1e-3, 0.02, 0, false, NAN},  {1e-3, 0.02, 0, false, 0.1},
        {1e-3, 0.02, 0, false, NAN},   {1e-3, 0.03, 0, false, NAN},  {1e-3, 0.02, 0, false, NAN},
        {1e-3, 0.02, 0, false, NAN},   {1e-3, 0.02, 0, false, 0.1},  {1e-3, 0.02, 0, false, NAN},
    };
    ArmDynamics arm;
    arm.set(1, -0.4, 0);
    arm.set(2, -0.3, 0);
    const double th[kJoints] = {0, -0.4, -0.3, 0, 0, 0};
    double g[kJoints];
    arm.gravity(th, g);
    // The motors of joints 2 and 3 hold against gravity; joint 4's law is at
    // its limit.
    TorqueLaw motor[kJoints] = {}, hand[kJoints] = {};
    motor[1] = TorqueLaw{-g[1], 0, 0.5, 28.0};
    motor[2] = TorqueLaw{-g[2], 0, 0.5, 28.0};
    motor[3] = TorqueLaw{0.2, 0, 0.5, 0.02};
    int held = 0;
    bool first = true;
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        const Step &s = steps[i];
        if (s.neg_zero) arm.set(3, -0.0, -0.0);
        if (!std::isnan(s.place5)) arm.set(4, s.place5, 0);
        const double c0 = motor[0].c, h1 = hand[1].c;
        motor[0].c = s.motor_c0;
        hand[1].c = s.push2;
        const bool as_before = !first && c0 == s.motor_c0 && h1 == s.push2;
        first = false;
        ArmDynamics fresh;
        ASSERT_TRUE(fresh.restore(arm.save()));
        double mt[kJoints], ht[kJoints], fmt[kJoints], fht[kJoints];
        arm.step(s.dt, motor, hand, mt, ht, as_before);
        fresh.step(s.dt, motor, hand, fmt, fht);
        bool still = true;
        for (int j = 0; j < kJoints; ++j) {
            EXPECT_EQ(std::signbit(arm.pos(j)), std::signbit(fresh.pos(j))) << i << " " << j;
            EXPECT_EQ(arm.pos(j), fresh.pos(j)) << i << " " << j;
            EXPECT_EQ(arm.vel(j), fresh.vel(j)) << i << " " << j;
            EXPECT_EQ(mt[j], fmt[j]) << i << " " << j;
            EXPECT_EQ(ht[j], fht[j]) << i << " " << j;
            still = still && arm.vel(j) == 0;
        }
        held += still;
    }
    // The sequence has steps at rest and steps in motion.
    EXPECT_GE(held, 8);
    EXPECT_LT(held, (int)(sizeof steps / sizeof steps[0]));
}

namespace {

// An MIT frame to motor 1 that asks for a plain torque (no gains).
world::Frame mit_torque(unsigned t12)
{
    world::Frame f;
    f.id = 0x001;
    f.len = 8;
    const uint8_t d[8] = {0x80, 0x00, 0x80, 0x00, 0x00, 0x00, (uint8_t)(t12 >> 8), (uint8_t)t12};
    for (int i = 0; i < 8; ++i) f.data[i] = d[i];
    return f;
}

world::Frame motor1(std::initializer_list<uint8_t> b, uint32_t id = 0x101)
{
    world::Frame f;
    f.id = id;
    f.len = (uint8_t)b.size();
    int i = 0;
    for (uint8_t x : b) f.data[i++] = x;
    return f;
}

} // namespace

// The world keeps the laws from step to step and tells the arm when none
// changed, as the motors' and the hand's law() report. Through a motor
// enabled, commanded, commanded back and disabled, and a hand that pushes,
// lets go and leads a joint, every step must give bit for bit what an arm
// with no history computes, and most steps at rest must be known unchanged.
TEST(ArmDynamics, LawsTheMotorAndTheHandReportGiveWhatAFreshArmComputes)
{
    enum Act { Nothing, EnableMit, Disable, Torque1, Torque2, TorqueMoves, Push, PushMoves, LetGo, Lead };
    struct Row {
        Act act;
        int steps;
        double dt;
    };
    // Joint 1 (no gravity, static friction 0.045 N·m) under the motor's
    // torque of about 0.02, 0.034 and 0.075 N·m; joint 6 (0.03 N·m) under the
    // hand's push of 0.01 or 0.5 N·m.
    const Row rows[] = {
        {Nothing, 3, 1e-3},   {EnableMit, 3, 1e-3}, {Torque1, 3, 1e-3},     {Torque2, 3, 2.2e-4},
        {Torque1, 3, 1e-3},   {Torque1, 3, 1e-3},   {Disable, 3, 1e-3},     {EnableMit, 3, 7.8e-4},
        {Torque1, 2, 1e-3},   {TorqueMoves, 30, 5e-4}, {Torque1, 400, 1e-3}, {Push, 3, 1e-3},
        {Push, 3, 1e-3},      {LetGo, 3, 1e-3},     {PushMoves, 20, 1e-3},  {LetGo, 400, 1e-3},
        {Lead, 400, 1e-3},    {Nothing, 3, 1e-3},
    };
    world::ServoMotor m(1, 0x71, 4340);
    world::OperatorHand hand;
    ArmDynamics arm;
    TorqueLaw ml[kJoints] = {}, hl[kJoints] = {};
    hostk::TimeNs t = 0;
    int unchanged_at_rest = 0, moving = 0, n = 0;
    for (const Row &r : rows) {
        world::Frame reply;
        switch (r.act) {
        case Nothing: break;
        case EnableMit:
            m.handle(motor1({1, 0, 0x55, 0x0A, 1, 0, 0, 0}, 0x7FF), arm.pos(0), arm.vel(0), reply); // MIT mode
            m.handle(motor1({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC}), arm.pos(0), arm.vel(0), reply);
            break;
        case Disable:
            m.handle(motor1({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD}), arm.pos(0), arm.vel(0), reply);
            break;
        case Torque1: m.handle(mit_torque(0x801), arm.pos(0), arm.vel(0), reply); break;
        case Torque2: m.handle(mit_torque(0x802), arm.pos(0), arm.vel(0), reply); break;
        case TorqueMoves: m.handle(mit_torque(0x804), arm.pos(0), arm.vel(0), reply); break;
        case Push: hand.push(5, 0.01); break;
        case PushMoves: hand.push(5, 0.5); break;
        case LetGo: hand.push(5, 0); break;
        case Lead: hand.move(5, arm.pos(5), arm.pos(5) + 0.05, t, 0.02); break;
        }
        for (int i = 0; i < r.steps; ++i, ++n) {
            const hostk::TimeNs dt_ns = (hostk::TimeNs)std::llround(r.dt * 1e9);
            const double dt = (double)dt_ns / 1e9;
            t += dt_ns;
            bool changed = m.law(arm.pos(0), arm.vel(0), dt, ml[0]);
            for (int j = 0; j < kJoints; ++j) changed |= hand.law(j, t, hl[j]);
            ArmDynamics fresh;
            ASSERT_TRUE(fresh.restore(arm.save()));
            double mt[kJoints], ht[kJoints], fmt[kJoints], fht[kJoints];
            arm.step(dt, ml, hl, mt, ht, !changed);
            fresh.step(dt, ml, hl, fmt, fht);
            m.applied(mt[0]);
            bool still = true;
            for (int j = 0; j < kJoints; ++j) {
                EXPECT_EQ(std::signbit(arm.pos(j)), std::signbit(fresh.pos(j))) << n << " " << j;
                EXPECT_EQ(arm.pos(j), fresh.pos(j)) << n << " " << j;
                EXPECT_EQ(arm.vel(j), fresh.vel(j)) << n << " " << j;
                EXPECT_EQ(mt[j], fmt[j]) << n << " " << j;
                EXPECT_EQ(ht[j], fht[j]) << n << " " << j;
                still = still && arm.vel(j) == 0;
            }
            unchanged_at_rest += still && !changed;
            moving += !still;
        }
        EXPECT_EQ(hand.acting(), r.act == Push || r.act == PushMoves) << "after row " << n;
    }
    EXPECT_GT(moving, 40);
    EXPECT_GT(unchanged_at_rest, 400);
}
