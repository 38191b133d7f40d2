// The operator's arm on the grip: where the world's kinematics puts the tool
// point and how it moves, the hand's spring, mass and damping as the tool
// feels them, and a grip that stays stable on a stiffly held arm.
#include <gtest/gtest.h>

#include <cmath>

#include "arm_dynamics.h"
#include "arm_kinematics.h"
#include "operator_arm.h"

using world::ArmDynamics;
using world::ArmParams;
using world::kJoints;
using world::OperatorArm;
using world::OperatorArmParams;
using world::ToolPoint;
using world::TorqueLaw;

namespace {

constexpr hostk::TimeNs kStepNs = 100 * hostk::kNsPerUs;
// Shaft angles of an arm bent everywhere, well away from its singular poses
// (the smallest singular value of the tool point's Jacobian over joints 1 to
// 3 is 0.11 m); in the host's angles (-0.4, 0.3, 1.0, -0.6, 0.7, -0.2).
const double kPose[kJoints] = {-0.4, -0.3, -1.0, -0.6, -0.7, -0.2};

// An arm without gravity or dry friction (its viscous damping stays, so a
// motion the hand does not resist, along the arm's redundant directions,
// dies away): only the hand moves it.
ArmDynamics floating_arm()
{
    ArmParams p;
    p.m2 = p.m3 = p.w_axis = p.w_off = p.w_tilt = 0;
    for (double &c : p.coulomb) c = 0;
    ArmDynamics arm(p);
    for (int j = 0; j < kJoints; ++j) arm.set(j, kPose[j], 0);
    return arm;
}

ToolPoint tool_of(const ArmDynamics &arm)
{
    double th[kJoints];
    for (int j = 0; j < kJoints; ++j) th[j] = arm.pos(j);
    ToolPoint tp;
    world::tool_point(th, tp);
    return tp;
}

// Runs the arm under the hand (and motor laws) for seconds from t; returns
// the largest shaft speed seen.
double run(ArmDynamics &arm, OperatorArm &hand, const TorqueLaw motor[kJoints], hostk::TimeNs &t, double seconds)
{
    double vmax = 0;
    for (hostk::TimeNs end = t + (hostk::TimeNs)(seconds * 1e9); t < end; t += kStepNs) {
        double th[kJoints], w[kJoints], mt[kJoints], ht[kJoints];
        for (int j = 0; j < kJoints; ++j) {
            th[j] = arm.pos(j);
            w[j] = arm.vel(j);
        }
        TorqueLaw grip[kJoints];
        hand.step(kStepNs / 1e9, t + kStepNs, th, w, grip);
        arm.step(kStepNs / 1e9, motor, grip, mt, ht);
        for (int j = 0; j < kJoints; ++j) vmax = std::fmax(vmax, std::fabs(arm.vel(j)));
    }
    return vmax;
}

} // namespace

TEST(ArmKinematics, JacobianIsTheToolPointsDerivativeAndJointSixMovesNoPoint)
{
    ToolPoint tp;
    world::tool_point(kPose, tp);
    for (int j = 0; j < kJoints; ++j) {
        double a[kJoints], b[kJoints];
        for (int i = 0; i < kJoints; ++i) a[i] = b[i] = kPose[i];
        a[j] += 1e-6;
        b[j] -= 1e-6;
        ToolPoint pa, pb;
        world::tool_point(a, pa);
        world::tool_point(b, pb);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(tp.J[i][j], (pa.p[i] - pb.p[i]) / 2e-6, 1e-7) << i << " " << j;
    }
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(tp.J[i][5], 0.0, 1e-12);
    // Upright at zero with the tool ahead of the wrist (docs/teleop.md).
    const double zero[kJoints] = {};
    world::tool_point(zero, tp);
    EXPECT_NEAR(tp.p[0], 0.046, 1e-6);
    EXPECT_NEAR(tp.p[1], -0.0000733, 1e-7);
    EXPECT_NEAR(tp.p[2], 0.448, 1e-12);
}

TEST(OperatorArm, APushSettlesWhereTheHandsSpringTakesItAndAHeavierHandMovesLater)
{
    // With the wrist held by its motors and the other joints floating, the
    // three free joints place the tool anywhere near (no redundancy), and
    // nothing but the hand's own spring resists a push: the tool ends F/K
    // from where it was taken, whatever the hand's mass.
    const double f[3] = {4.0, -3.0, 2.0};
    double early[2];
    for (int k = 0; k < 2; ++k) {
        ArmDynamics arm = floating_arm();
        OperatorArm hand;
        OperatorArmParams p;
        p.mass = k == 0 ? 1.0 : 3.0;
        p.stiffness = 400;
        p.damping = 30;
        hand.set_params(p);
        const ToolPoint start = tool_of(arm);
        const double v0[3] = {0, 0, 0};
        hand.take(start, v0);
        hostk::TimeNs t = 0;
        TorqueLaw wrist[kJoints] = {};
        for (int j = 3; j < kJoints; ++j) wrist[j] = TorqueLaw{500.0 * kPose[j], 500.0, 5.0, 10.0};
        hand.push(f, t, 0);
        run(arm, hand, wrist, t, 0.03);
        const ToolPoint mid = tool_of(arm);
        early[k] = (mid.p[0] - start.p[0]) / f[0];
        const double vmax = run(arm, hand, wrist, t, 6.0);
        const ToolPoint end = tool_of(arm);
        EXPECT_LT(vmax, 1.0);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(end.p[i] - start.p[i], f[i] / p.stiffness, 2e-4) << "mass " << p.mass;
    }
    // Early on a push moves hand and tool as one mass: three times the
    // hand's mass gives well under half the motion (the tool's own share
    // of the mass is the same in both).
    EXPECT_GT(early[0], 0.0);
    EXPECT_LT(early[1], 0.6 * early[0]);
}

TEST(OperatorArm, TheGripOnAStifflyHeldArmStaysStableAndPassesThePushOn)
{
    // Every joint held by the largest MIT gains the driver sends, the hand
    // loose and stiff: the grip's spring and the motors' stiffness meet at
    // the tool. At rest the hand's forces balance: the push less what its
    // own spring takes is what the grip passes on to the tool.
    struct Case {
        double mass, stiffness, damping;
    } cases[] = {{1.0, 200, 5}, {3.0, 1000, 30}};
    for (const Case &c : cases) {
        ArmDynamics arm = floating_arm();
        TorqueLaw motor[kJoints];
        for (int j = 0; j < kJoints; ++j) motor[j] = TorqueLaw{500.0 * kPose[j], 500.0, 5.0, 28.0};
        OperatorArm hand;
        hand.set_params(OperatorArmParams{c.mass, c.stiffness, c.damping});
        const double v0[3] = {0, 0, 0};
        hand.take(tool_of(arm), v0);
        hostk::TimeNs t = 0;
        const double f[3] = {0, 0, -10};
        hand.push(f, t, 0.2);
        run(arm, hand, motor, t, 1.0);
        const double late = run(arm, hand, motor, t, 1.0);
        EXPECT_LT(late, 1e-3) << "mass " << c.mass;
        double th[kJoints], w[kJoints], g[3];
        for (int j = 0; j < kJoints; ++j) {
            th[j] = arm.pos(j);
            w[j] = arm.vel(j);
        }
        hand.grip_force(th, w, g);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(g[i], f[i] - c.stiffness * (hand.hand_point()[i] - hand.rest_point()[i]), 0.01) << i;
        EXPECT_LT(g[2], -5.0) << "the arm, stiffer than the hand, takes most of the push";
    }
}

TEST(OperatorArm, LettingGoEndsTheForceAndStateSurvivesSaveAndRestore)
{
    ArmDynamics arm = floating_arm();
    OperatorArm hand;
    const double v0[3] = {0, 0, 0};
    hand.take(tool_of(arm), v0);
    const double f[3] = {1, 2, 3};
    hand.push(f, 0, 1.0);
    double half[3];
    hand.push_at(500 * hostk::kNsPerMs, half);
    EXPECT_DOUBLE_EQ(half[2], 1.5);
    OperatorArm copy;
    copy.restore(hand.save());
    EXPECT_EQ(copy.save(), hand.save());
    hand.let_go();
    EXPECT_FALSE(hand.holding());
    TorqueLaw grip[kJoints];
    double th[kJoints], w[kJoints] = {};
    for (int j = 0; j < kJoints; ++j) th[j] = kPose[j];
    hand.step(1e-4, 0, th, w, grip);
    for (int j = 0; j < kJoints; ++j) EXPECT_EQ(grip[j].c, 0.0);
}

TEST(OperatorArm, ACarriedHandSlidesTheToolAlongAtItsSpeedAndALineWithoutACarryStillRestores)
{
    // The floating arm with its wrist held: nothing but the hand moves the
    // tool, so the tool follows the carried rest point at its speed (the
    // hand's own damping acts against the hand's speed relative to its
    // carried rest point, not against the carry) and stops where it ends.
    ArmDynamics arm = floating_arm();
    OperatorArm hand;
    const double v0[3] = {0, 0, 0};
    const ToolPoint start = tool_of(arm);
    hand.take(start, v0);
    TorqueLaw wrist[kJoints] = {};
    for (int j = 3; j < kJoints; ++j) wrist[j] = TorqueLaw{500.0 * kPose[j], 500.0, 5.0, 10.0};
    const double d[3] = {0.0, 0.06, -0.03};
    hostk::TimeNs t = 0;
    hand.carry(d, t, 1.2);
    // The hand-and-tool mode (600 N/m on some 2 kg) has rung down by 0.8 s.
    run(arm, hand, wrist, t, 0.8);
    const ToolPoint a = tool_of(arm);
    run(arm, hand, wrist, t, 0.3);
    const ToolPoint b = tool_of(arm);
    EXPECT_NEAR((b.p[1] - a.p[1]) / 0.3, 0.05, 0.005); // 0.06 m over 1.2 s
    run(arm, hand, wrist, t, 5.0);
    const ToolPoint end = tool_of(arm);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(end.p[i] - start.p[i], d[i], 2e-4) << i;
    double r[3], v[3];
    hand.rest_at(t, r, v);
    EXPECT_EQ(v[1], 0.0);

    OperatorArm copy;
    copy.restore(hand.save());
    EXPECT_EQ(copy.save(), hand.save());
    // A line written before hands could be carried: the hand as it was, at
    // rest where it took the tool.
    std::string old = hand.save();
    for (int k = 0; k < 5; ++k) old = old.substr(0, old.rfind(' '));
    OperatorArm earlier;
    earlier.restore(old);
    ASSERT_TRUE(earlier.holding());
    earlier.rest_at(t, r, v);
    EXPECT_DOUBLE_EQ(r[1], hand.rest_point()[1]);
}
