// The simulated arm's mechanics: its gravity against the gravity model the
// controller compensates with (they must agree within static friction, or a
// floating arm drifts), the model-error option, the end stops.
#include <gtest/gtest.h>

#include <cmath>

#include "arm_dynamics.h"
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

TEST(ArmDynamics, EndStopsHoldTheJointAtThreeRadians)
{
    ArmDynamics arm;
    arm.set(0, 2.99, 5.0);
    arm.set(5, -2.99, -5.0);
    const TorqueLaw none[kJoints] = {};
    double mt[kJoints], ht[kJoints];
    for (int i = 0; i < 20; ++i) arm.step(1e-3, none, none, mt, ht);
    EXPECT_DOUBLE_EQ(arm.pos(0), 3.0);
    EXPECT_EQ(arm.vel(0), 0.0);
    EXPECT_DOUBLE_EQ(arm.pos(5), -3.0);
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
// (the same state restored from its saved line) computes for it.
TEST(ArmDynamics, StepsAtRestGiveWhatAFreshArmComputes)
{
    struct Step {
        double dt;
        double motor_c0;   // joint 1's motor law constant
        double push2;      // the hand's torque on joint 2
        bool neg_zero;     // joint 3 placed at -0 with velocity -0 first
    };
    const Step steps[] = {
        {1e-3, 0.01, 0, false},  {1e-3, 0.01, 0, false}, {2.2e-4, 0.01, 0, false}, {7.8e-4, 0.01, 0, false},
        {1e-3, 0.02, 0, false},  {1e-3, 0.02, 0, false}, {1e-3, 0.02, 0, true},    {1e-3, 0.02, 0, false},
        {5e-4, 0.02, 0, false},  {1e-3, 0.02, 0, false}, {1e-3, 0.02, 2.0, false}, {1e-3, 0.02, 2.0, false},
        {1e-3, 0.02, 0, false},  {1e-3, 5.0, 0, false},  {3e-4, 5.0, 0, false},    {1e-3, 0.02, 0, false},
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
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        const Step &s = steps[i];
        if (s.neg_zero) arm.set(3, -0.0, -0.0);
        motor[0].c = s.motor_c0;
        hand[1].c = s.push2;
        ArmDynamics fresh;
        ASSERT_TRUE(fresh.restore(arm.save()));
        double mt[kJoints], ht[kJoints], fmt[kJoints], fht[kJoints];
        arm.step(s.dt, motor, hand, mt, ht);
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
