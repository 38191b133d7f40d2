// The joint torque model and its filters, against the arm's own numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "low_pass_filter.h"
#include "torque_model.h"

namespace {

// Arguments are in joint order, so index 0 is joint 1.
DoubleVector six(double a, double b, double c, double d, double e, double f)
{
    const double v[6] = {a, b, c, d, e, f};
    return DoubleVector(v, 6);
}

} // namespace

TEST(LowPass, TorqueStepResponseAndFirstSamplePassesThrough)
{
    LowPassFilter f(6);
    // The first sample passes straight through, so the filter must be primed with zeros. Starting
    // with the 1 would return 1 at once and show no step response.
    DoubleVector out = f.lowPass(six(0, 0, 0, 0, 0, 0));
    EXPECT_EQ(out[1], 0.0);
    // The second value follows from the first, b = 0.0450032: the old output is weighted by 1 - 2b
    // = 0.9099937, and the present and previous inputs by b each, so 0.9099937 * b + 2 * b =
    // 0.1309589.
    const double expected[] = {0.04500316558786, 0.13095892693772326};
    for (double e : expected) {
        out = f.lowPass(six(0, 1, 0, 0, 0, 0));
        EXPECT_DOUBLE_EQ(out[1], e);
        EXPECT_EQ(out[0], 0.0);
    }
    // The remaining error shrinks to about 0.91 of itself per call, so after 400 calls it is far
    // below the 1e-9 allowed.
    for (int k = 0; k < 400; k++) {
        out = f.lowPass(six(0, 1, 0, 0, 0, 0));
    }
    EXPECT_NEAR(out[1], 1.0, 1e-9);

    LowPassFilter g(6);
    out = g.lowPass(six(1.5, -2, 3, 0, 0, 7)); // no transient from zero
    EXPECT_EQ(out[0], 1.5);
    EXPECT_EQ(out[5], 7.0);
}

TEST(LowPass, ForceComponentFilter)
{
    LowPassFilter f(6);
    EXPECT_EQ(f.lowPass(20.0), 20.0);
    // A fresh filter, because f already holds 20 as its state. The zero primes it for the unit
    // step.
    LowPassFilter g(6);
    EXPECT_EQ(g.lowPass(0.0), 0.0);
    EXPECT_DOUBLE_EQ(g.lowPass(1.0), 0.00779277730415);
    EXPECT_DOUBLE_EQ(g.lowPass(1.0), 0.9844144453917 * 0.00779277730415 + 2 * 0.00779277730415);
    // 0.5 Hz: after one second about 95 % of a step
    double y = 0.0;
    // With the two calls above this makes 201 steps. The error left is about 0.9922 * 0.98441^200
    // = 0.043, so y ends near 0.957, inside the limits below.
    for (int k = 0; k < 199; k++) {
        y = g.lowPass(1.0);
    }
    EXPECT_GT(y, 0.94);
    EXPECT_LT(y, 0.97);
}

TEST(TorqueModel, GravityAtZeroPosture)
{
    DoubleVector g;
    TorqueModel::gravity(ArmTrig(six(0, 0, 0, 0, 0, 0)), g);
    // Joints 2 and 3 carry small equal and opposite values here, not zeros. The tolerance of 1e-17
    // is tiny beside them, so even a slight change in a coefficient shows.
    const double expected[6] = {0, 0.000617153005138646, -0.000617153005138646, 0, 0, 0};
    for (int i = 0; i < 6; i++) {
        EXPECT_NEAR(g[i], expected[i], 1e-17) << "joint " << i + 1;
    }
}

// The worked example at (0, 0.5, 0.2, 0, 0, 0), at rest, no friction.
TEST(TorqueModel, WorkedExampleInThreeVariants)
{
    struct Variant {
        const char *name;
        bool force_on;
        bool rotate;
        double expected[6];
    };
    const Variant variants[] = {
        {"force feedback off", false, false, {0, -3.189097, 0.796428, -0.095157, 0.043737, 0}},
        {"force as given", true, false, {0, -2.512121, 0.502992, -0.149533, -0.010639, 0}},
        {"force rotated", true, true, {0.054376, -3.029869, 0.796135, -0.095157, 0.043737, 0}},
    };
    const ArmTrig t(six(0, 0.5, 0.2, 0, 0, 0));
    for (const Variant &v : variants) {
        DoubleVector g, jx, jy, jz, tor;
        DoubleVector fr(6, 0.0);
        TorqueModel::gravity(t, g);
        double fx = 0, fy = 0, fz = 20;
        if (v.rotate) {
            TorqueModel::forceFrame(t, 0, 0, 20, fx, fy, fz);
        }
        TorqueModel::feedbackTorques(t, fx, fy, fz, jx, jy, jz);
        TorqueModel::compose(g, fr, jx, jy, jz, v.force_on, 0.2, tor);
        for (int i = 0; i < 6; i++) {
            EXPECT_NEAR(tor[i], v.expected[i], 5e-7) << v.name << ", joint " << i + 1;
        }
    }
}

// Where the tool frame's fix shows (joint 1 turned, so S1 differs from S4,
// and a horizontal force): the torques are J^T F of the tool point, with
// the expected figures from the URDF's forward kinematics (finite
// differences, and its tool link for the tool frame; Tests/host/test_model.py
// checks the same at random poses).
TEST(TorqueModel, HorizontalForceAtATurnedPoseInBothFrames)
{
    const ArmTrig t(six(0.7, 0.5, 0.2, -0.4, 0.9, 0.3));
    const double expected[2][6] = {
        {4.042512100, 1.854509252, -1.041374709, -0.686836214, 0.155903897, 0},
        {-4.009627327, 1.639959747, -1.370527266, 0.079857266, -0.999030415, 0},
    };
    for (int type = 0; type < 2; type++) {
        DoubleVector jx, jy, jz, tor;
        const DoubleVector none(6, 0.0);
        TorqueModel::forceTorques(t, type, 15, -25, 0, jx, jy, jz);
        TorqueModel::compose(none, none, jx, jy, jz, true, 1.0, tor);
        for (int i = 0; i < 6; i++) {
            EXPECT_NEAR(tor[i], expected[type][i], 1e-6) << "force_type " << type << ", joint " << i + 1;
        }
    }
}

// The tool frame is a rotation at every posture: orthonormal columns,
// determinant +1.
TEST(TorqueModel, ForceFrameIsARotation)
{
    uint32_t seed = 24;
    auto angle = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return (double(seed >> 8) / double(1u << 24)) * 6.0 - 3.0;
    };
    double worst = 0.0;
    for (int n = 0; n < 500; n++) {
        const ArmTrig t(six(angle(), angle(), angle(), angle(), angle(), angle()));
        double c[3][3]; // c[k]: the image of the k-th unit vector
        TorqueModel::forceFrame(t, 1, 0, 0, c[0][0], c[0][1], c[0][2]);
        TorqueModel::forceFrame(t, 0, 1, 0, c[1][0], c[1][1], c[1][2]);
        TorqueModel::forceFrame(t, 0, 0, 1, c[2][0], c[2][1], c[2][2]);
        for (int i = 0; i < 3; i++) {
            for (int j = 0; j < 3; j++) {
                const double dot = c[i][0] * c[j][0] + c[i][1] * c[j][1] + c[i][2] * c[j][2];
                worst = std::max(worst, std::fabs(dot - (i == j ? 1.0 : 0.0)));
            }
        }
        const double det = c[0][0] * (c[1][1] * c[2][2] - c[1][2] * c[2][1]) -
                           c[0][1] * (c[1][0] * c[2][2] - c[1][2] * c[2][0]) +
                           c[0][2] * (c[1][0] * c[2][1] - c[1][1] * c[2][0]);
        EXPECT_NEAR(det, 1.0, 1e-12) << n;
    }
    EXPECT_LT(worst, 1e-12);
}

TEST(TorqueModel, UnrotatedZForceLoadsOnlyTheZRow)
{
    // No joint is at zero, so the exact zeros expected below come from the missing force
    // components and not from a special posture.
    const ArmTrig t(six(0.3, 0.5, 0.2, 0.1, -0.4, 0.2));
    DoubleVector jx, jy, jz;
    TorqueModel::feedbackTorques(t, 0, 0, 20, jx, jy, jz);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(jx[i], 0.0);
        EXPECT_EQ(jy[i], 0.0);
    }
    EXPECT_NE(jz[1], 0.0);
    EXPECT_EQ(jz[0], 0.0);
    EXPECT_EQ(jz[5], 0.0);
    double rx, ry, rz;
    TorqueModel::forceFrame(t, 0, 0, 20, rx, ry, rz);
    TorqueModel::feedbackTorques(t, rx, ry, rz, jx, jy, jz);
    EXPECT_NE(jx[1], 0.0);
    EXPECT_NE(jy[1], 0.0);
}

// The compensation helps a moving joint only: nothing at rest (no last
// direction kept, the push that used to outlive the motion), 60 % of the
// joint's friction at hand speeds, nothing once the joint runs fast, so a
// joint let go at speed meets its whole friction.
TEST(TorqueModel, FrictionCompensationOnlyWhileSlowAndMoving)
{
    struct Step {
        double w2, w3;
        double f2, f3; // expected
    };
    const Step steps[] = {
        {0.0, 0.0, 0.0, 0.0},
        {0.2, -0.2, 0.06, -0.15},   // full share at hand speed
        {0.0, 0.0, 0.0, 0.0},       // at rest again: nothing stays
        {0.025, -0.025, 0.03, -0.075}, // half way up the ramp
        {0.55, 0.55, 0.03, 0.075},  // half way through the fade
        {-0.8, 2.0, 0.0, 0.0},      // fast: none
        {-3.7, NAN, 0.0, 0.0},
    };
    DoubleVector fr(6, 0.0);
    for (const Step &s : steps) {
        TorqueModel::friction(six(5, s.w2, s.w3, 5, 5, 5), fr);
        EXPECT_NEAR(fr[1], s.f2, 1e-12) << s.w2;
        EXPECT_NEAR(fr[2], s.f3, 1e-12) << s.w3;
        EXPECT_EQ(fr[0], 0.0);
        EXPECT_EQ(fr[3], 0.0);
        EXPECT_EQ(fr[5], 0.0);
    }
}

TEST(TorqueModel, LimitOfTwentyNewtonMetres)
{
    // Covers values beyond, exactly at and just inside the limit; the last two must come through
    // unchanged. The vector is limited in place.
    DoubleVector t = six(25, -25, 20, -20, 19.999, -1e9);
    TorqueModel::limit(t);
    const double expected[6] = {20, -20, 20, -20, 19.999, -20};
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(t[i], expected[i]) << i;
    }
}

TEST(TorqueModel, ForceFeedbackSwitchAddsScaledJointForces)
{
    DoubleVector g = six(0, 1, 2, 3, 4, 5), fr = six(0, 0.1, 0.25, 0, 0, 0);
    DoubleVector jx = six(1, 1, 1, 1, 1, 0), jy = six(2, 2, 2, 2, 2, 0), jz = six(0, 4, 4, 4, 4, 0);
    DoubleVector off, on;
    TorqueModel::compose(g, fr, jx, jy, jz, false, 0.5, off);
    TorqueModel::compose(g, fr, jx, jy, jz, true, 0.5, on);
    EXPECT_DOUBLE_EQ(off[2], 2.25);
    // Gravity 2 plus friction 0.25, then 0.5 * (1 + 2 + 4) = 3.5, which makes 5.75. Joint 6 has no
    // force in any row and keeps its gravity value of 5.
    EXPECT_DOUBLE_EQ(on[2], 2.25 + 0.5 * 7);
    EXPECT_DOUBLE_EQ(on[0], 1.5);
    EXPECT_DOUBLE_EQ(on[5], 5.0);
}

// The cache hands out what a fresh ArmTrig of the same posture holds, to the
// bit, through repeats, small and sign-of-zero changes and NaN; only a
// posture equal to the last one in every bit counts as repeated.
TEST(ArmTrigCache, EveryPostureGetsItsOwnValuesToTheBit)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Step {
        const char *what;
        DoubleVector q;
        bool repeated;
    };
    const Step steps[] = {
        {"first posture", six(0.0, 0.5, 0.2, -0.3, 1.1, -2.0), false},
        {"held", six(0.0, 0.5, 0.2, -0.3, 1.1, -2.0), true},
        {"joint 4 one step on", six(0.0, 0.5, 0.2, std::nextafter(-0.3, 0.0), 1.1, -2.0), false},
        {"joint 4 back", six(0.0, 0.5, 0.2, -0.3, 1.1, -2.0), false},
        {"joint 1 at -0", six(-0.0, 0.5, 0.2, -0.3, 1.1, -2.0), false},
        {"joint 1 at +0", six(0.0, 0.5, 0.2, -0.3, 1.1, -2.0), false},
        {"joint 6 not a number", six(0.0, 0.5, 0.2, -0.3, 1.1, nan), false},
        {"still not a number", six(0.0, 0.5, 0.2, -0.3, 1.1, nan), true},
        {"a far posture", six(3.0, -2.5, 2.9, 1.6, -0.7, 0.01), false},
    };
    ArmTrigCache cache;
    for (const Step &s : steps) {
        const ArmTrig fresh(s.q);
        const ArmTrig &cached = cache.of(s.q);
        EXPECT_EQ(memcmp(&cached, &fresh, sizeof(ArmTrig)), 0) << s.what;
        EXPECT_EQ(cache.repeated(), s.repeated) << s.what;
    }
    // The sign of a zero angle reaches its sine.
    const ArmTrig neg(six(-0.0, 0, 0, 0, 0, 0));
    EXPECT_TRUE(std::signbit(neg.S1));
}
