// The wall rendered in the motors' own fields: the numbers a contact may
// carry, and the MIT fields for a tool past the surface, checked against the
// tool point's own derivatives (finite differences, not the model's rows).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "contact_wall.h"

namespace {

const double kPose[6] = {0.3, 0.9, -0.2, 0.4, 0.6, 0.1};

DoubleVector pose() { return DoubleVector(kPose, 6); }
DoubleVector still() { return DoubleVector(6, 0.0); }

void tool(const DoubleVector &q, double p[3])
{
    ContactWall::toolPoint(ArmTrig(q), p);
}

// a_i = dp/dq_i . n by central differences.
void levers(const DoubleVector &q, const double n[3], double a[6])
{
    for (int i = 0; i < 6; i++) {
        DoubleVector up = q, down = q;
        up[i] += 1e-6;
        down[i] -= 1e-6;
        double pu[3], pd[3];
        tool(up, pu);
        tool(down, pd);
        a[i] = 0.0;
        for (int k = 0; k < 3; k++)
            a[i] += (pu[k] - pd[k]) / 2e-6 * n[k];
    }
}

double sumAbs(const double a[6])
{
    double S = 0;
    for (int i = 0; i < 5; i++)
        S += std::fabs(a[i]);
    return S;
}

// A surface with normal n that the tool of q is depth past.
ContactSurface wallThrough(const DoubleVector &q, const double n[3], double depth, double k, double d)
{
    double p[3];
    tool(q, p);
    ContactSurface s{};
    for (int i = 0; i < 3; i++) {
        s.point[i] = p[i] + depth * n[i];
        s.normal[i] = n[i];
    }
    s.stiffness = k;
    s.damping = d;
    return s;
}

JointImpedance dragFrame()
{
    JointImpedance out{};
    for (int i = 0; i < 6; i++) {
        out.pos[i] = (float)kPose[i];
        out.kd[i] = 0.4f;
        out.torque[i] = 0.25f * (float)i;
    }
    out.mask = 0x3F;
    return out;
}

} // namespace

TEST(ContactWall, NumbersOutsideTheirRangesAreRefusedWithTheirReason)
{
    struct Case {
        const char *name;
        double point[3], normal[3], k, d;
        uint32_t life;
        const char *reason; // null: taken
    } cases[] = {
        {"good", {0.1, 0.2, 0.3}, {0, 0, 1}, 2000, 10, 200, nullptr},
        {"withdraw", {0, 0, 0}, {0, 1, 0}, 0, 0, 0, nullptr},
        {"edges", {2, -2, 2}, {0, 0, -1.09}, 10000, 100, 200, nullptr},
        {"point NaN", {NAN, 0, 0}, {0, 0, 1}, 1, 1, 1, "not a finite number"},
        {"normal inf", {0, 0, 0}, {0, INFINITY, 0}, 1, 1, 1, "not a finite number"},
        {"stiffness NaN", {0, 0, 0}, {0, 0, 1}, NAN, 1, 1, "not a finite number"},
        {"damping -inf", {0, 0, 0}, {0, 0, 1}, 1, -INFINITY, 1, "not a finite number"},
        {"point far", {0, 2.001, 0}, {0, 0, 1}, 1, 1, 1, "contact point more than 2 m from the base along an axis"},
        {"normal zero", {0, 0, 0}, {0, 0, 0}, 1, 1, 1, "the normal is not a unit vector"},
        {"normal long", {0, 0, 0}, {1, 1, 0}, 1, 1, 1, "the normal is not a unit vector"},
        {"stiffness below", {0, 0, 0}, {0, 0, 1}, -1, 1, 1, "stiffness outside 0 to 10000 N/m"},
        {"stiffness above", {0, 0, 0}, {0, 0, 1}, 10001, 1, 1, "stiffness outside 0 to 10000 N/m"},
        {"damping below", {0, 0, 0}, {0, 0, 1}, 1, -0.1, 1, "damping outside 0 to 100 N s/m"},
        {"damping above", {0, 0, 0}, {0, 0, 1}, 1, 100.5, 1, "damping outside 0 to 100 N s/m"},
        {"lifetime", {0, 0, 0}, {0, 0, 1}, 1, 1, 201, "lifetime longer than the force time-out"},
    };
    for (const Case &c : cases) {
        const char *r = ContactWall::check(c.point, c.normal, c.k, c.d, c.life, 200);
        if (c.reason == nullptr)
            EXPECT_EQ(r, nullptr) << c.name << ": " << r;
        else
            EXPECT_STREQ(r, c.reason) << c.name;
    }
}

// Past the surface, the joints' springs in the motors' fields push the tool
// out along n with K times the depth, and their targets are the proxy's
// configuration: the tool there is back on the surface (to second order).
// The gains go by each joint's lever along n: a joint that does not move the
// tool along n (joint 1 about the vertical, for a horizontal wall) gets none.
TEST(ContactWall, ToolPastTheSurfaceGetsTheWallsSpringInTheMotorsFields)
{
    const DoubleVector q = pose();
    const double normals[3][3] = {{0, 0, 1}, {0, 1, 0}, {0.6, 0, -0.8}};
    for (const auto &n : normals) {
        double a[6];
        levers(q, n, a);
        double lever = 0, top = 0;
        for (int i = 0; i < 5; i++) {
            lever += a[i] * a[i];
            top = std::fmax(top, std::fabs(a[i]));
        }
        ASSERT_GT(lever, 1e-3);
        const double depth = 0.004, K = 1000.0, D = 5.0;
        const double S = sumAbs(a);
        // A stiffness the field can give at this pose without a cap.
        ASSERT_LT(K * top * S, 450.0);
        ContactWall wall;
        JointImpedance out = dragFrame();
        const JointImpedance before = out;
        EXPECT_NEAR(wall.render(wallThrough(q, n, depth, K, D), ArmTrig(q), q, still(), 1.0, out), depth, 1e-9);

        DoubleVector proxy = q;
        double compliance = 0;
        for (int i = 0; i < 5; i++) {
            const double spring = out.kp[i] * (out.pos[i] - q[i]);
            EXPECT_NEAR(spring, K * depth * a[i], 2e-4 + 1e-3 * std::fabs(K * depth * a[i])) << "joint " << i + 1;
            EXPECT_NEAR(out.kp[i], K * std::fabs(a[i]) * S, 1e-3 * K * lever) << "joint " << i + 1;
            EXPECT_NEAR(out.kd[i], 0.4 + D * std::fabs(a[i]) * S, 1e-4) << "joint " << i + 1;
            EXPECT_EQ(out.vel[i], 0.0f) << "a joint at rest is damped towards rest";
            EXPECT_EQ(out.torque[i], before.torque[i]); // gravity and the rest left as they were
            proxy[i] = out.pos[i];
            if (out.kp[i] > 0)
                compliance += a[i] * a[i] / out.kp[i];
        }
        EXPECT_NEAR(1.0 / compliance, K, 1e-3 * K) << "the wall's stiffness along n";
        EXPECT_NEAR(wall.lastStiffness(), K, 1e-3 * K);
        if (n[2] == 1.0) {
            EXPECT_NEAR(out.kp[0], 0.0, 1e-3) << "joint 1 turns about the wall's normal";
            EXPECT_NEAR(out.kd[0], 0.4, 1e-5);
        }
        EXPECT_EQ(std::memcmp(&out.pos[5], &before.pos[5], sizeof(float)), 0);
        EXPECT_EQ(out.kp[5], before.kp[5]);
        EXPECT_EQ(out.kd[5], before.kd[5]);
        double p[3], s[3];
        tool(proxy, p);
        tool(q, s);
        double along = 0;
        for (int k = 0; k < 3; k++)
            along += (p[k] - s[k]) * n[k];
        EXPECT_NEAR(along, depth, 0.05 * depth);
    }
}

TEST(ContactWall, OutsideNothingStiffWallClampedAndFadeScalesTheGains)
{
    const DoubleVector q = pose();
    const double n[3] = {0, 0, 1};
    double a[6];
    levers(q, n, a);
    double lever = 0;
    for (int i = 0; i < 5; i++)
        lever += a[i] * a[i];
    ContactWall wall;

    // Outside the wall (the surface 1 mm beyond the tool): the frame stays.
    JointImpedance out = dragFrame();
    const JointImpedance before = out;
    EXPECT_EQ(wall.render(wallThrough(q, n, -0.001, 5000, 50), ArmTrig(q), q, still(), 1.0, out), 0.0);
    EXPECT_EQ(std::memcmp(&out, &before, sizeof(out)), 0);

    // Above what the fields give: every joint at the kp field's top (the
    // stiffness reached is the bound of the field less the drag's own
    // spring), the damping at kd's where the lever asks for that much,
    // whatever the drag's own spring had.
    out = dragFrame();
    out.kp[2] = 20.0f;
    EXPECT_GT(wall.render(wallThrough(q, n, 0.002, 10000, 100), ArmTrig(q), q, still(), 1.0, out), 0.0);
    double bound = 0;
    for (int i = 0; i < 5; i++)
        bound += a[i] * a[i] / (i == 2 ? 480.0 : 500.0);
    bound = 1.0 / bound;
    for (int i = 0; i < 5; i++) {
        EXPECT_FLOAT_EQ(out.kp[i], 500.0f) << i;
        // The damping goes with the spring: D k_i / K along n.
        EXPECT_NEAR(out.kd[i], std::fmin(0.4 + 100 * (i == 2 ? 480.0 : 500.0) / bound, 5.0), 1e-3) << i;
    }
    EXPECT_NEAR(wall.lastStiffness(), bound, 1e-3 * bound);
    // The drag's spring and the wall's in one law: the target is their mean
    // weighted by the gains, the wall's pulling with the force bound * depth.
    const float wall_target = (float)(q[2] + 0.002 * bound * a[2] / 480.0);
    EXPECT_NEAR(out.pos[2], (20.0f * (float)kPose[2] + 480.0f * wall_target) / 500.0f, 2e-4);

    // Half way through the fade: half the gains.
    const double K = 100.0;
    out = dragFrame();
    wall.render(wallThrough(q, n, 0.002, K, 10), ArmTrig(q), q, still(), 0.5, out);
    EXPECT_NEAR(out.kp[1], 0.5 * K * std::fabs(a[1]) * sumAbs(a), 1e-3 * K * lever);
    EXPECT_NEAR(out.kd[1], 0.4 + 0.5 * 10 * std::fabs(a[1]) * sumAbs(a), 1e-4);
    out = dragFrame();
    wall.render(wallThrough(q, n, 0.002, K, 10), ArmTrig(q), q, still(), 0.0, out);
    EXPECT_EQ(std::memcmp(&out, &before, sizeof(out)), 0);
}

// A joint moving along the wall (the tool's depth unchanged) meets hardly
// any of the wall's terms where its spring is well below the kp field's
// top: its spring's target moves on with it and its damper damps towards
// the slide. A motion into the wall moves no target and meets the whole
// damping. A joint whose spring is at the top keeps all its damping
// whichever way it moves.
TEST(ContactWall, SlidingAlongTheWallIsNotDampedByItButMovingIntoItIs)
{
    const DoubleVector q = pose();
    const double n[3] = {0.6, 0, -0.8};
    const double depth = 0.003, D = 8.0;
    double a[6];
    levers(q, n, a);
    double lever = 0;
    for (int i = 0; i < 5; i++)
        lever += a[i] * a[i];
    // Along the wall: a joint motion with a.w = 0 (the tool's depth stays).
    const double turn[6] = {0.3, -0.2, 0.5, 0.1, -0.4, 0.2};
    double into = 0;
    for (int i = 0; i < 5; i++)
        into += a[i] * turn[i];
    DoubleVector slide(6, 0.0);
    for (int i = 0; i < 6; i++)
        slide[i] = turn[i] - (i < 5 ? a[i] * into / lever : 0.0);

    struct Case {
        const char *name;
        double K;
        bool free; // every spring far below the field's top
    } cases[] = {{"a soft wall", 20.0, true}, {"beyond the field's bound", 10000.0, false}};
    for (const Case &c : cases) {
        const ContactSurface s = wallThrough(q, n, depth, c.K, D);
        ContactWall wall;
        JointImpedance rest = dragFrame();
        wall.render(s, ArmTrig(q), q, still(), 1.0, rest);
        JointImpedance out = dragFrame();
        wall.render(s, ArmTrig(q), q, slide, 1.0, out);
        // The motion along the proxy's own direction m (a.m = 1): into the
        // wall at 5 cm/s.
        DoubleVector push(6, 0.0);
        for (int i = 0; i < 5; i++)
            push[i] = -0.05 * wall.lastStiffness() * a[i] / rest.kp[i];
        JointImpedance in = dragFrame();
        wall.render(s, ArmTrig(q), q, push, 1.0, in);
        for (int i = 0; i < 5; i++) {
            EXPECT_EQ(out.kp[i], rest.kp[i]) << c.name << ", joint " << i + 1;
            EXPECT_EQ(out.kd[i], rest.kd[i]) << c.name << ", joint " << i + 1;
            ASSERT_GT(rest.kd[i], 0.4f + 1e-3f) << c.name << ", joint " << i + 1 << " gets the wall's damping";
            const double damping = out.kd[i] * (out.vel[i] - slide[i]);
            const double ahead = out.pos[i] - rest.pos[i]; // the drag frame has no spring of its own
            if (c.free) {
                // Of the wall's damping at most the spring's share of the
                // field (here below 2 %) acts on the slide: the drag's own 0.4.
                EXPECT_NEAR(damping, -0.4 * slide[i], 0.02 * (rest.kd[i] - 0.4) * std::fabs(slide[i]) + 1e-6)
                    << c.name << ", joint " << i + 1;
                // The target runs ahead along the slide by some milliseconds
                // (the measured posture's age when the motor applies it; a
                // motor frame goes out every 6 ms).
                if (std::fabs(slide[i]) > 0.05) {
                    EXPECT_GT(ahead / slide[i], 0.002) << c.name << ", joint " << i + 1;
                    EXPECT_LT(ahead / slide[i], 0.012) << c.name << ", joint " << i + 1;
                }
            } else {
                EXPECT_NEAR(damping, -rest.kd[i] * slide[i], 0.05 * rest.kd[i] * std::fabs(slide[i]) + 1e-6)
                    << c.name << ", joint " << i + 1;
                EXPECT_NEAR(ahead, 0.0, 0.05 * 0.012 * std::fabs(slide[i]) + 1e-6) << c.name << ", joint " << i + 1;
            }
            // Into the wall: the target stays, and every joint's damping, the
            // wall's with the drag's, resists the motion.
            EXPECT_NEAR(in.pos[i], rest.pos[i], 1e-6) << c.name << ", joint " << i + 1;
            EXPECT_NEAR(in.kd[i] * (in.vel[i] - push[i]), -rest.kd[i] * push[i], 1e-5)
                << c.name << ", joint " << i + 1;
        }
    }
}
