// One-axis S-curve profiles and the joint-move / identification motions built
// on six of them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dynamic_parameters_identify.h"
#include "sCurve_trajectory.h"

namespace {

// Runs one request to its end, requested from the first call and released
// once planDone_ shows. Returns the output of every call.
struct ProfileRun {
    std::vector<float> out; // output after each call, call 1 first
    int done_call = 0;      // the call on which planDone_ became true
};

ProfileRun runProfile(sCurve_trajectory &p, float start, float target, int max_calls = 100000)
{
    ProfileRun r;
    float cmd = -999.0f;
    p.planEnable_ = true;
    for (int call = 1; call <= max_calls; call++) {
        p.sCurvePlan(start, target, cmd);
        r.out.push_back(cmd);
        p.planEnable_ = true;
        if (p.planDone_) {
            r.done_call = call;
            p.planEnable_ = false;
            break;
        }
    }
    return r;
}

// Distance in units in the last place between two non-negative doubles.
int64_t ulpsApart(double a, double b)
{
    int64_t ia, ib;
    std::memcpy(&ia, &a, sizeof ia);
    std::memcpy(&ib, &b, sizeof ib);
    return ia > ib ? ia - ib : ib - ia;
}

// Calls f with single-precision values over the binades [2^lo, 2^hi): every
// 97th mantissa (an odd stride, so every low-bit pattern comes up) and each
// binade's last value.
template <typename F>
void sweepFloats(int lo, int hi, F f)
{
    for (int e = lo; e < hi; e++) {
        const float first = std::ldexp(1.0f, e);
        uint32_t bits;
        std::memcpy(&bits, &first, sizeof bits);
        for (uint32_t m = 0; m < (1u << 23); m += 97) {
            const uint32_t b = bits + m;
            float x;
            std::memcpy(&x, &b, sizeof x);
            f(x);
        }
        f(std::nextafter(2.0f * first, 0.0f));
    }
}

int64_t floatUlpsApart(float a, float b)
{
    int32_t ia, ib;
    std::memcpy(&ia, &a, sizeof ia);
    std::memcpy(&ib, &b, sizeof ib);
    return ia > ib ? (int64_t)ia - ib : (int64_t)ib - ia;
}

} // namespace

// The running step's cubes against the power function: every time a profile
// can pass (phase times and the time since a phase began, single-precision
// values from 0 up to a few seconds), swept from 2^-30 to 8 s, plus every
// sample time n / 200 of a 60 s profile.
TEST(SCurve, CubeMatchesPowWithinOneUlpOverTheProfileRange)
{
    long checked = 0;
    auto check = [&](float t) {
        ASSERT_LE(ulpsApart(sCurve_trajectory::cube(t), std::pow((double)t, 3.0)), 1) << "t = " << t;
        checked++;
    };
    check(0.0f);
    sweepFloats(-30, 3, check);
    for (int n = 0; n <= 200 * 60; n++) {
        check((float)n / 200.0f);
    }
    EXPECT_GT(checked, 2800000);
}

// The planning step's roots against the double-precision forms: the square
// root of every quotient vSet_ / jSet_ or vMax_ / jSet_ (settings from 1e-6
// up), and the cube root of j * s^2 / 4, at most vSet_^3, for any short move.
TEST(SCurve, PlanningRootsMatchTheDoublePrecisionForms)
{
    long checked = 0;
    sweepFloats(-40, 20, [&](float x) {
        ASSERT_EQ(sCurve_trajectory::squareRoot(x), (float)std::sqrt((double)x)) << "x = " << x;
        checked++;
    });
    sweepFloats(-60, 10, [&](float x) {
        const float want = (float)std::pow((double)x, 1.0 / 3.0);
        ASSERT_LE(floatUlpsApart(sCurve_trajectory::cubeRoot(x), want), 1) << "x = " << x;
        checked++;
    });
    EXPECT_EQ(sCurve_trajectory::cubeRoot(0.0f), 0.0f);
    EXPECT_EQ(sCurve_trajectory::squareRoot(0.0f), 0.0f);
    EXPECT_GT(checked, 10000000);
}

TEST(SCurve, LongMoveOfOneTenthTakes113CallsAndEndsOnTarget)
{
    sCurve_trajectory p;
    p.planEnable_ = true; // requested from the first call
    float cmd = -1.0f;
    std::vector<float> out;
    int done_call = 0;
    for (int call = 1; call <= 200 && done_call == 0; call++) {
        p.sCurvePlan(0.5f, 0.6f, cmd);
        out.push_back(cmd);
        if (call == 1) {
            EXPECT_TRUE(p.planBusy_);
            EXPECT_EQ(p.state_, sCurve_trajectory::kPlanning);
        }
        if (p.planDone_) {
            done_call = call;
        }
    }
    EXPECT_EQ(done_call, 113);
    EXPECT_FLOAT_EQ(p.vMax_, 0.25f);
    EXPECT_NEAR(p.planTime_, std::sqrt(0.25 / 50.0), 1e-6);
    EXPECT_NEAR(p.t5_, 0.5411, 1e-3);
    EXPECT_NEAR(p.s5_, 0.1f, 1e-6);
    // calls 1 and 2 accept and plan (output stays at the start), call 3 is
    // the t = 0 sample, call 4 the first moving one
    EXPECT_EQ(out[0], 0.5f);
    EXPECT_EQ(out[1], 0.5f);
    EXPECT_EQ(out[2], 0.5f);
    EXPECT_GT(out[3], 0.5f);
    // 109 sampled outputs (calls 3..111), call 112 ends on the target
    EXPECT_NEAR(out[110], 0.6f, 1e-6f);
    EXPECT_EQ(out[111], 0.6f);
    EXPECT_EQ(out[112], 0.6f);
    EXPECT_FALSE(p.planBusy_);
    for (size_t i = 1; i < out.size(); i++) {
        EXPECT_GE(out[i], out[i - 1]);
        EXPECT_LE(out[i] - out[i - 1], 0.25f * 0.005f + 1e-6f) << "call " << i + 1;
    }
    // released: the next call returns to waiting and follows the start again
    p.planEnable_ = false;
    p.sCurvePlan(0.6f, 0.7f, cmd);
    EXPECT_EQ(p.state_, sCurve_trajectory::kWaiting);
    EXPECT_FALSE(p.planDone_);
    EXPECT_EQ(cmd, 0.6f); // state 60 leaves the output alone
    p.sCurvePlan(0.6f, 0.7f, cmd);
    EXPECT_EQ(cmd, 0.6f);
}

TEST(SCurve, ShortAndLongMovesPeakAsPlanned)
{
    struct Case {
        float distance;
        float v_peak;
        bool cruise;
    };
    const Case cases[] = {
        {0.02f, 0.1710f, false},  // (50 * 0.0004 * 0.25)^(1/3)
        {0.035f, 0.2483f, false}, // just short of the two full ramps (0.03536)
        {0.036f, 0.25f, true},
        {0.1f, 0.25f, true},
        {1.2f, 0.25f, true},
    };
    for (const Case &c : cases) {
        sCurve_trajectory p;
        ProfileRun r = runProfile(p, 0.0f, c.distance);
        EXPECT_NEAR(p.vMax_, c.v_peak, 2e-4) << c.distance;
        EXPECT_EQ(p.t3_ > p.t2_, c.cruise) << c.distance;
        EXPECT_EQ(r.out.back(), c.distance);
        const int samples = (int)std::floor(p.t5_ * p.sampleTime_) + 1;
        EXPECT_EQ(r.done_call, 1 + 1 + samples + 1 + 1) << c.distance;
        float vmax = 0.0f;
        for (size_t i = 1; i < r.out.size(); i++) {
            vmax = std::fmax(vmax, (r.out[i] - r.out[i - 1]) * 200.0f);
        }
        EXPECT_LE(vmax, c.v_peak + 1e-3f) << c.distance;
        EXPECT_GT(vmax, c.v_peak * 0.9f) << c.distance;
    }
}

TEST(SCurve, ZeroDistanceOutputsStartThenEnds)
{
    sCurve_trajectory p;
    ProfileRun r = runProfile(p, 0.25f, 0.25f);
    EXPECT_EQ(p.t5_, 0.0f);
    EXPECT_EQ(r.done_call, 5); // accept, plan, t = 0 sample, end, done
    for (float v : r.out) {
        EXPECT_EQ(v, 0.25f);
    }
}

TEST(SCurve, ReverseMoveMirrorsForwardAndEndsOnTarget)
{
    const float distances[] = {0.02f, 0.1f, 1.2f};
    for (float d : distances) {
        sCurve_trajectory fwd, rev;
        const float s = 0.3f;
        ProfileRun f = runProfile(fwd, s, s + d);
        ProfileRun r = runProfile(rev, s, s - d);
        ASSERT_EQ(f.done_call, r.done_call) << d;
        for (size_t i = 0; i < f.out.size(); i++) {
            EXPECT_NEAR(f.out[i] - s, -(r.out[i] - s), 2e-7f) << d << " call " << i + 1;
        }
        EXPECT_TRUE(rev.direction_);
        EXPECT_FALSE(fwd.direction_);
        EXPECT_EQ(r.out.back(), s - d);
        EXPECT_EQ(f.out.back(), s + d);
    }
}

TEST(SCurve, NoSettingsNoMotionAndRunCannotBeInterrupted)
{
    sCurve_trajectory still;
    still.vSet_ = 0.0f;
    still.planEnable_ = true;
    float cmd = 0.0f;
    for (int i = 0; i < 10; i++) {
        still.sCurvePlan(0.4f + 0.01f * (float)i, 1.0f, cmd);
        EXPECT_EQ(still.state_, sCurve_trajectory::kWaiting);
        EXPECT_EQ(cmd, 0.4f + 0.01f * (float)i);
    }

    sCurve_trajectory p;
    p.planEnable_ = true;
    for (int i = 0; i < 20; i++) {
        p.sCurvePlan(0.0f, 0.1f, cmd);
    }
    p.planEnable_ = false; // too late: the profile runs to its end
    int calls = 0;
    while (p.state_ == sCurve_trajectory::kRunning && calls < 200) {
        p.sCurvePlan(5.0f, 5.0f, cmd);
        calls++;
    }
    EXPECT_EQ(cmd, 0.1f);
    p.sCurvePlan(5.0f, 5.0f, cmd); // finished, released: back to waiting
    EXPECT_EQ(p.state_, sCurve_trajectory::kWaiting);
    EXPECT_FALSE(p.planBusy_);
}

// ---- joint move and identification --------------------------------------

namespace {

DoubleVector six(double a, double b, double c, double d, double e, double f)
{
    const double v[6] = {a, b, c, d, e, f};
    return DoubleVector(v, 6);
}

// Drives a motion the way the control cycle does, with the joints following
// their commands exactly. Returns the commands of every cycle.
struct MotionLog {
    std::vector<DoubleVector> cmds;
    int cycles = 0;
};

MotionLog runMoveJ(DynamicsParametersIdentify &g, DoubleVector &pos, const DoubleVector &target, double vel,
                   int max_cycles = 20000)
{
    MotionLog log;
    g.identifyInit();
    g.setIdentifyEnable(true);
    while (!g.done_ && log.cycles < max_cycles) {
        DoubleVector c = g.identifyMoveJ(pos, target, vel);
        log.cmds.push_back(c);
        pos = c;
        log.cycles++;
    }
    return log;
}

double maxStep(const std::vector<DoubleVector> &cmds, const DoubleVector &first, int joint)
{
    double m = std::fabs(cmds[0][joint] - first[joint]);
    for (size_t k = 1; k < cmds.size(); k++) {
        m = std::fmax(m, std::fabs(cmds[k][joint] - cmds[k - 1][joint]));
    }
    return m;
}

} // namespace

TEST(JointMove, SpeedLevels)
{
    struct Level {
        double vel;
        float arm, wrist;
    };
    const Level levels[] = {
        {0.0, 0.25f, 0.5f},  {0.1, 0.25f, 0.5f},  {0.1001, 0.5f, 0.75f}, {0.5, 0.5f, 0.75f},
        {0.8, 0.75f, 1.0f},  {1.0, 0.75f, 1.0f},  {1.0001, 1.5f, 2.0f},  {5.0, 1.5f, 2.0f},
    };
    for (const Level &l : levels) {
        DynamicsParametersIdentify g;
        DoubleVector pos = six(0, 0, 0, 0, 0, 0);
        g.identifyInit();
        g.setIdentifyEnable(true);
        g.identifyMoveJ(pos, pos, l.vel); // state 1 -> 2
        g.identifyMoveJ(pos, pos, l.vel); // state 2 sets the levels
        sCurve_trajectory *plans[6] = {&g.plan0, &g.plan1, &g.plan2, &g.plan3, &g.plan4, &g.plan5};
        for (int j = 0; j < 5; j++) {
            EXPECT_EQ(plans[j]->vSet_, l.arm) << "vel " << l.vel << " joint " << j + 1;
        }
        EXPECT_EQ(g.plan5.vSet_, l.wrist) << "vel " << l.vel;
    }
}

TEST(JointMove, MovesEveryJointToItsTargetSmoothly)
{
    DynamicsParametersIdentify g;
    DoubleVector pos = six(0.1, -0.2, 0.3, -0.4, 0.5, -0.6);
    const DoubleVector start = pos;
    const DoubleVector target = six(-0.5, 0.4, 0.3, 0.6, -0.1, 1.4);
    MotionLog log = runMoveJ(g, pos, target, 0.8);
    ASSERT_TRUE(g.done_);
    EXPECT_TRUE(g.busy_);
    EXPECT_EQ(g.state_, 6);
    for (int j = 0; j < 6; j++) {
        EXPECT_NEAR(log.cmds.back()[j], target[j], 1e-6) << "joint " << j + 1;
        EXPECT_EQ(log.cmds[0][j], start[j]);
        const double v_level = j < 5 ? 0.75 : 1.0;
        EXPECT_LE(maxStep(log.cmds, start, j), v_level * 0.005 + 1e-5) << "joint " << j + 1;
    }
    // joint 6 covers 2.0 at 1.0 rad/s and arrives last: 2T + 2.0 s = 2.283 s
    EXPECT_GE(log.cycles, 457);
    EXPECT_LE(log.cycles, 470);
    // done_ stays with the last commands
    DoubleVector again = g.identifyMoveJ(six(9, 9, 9, 9, 9, 9), target, 0.8);
    EXPECT_NEAR(again[5], 1.4, 1e-6);
}

TEST(JointMove, TargetAtPresentPositionEndsInAFewCycles)
{
    DynamicsParametersIdentify g;
    DoubleVector pos = six(0.2, 0.2, -0.2, 0.0, 1.0, -1.0);
    const DoubleVector start = pos;
    MotionLog log = runMoveJ(g, pos, start, 0.8);
    ASSERT_TRUE(g.done_);
    EXPECT_LT(log.cycles, 12);
    for (const DoubleVector &c : log.cmds) {
        for (int j = 0; j < 6; j++) {
            EXPECT_NEAR(c[j], start[j], 1e-7);
        }
    }
}

TEST(JointMove, FollowsActualPositionsWhileNotEnabled)
{
    DynamicsParametersIdentify g;
    g.identifyInit();
    for (int k = 0; k < 5; k++) {
        DoubleVector pos = six(0.1 * k, 0, 0, 0, 0, -0.1 * k);
        DoubleVector c = g.identifyMoveJ(pos, six(1, 1, 1, 1, 1, 1), 0.8);
        EXPECT_EQ(c[0], 0.1 * k);
        EXPECT_EQ(c[5], -0.1 * k);
        EXPECT_EQ(g.state_, 1);
    }
}

// A second motion begins where the arm is now, not at the last command of
// the first one, and a planner abandoned mid-move holds nothing up.
TEST(JointMove, SecondMotionStartsAtPresentPosition)
{
    DynamicsParametersIdentify g;
    DoubleVector pos = six(0, 0, 0, 0, 0, 0);
    runMoveJ(g, pos, six(0.5, 0.5, 0.5, 0.5, 0.5, 0.5), 0.8);
    ASSERT_TRUE(g.done_);

    DoubleVector moved = six(-0.3, 0.1, 0.2, -0.1, 0.0, 0.9); // pushed by hand meanwhile
    const DoubleVector there = moved;
    MotionLog log = runMoveJ(g, moved, six(-0.3, 0.1, 0.2, -0.1, 0.0, 1.0), 0.8);
    ASSERT_TRUE(g.done_);
    for (int j = 0; j < 6; j++) {
        EXPECT_LE(maxStep(log.cmds, there, j), 1.0 * 0.005 + 1e-5) << "joint " << j + 1;
    }

    // abandon a move halfway: the next one starts at once from where it is
    DoubleVector p2 = six(0, 0, 0, 0, 0, 0);
    g.identifyInit();
    g.setIdentifyEnable(true);
    for (int k = 0; k < 60; k++) {
        p2 = g.identifyMoveJ(p2, six(1, 1, 1, 1, 1, 1), 0.8);
    }
    ASSERT_TRUE(g.plan0.planBusy_);
    const DoubleVector halfway = p2;
    g.identifyInit();
    g.setIdentifyEnable(true);
    g.identifyMoveJ(p2, six(0, 0, 0, 0, 0, 0), 0.8);
    g.identifyMoveJ(p2, six(0, 0, 0, 0, 0, 0), 0.8);
    EXPECT_EQ(g.state_, 5);
    DoubleVector c = g.identifyMoveJ(p2, six(0, 0, 0, 0, 0, 0), 0.8);
    EXPECT_NEAR(c[0], halfway[0], 1e-6);
}

TEST(Identification, WholeSequenceIsContinuousAndVisitsEveryPose)
{
    DynamicsParametersIdentify g;
    DoubleVector pos = six(0.3, -0.2, 0.1, 0.4, -0.5, 0.6);
    const DoubleVector start = pos;
    g.identifyInit();

    // idle: the output follows the arm
    DoubleVector c = g.identifyMachine(pos);
    EXPECT_EQ(c[0], 0.3);
    g.setIdentifyEnable(true);

    std::vector<std::vector<double>> rests(6);
    for (int j = 0; j < 6; j++) {
        rests[j].push_back(start[j]);
    }
    DoubleVector prev = pos;
    std::vector<int> still(6, 0);
    double max_step = 0.0;
    int cycles = 0;
    int first_move_end = 0;
    while (!g.done_ && cycles < 100000) {
        c = g.identifyMachine(pos);
        for (int j = 0; j < 6; j++) {
            const double step = std::fabs(c[j] - prev[j]);
            max_step = std::fmax(max_step, step);
            still[j] = step < 1e-9 ? still[j] + 1 : 0;
            if (still[j] == 2 && std::fabs(rests[j].back() - c[j]) > 1e-4) {
                rests[j].push_back(c[j]);
            }
        }
        if (first_move_end == 0 && g.state_ == 6) {
            first_move_end = cycles;
        }
        prev = c;
        pos = c;
        cycles++;
    }
    ASSERT_TRUE(g.done_);
    EXPECT_FALSE(g.busy_);
    EXPECT_EQ(g.state_, 85);
    EXPECT_LE(max_step, 0.25 * 0.005 + 1e-5);
    const double sweep_s = (cycles - first_move_end) * 0.005;
    EXPECT_GT(sweep_s, 190.0);
    EXPECT_LT(sweep_s, 215.0);

    const std::vector<std::vector<double>> expected = {
        {0.3, 0},
        {-0.2, 0, 1.2, -1.2, 0.5, 1.2, -0.4, 1.0, 1.2, 0},
        {0.1, 0, 1.8, -1.6, 1.5, -1.0, 1.0, -0.6, 0},
        {0.4, 0, -1.4, -2.4, 1.4, -1.4, 2.4, -0.75, 1.2, 0},
        {-0.5, 0, 0.5, -1.0, 0.8, -0.8, -1.6, 1.6, 0},
        {0.6, 0},
    };
    for (int j = 0; j < 6; j++) {
        ASSERT_EQ(rests[j].size(), expected[j].size()) << "joint " << j + 1;
        for (size_t k = 0; k < expected[j].size(); k++) {
            EXPECT_NEAR(rests[j][k], expected[j][k], 1e-5) << "joint " << j + 1 << " rest " << k;
        }
        EXPECT_EQ(c[j], 0.0) << "joint " << j + 1; // ends exactly at zero
    }

    // finished and still enabled: the last commands, done_ kept
    for (int k = 0; k < 3; k++) {
        DoubleVector again = g.identifyMachine(six(1, 1, 1, 1, 1, 1));
        EXPECT_EQ(again[1], 0.0);
        EXPECT_TRUE(g.done_);
    }
    g.setIdentifyEnable(false);
    g.identifyMachine(pos);
    EXPECT_EQ(g.state_, 1);
    EXPECT_FALSE(g.done_);
}
