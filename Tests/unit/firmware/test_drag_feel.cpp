// What the drag frames carry besides the model torque: the damping, the
// static friction's spring, the speed limit, the soft limits with their
// priority, the catch past an edge, and the working range from the limits.
// The frames are single precision: figures agree to a float's precision.
#include <gtest/gtest.h>

#include <cmath>

#include "drag_feel.h"
#include "torque_model.h"

namespace {

DoubleVector six(double v) { return DoubleVector(6, v); }

struct Feel {
    DragFeel feel;
    JointHold hold;
    JointImpedance out{};
    DoubleVector q = six(0), w = six(0), g = six(0), fr = six(0), model = six(0);

    Feel()
    {
        for (int i = 0; i < 6; i++) {
            feel.setDamping(i, i < 3 ? 0.4 : 0.05);
        }
        feel.setSpeedLimit(1.5);
        feel.restart(q);
    }
    // Joint 2 at (pos, vel) with gravity 1 N·m and host part `host`.
    const JointImpedance &joint2(double pos, double vel, double host)
    {
        q[1] = pos;
        w[1] = vel;
        g[1] = 1.0;
        model[1] = 1.0 + host;
        feel.command(q, w, g, fr, model, hold, out);
        return out;
    }
};

} // namespace

TEST(DragFeel, FreeJointGetsTheModelTorqueItsDampingAndTheStaticSpring)
{
    Feel f;
    const JointImpedance &c = f.joint2(0.0, 0.0, 0.5);
    EXPECT_EQ(c.mask, 0x3F);
    EXPECT_FLOAT_EQ(c.torque[1], 1.5);
    EXPECT_FLOAT_EQ(c.kd[1], 0.4 > 0.5 / 1.5 ? 0.4 : 0.5 / 1.5);
    EXPECT_FLOAT_EQ(c.kp[1], DragFeel::breakaway(1) / DragFeel::kStaticSpan);
    EXPECT_FLOAT_EQ(c.pos[1], 0.0);
    // No host torque: the plain drag damping.
    EXPECT_FLOAT_EQ(f.joint2(0.0, 0.0, 0.0).kd[1], 0.4);
    EXPECT_FLOAT_EQ(c.kd[4], 0.05);
}

// The rest point trails the joint by the span at most, so the spring never
// pulls back with more than the breakaway torque; it fades out with speed.
TEST(DragFeel, StaticFrictionPullsWithAtMostTheBreakawayTorque)
{
    Feel f;
    const double b = DragFeel::breakaway(1);
    double before = 0.0;
    for (double pos : {0.001, 0.003, 0.01, 0.2, 0.1}) {
        const JointImpedance &c = f.joint2(pos, 0.0, 0.0);
        const double pull = c.kp[1] * (c.pos[1] - pos);
        EXPECT_LE(std::fabs(pull), b + 1e-5) << pos;
        EXPECT_GE(pull * (before - pos), 0.0) << pos << ": pulls back the way it came";
        before = pos;
    }
    EXPECT_NEAR(f.joint2(0.1, 0.0, 0.0).pos[1], 0.1 + DragFeel::kStaticSpan, 1e-5) << "came back: trails by the span";
    EXPECT_FLOAT_EQ(f.joint2(0.1, 0.05, 0.0).kp[1], 0.5 * b / DragFeel::kStaticSpan);
    EXPECT_FLOAT_EQ(f.joint2(0.1, -0.2, 0.0).kp[1], 0.0);
}

TEST(DragFeel, AboveTheSpeedLimitTheDampingIsAtTheTopAndTheHostNoLongerDrives)
{
    // A speed limit no parameter could hold is the default's.
    for (double v : {0.0, -1.0, 1e300, static_cast<double>(NAN), 1.5}) {
        Feel f;
        f.feel.setSpeedLimit(v);
        const JointImpedance &out = f.joint2(0.0, 1.2, 0.0);
        EXPECT_NEAR(out.kd[1], 0.4 + 4.6 * 0.5, 1e-5) << v;
    }
    struct Case {
        double vel, host;
        double kd, torque;
    };
    const Case cases[] = {
        {0.8, 0.0, 0.4, 1.0},                  // below 60 %: the drag damping
        {1.2, 0.0, 0.4 + 4.6 * 0.5, 1.0},      // half way from 60 % to the limit
        {2.0, 0.0, 5.0, 1.0},                  // over it: the field's top
        {2.0, 3.0, 5.0, 1.0},                  // the host driving faster: taken out
        {2.0, -3.0, 5.0, -2.0},                // the host braking: kept
        {-1.2, -2.0, 4.6 * 0.5 + 0.4, 1.0 - 1.0}, // half the push taken out
    };
    for (const Case &c : cases) {
        Feel f;
        const JointImpedance &out = f.joint2(0.0, c.vel, c.host);
        EXPECT_NEAR(out.kd[1], c.kd, 1e-5) << c.vel << " " << c.host;
        EXPECT_NEAR(out.torque[1], c.torque, 1e-5) << c.vel << " " << c.host;
    }
}

// Near an edge the host's torque into it goes first, the edge's spring pushes
// back, and the spring keeps its share inside the clamp; past the edge the
// hold catches the joint there, with gravity alone.
TEST(DragFeel, SoftLimitsPushBackAndCatchPastTheEdge)
{
    const double edge = DragFeel::kBuiltInRange;
    const double zone = DragFeel::kLimitZone;
    const double lim = DragFeel::limitTorque(1);
    struct Case {
        double pos, vel, host;
        double torque;
    };
    const Case cases[] = {
        {edge - zone - 0.01, 0.0, 3.0, 4.0},                      // before the zone
        {edge - zone / 2, 0.0, 3.0, 1.0 + 1.5 - lim / 2},         // half way in: half the host, half the spring
        {edge - zone / 2, 0.0, -3.0, 1.0 - 3.0 - lim / 2},        // the host pulling back: kept
        {edge, 0.0, 3.0, 1.0 - lim},                               // at the edge: no host torque into it
        {-edge + zone / 2, 0.0, -3.0, 1.0 - 1.5 + lim / 2},       // the other edge
    };
    for (const Case &c : cases) {
        Feel f;
        const JointImpedance &out = f.joint2(c.pos, c.vel, c.host);
        EXPECT_NEAR(out.torque[1], c.torque, 1e-5) << c.pos << " " << c.host;
    }
    {
        // A model torque at the clamp (gravity 19.5, the host 0.5): the
        // spring keeps its share of the 20 N·m, the rest gives way.
        Feel f;
        f.q[1] = edge - zone / 2;
        f.g[1] = 19.5;
        f.model[1] = 20.0;
        f.feel.command(f.q, f.w, f.g, f.fr, f.model, f.hold, f.out);
        EXPECT_NEAR(f.out.torque[1], (20.0 - lim / 2) - lim / 2, 1e-5);
    }
    // Moving out into the zone, the damping rises with the depth.
    Feel f;
    EXPECT_NEAR(f.joint2(edge - zone / 2, 0.5, 0.0).kd[1], 0.4 + 4.6 * 0.5, 1e-5);
    EXPECT_NEAR(f.joint2(edge - zone / 2, -0.5, 0.0).kd[1], 0.4, 1e-5);
    // Past it: the hold, at the edge, gravity fed forward, damped as much as
    // the field allows.
    const JointImpedance &out = f.joint2(edge + 0.01, 0.5, 3.0);
    EXPECT_FLOAT_EQ(out.pos[1], edge);
    EXPECT_FLOAT_EQ(out.kp[1], f.hold.kp(1));
    EXPECT_FLOAT_EQ(out.kd[1], JointHold::kMaxKd);
    EXPECT_FLOAT_EQ(out.torque[1], 1.0);
    EXPECT_FLOAT_EQ(f.joint2(-edge - 0.01, 0.0, 0.0).pos[1], -edge);
}

// The parameters' limits are in the host's convention and either order (the
// defaults are stored with max below min); only what lies inside the
// built-in range counts.
TEST(DragFeel, WorkingRangeFromTheLimitsInsideTheBuiltInRange)
{
    const double r = DragFeel::kBuiltInRange;
    struct Case {
        int joint;
        double a, b;
        double lo, hi; // motors' convention
    };
    const Case cases[] = {
        {1, -6.28, 6.28, -r, r},   // the defaults
        {1, 1.0, -0.5, -0.5, 1.0}, // stored swapped, read as an interval
        {0, -0.5, 1.0, -1.0, 0.5}, // joints 1, 4 and 6 turn the other way
        {3, 2.0, -9.0, -2.0, r},
        {5, NAN, 1.0, -r, r},      // not a range
        {2, 0.3, 0.3, -r, r},
        {4, 5.0, 4.0, -r, r},      // wholly outside
    };
    for (const Case &c : cases) {
        DragFeel f;
        f.setLimits(c.joint, c.a, c.b);
        EXPECT_FLOAT_EQ(f.low(c.joint), c.lo) << c.joint << " " << c.a << " " << c.b;
        EXPECT_FLOAT_EQ(f.high(c.joint), c.hi) << c.joint << " " << c.a << " " << c.b;
    }
    EXPECT_TRUE(DragFeel::withinBuiltIn(r));
    EXPECT_FALSE(DragFeel::withinBuiltIn(r + 1e-5));
    EXPECT_FALSE(DragFeel::withinBuiltIn(NAN));
}
