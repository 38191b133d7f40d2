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
TEST(ContactWall, ToolPastTheSurfaceGetsTheWallsSpringInTheMotorsFields)
{
    const DoubleVector q = pose();
    const double normals[3][3] = {{0, 0, 1}, {0, 1, 0}, {0.6, 0, -0.8}};
    for (const auto &n : normals) {
        double a[6];
        levers(q, n, a);
        double lever = 0;
        for (int i = 0; i < 5; i++)
            lever += a[i] * a[i];
        ASSERT_GT(lever, 1e-3);
        const double depth = 0.004, K = 1000.0, D = 5.0;
        // A stiffness the field can give at this pose.
        ASSERT_LT(K * lever, 450.0);
        ContactWall wall;
        JointImpedance out = dragFrame();
        const JointImpedance before = out;
        EXPECT_NEAR(wall.render(wallThrough(q, n, depth, K, D), ArmTrig(q), q, 1.0, out), depth, 1e-9);

        DoubleVector proxy = q;
        for (int i = 0; i < 5; i++) {
            const double spring = out.kp[i] * (out.pos[i] - q[i]);
            EXPECT_NEAR(spring, K * depth * a[i], 2e-4 + 1e-3 * std::fabs(K * depth * a[i])) << "joint " << i + 1;
            EXPECT_NEAR(out.kp[i], K * lever, 1e-3 * K * lever);
            EXPECT_NEAR(out.kd[i], 0.4 + D * lever, 1e-4);
            EXPECT_EQ(out.torque[i], before.torque[i]); // gravity and the rest left as they were
            proxy[i] = out.pos[i];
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
    EXPECT_EQ(wall.render(wallThrough(q, n, -0.001, 5000, 50), ArmTrig(q), q, 1.0, out), 0.0);
    EXPECT_EQ(std::memcmp(&out, &before, sizeof(out)), 0);

    // Above what the fields give: every joint at the kp field's top, the
    // damping at kd's, whatever the drag's own spring had.
    out = dragFrame();
    out.kp[2] = 20.0f;
    EXPECT_GT(wall.render(wallThrough(q, n, 0.002, 10000, 100), ArmTrig(q), q, 1.0, out), 0.0);
    for (int i = 0; i < 5; i++) {
        EXPECT_FLOAT_EQ(out.kp[i], 500.0f) << i;
        EXPECT_FLOAT_EQ(out.kd[i], 5.0f) << i;
    }
    // The drag's spring and the wall's in one law: the target is their mean
    // weighted by the gains.
    const float wall_target = (float)(q[2] + 0.002 * a[2] / lever);
    EXPECT_NEAR(out.pos[2], (20.0f * (float)kPose[2] + 480.0f * wall_target) / 500.0f, 2e-4);

    // Half way through the fade: half the gains.
    const double K = 100.0;
    out = dragFrame();
    wall.render(wallThrough(q, n, 0.002, K, 10), ArmTrig(q), q, 0.5, out);
    EXPECT_NEAR(out.kp[1], 0.5 * K * lever, 1e-3 * K * lever);
    EXPECT_NEAR(out.kd[1], 0.4 + 0.5 * 10 * lever, 1e-4);
    out = dragFrame();
    wall.render(wallThrough(q, n, 0.002, K, 10), ArmTrig(q), q, 0.0, out);
    EXPECT_EQ(std::memcmp(&out, &before, sizeof(out)), 0);
}
