// The control cycle against a model of the axis set: arbitration, the drag
// machine's mode switches, the joint move, pose synchronisation, the force
// request, read failures and the composed torque.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <tuple>
#include <vector>

#include "arm_test_support.h"
#include "contact_wall.h"
#include "interpolator.h"
#include "torque_model.h"

// Counts the C++ allocations made by a thread while it has its window open,
// so a test can show the cycle makes none (the host kernel's own book-keeping
// on other threads does not count).
static std::atomic<long> g_allocations{0};
static thread_local bool t_counting = false;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(size_t n)
{
    if (t_counting) {
        g_allocations++;
    }
    void *p = std::malloc(n ? n : 1);
    if (p == nullptr) {
        std::abort();
    }
    return p;
}
void *operator new[](size_t n) { return operator new(n); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// The axis set as the cycle sees it. In position mode a joint goes where it
// is told (plus an optional fixed error); in MIT mode a joint held stiffly
// (kp at least kStiff) goes to the hold's position, otherwise it stays unless
// the test moves it.
class ModelRobot final : public RobotInterface {
public:
    struct Cmd {
        enum Kind { Position, Mit, Mode, Enable, Home } kind;
        int cycle;
        double v[6]; // positions; torques of an MIT command
        int mode;
        // An MIT command's positions and gains, and the joints it went to.
        double at[6] = {}, kp[6] = {}, kd[6] = {};
        uint8_t mask = 0;
    };
    static constexpr double kStiff = 100.0;

    ModelRobot()
    {
        for (int i = 0; i < 6; i++) {
            pos[i] = vel[i] = tor[i] = offset[i] = 0.0;
        }
    }

    int32_t setMotorsPosition(DoubleVector &p) override
    {
        Cmd c{Cmd::Position, cycle, {}, 0};
        for (int i = 0; i < 6; i++) {
            c.v[i] = p[i];
            if (mode == 2) {
                pos[i] = p[i] + offset[i];
            }
        }
        record(c);
        return 0;
    }
    int32_t getMotorsPosition(DoubleVector &p) override
    {
        for (int i = 0; i < 6; i++) {
            p[i] = pos[i];
        }
        return 0;
    }
    int32_t getMotorsVelocity(DoubleVector &v) override
    {
        for (int i = 0; i < 6; i++) {
            v[i] = vel[i];
        }
        return 0;
    }
    int32_t setMotorsTorque(DoubleVector &t) override
    {
        Cmd c{Cmd::Mit, cycle, {}, 0};
        for (int i = 0; i < 6; i++) {
            c.v[i] = t[i];
        }
        record(c);
        return 0;
    }
    int32_t setMotorsImpedance(const JointImpedance &m) override
    {
        Cmd c{Cmd::Mit, cycle, {}, 0, {}, {}, {}, m.mask};
        for (int i = 0; i < 6; i++) {
            c.v[i] = m.torque[i];
            c.at[i] = m.pos[i];
            c.kp[i] = m.kp[i];
            c.kd[i] = m.kd[i];
            if (mode == 1 && ((m.mask >> i) & 1) && m.kp[i] >= kStiff) {
                pos[i] = m.pos[i] + offset[i];
            }
        }
        record(c);
        return 0;
    }
    uint8_t reportingJoints() const override { return reporting; }
    int32_t getMotorsTorque(DoubleVector &t) override
    {
        for (int i = 0; i < 6; i++) {
            t[i] = tor[i];
        }
        return 0;
    }
    int32_t setMotorsMode(int m) override
    {
        mode = m;
        record(Cmd{Cmd::Mode, cycle, {}, m});
        return 0;
    }
    int32_t setEnableStatus(bool &e) override
    {
        enabled = e;
        record(Cmd{Cmd::Enable, cycle, {}, e ? 1 : 0});
        return 0;
    }
    int32_t getEnableStatus(bool &e) override
    {
        if (fault != 0 || (cycle >= fault_from && cycle < fault_to)) {
            e = false;
            return fault != 0 ? fault : 4003;
        }
        e = enabled;
        return 0;
    }
    int32_t setHome(uint32_t timeout) override
    {
        record(Cmd{Cmd::Home, cycle, {}, (int)timeout});
        home_done_at = cycle + home_cycles;
        return 0;
    }
    int32_t getHomeResult(bool &pending) override
    {
        pending = cycle < home_done_at;
        return pending ? 0 : home_result;
    }
    bool cycleDebugEnabled() const override { return debug; }
    bool forceFeedbackFlag() const override { return ff_flag; }
    void setForceFeedbackFlag(bool e) override { ff_flag = e; }
    double forceScale() const override { return scale; }
    int32_t forceType() const override { return force_type; }
    uint32_t forceTimeoutMs() const override { return force_timeout; }

    // Commands of a given kind sent in a cycle.
    int count(Cmd::Kind k, int in_cycle) const
    {
        int n = 0;
        for (int i = 0; i < ncmds; i++) {
            if (cmds[i].kind == k && cmds[i].cycle == in_cycle) {
                n++;
            }
        }
        return n;
    }
    // Where a command sends the joints: a position target, or the position
    // of a stiff MIT command (a hold or a trajectory point); null otherwise.
    const double *aim(const Cmd &c) const
    {
        if (c.kind == Cmd::Position) {
            return c.v;
        }
        return c.kind == Cmd::Mit && c.mask == 0x3F && c.kp[0] >= kStiff ? c.at : nullptr;
    }
    int countAll(Cmd::Kind k) const
    {
        int n = 0;
        for (int i = 0; i < ncmds; i++) {
            n += cmds[i].kind == k;
        }
        return n;
    }
    const Cmd *last(Cmd::Kind k) const
    {
        for (int i = ncmds - 1; i >= 0; i--) {
            if (cmds[i].kind == k) {
                return &cmds[i];
            }
        }
        return nullptr;
    }

    double pos[6], vel[6], tor[6], offset[6];
    int mode = 0;
    bool enabled = false;
    int32_t fault = 0;
    uint8_t reporting = 0x3F;
    int fault_from = -1, fault_to = -1; // cycles in which a motor faults
    int home_cycles = 0, home_done_at = 0; // how long zeroing takes
    int32_t home_result = 0;
    bool debug = false;
    bool ff_flag = false;
    double scale = 0.2;
    int32_t force_type = 1;
    uint32_t force_timeout = 200;
    int cycle = 0;

    static constexpr int kMaxCmds = 200000;
    Cmd cmds[kMaxCmds];
    int ncmds = 0;

private:
    void record(const Cmd &c)
    {
        if (ncmds < kMaxCmds) {
            cmds[ncmds++] = c;
        }
    }
};

using Cmd = ModelRobot::Cmd;

class InterpolatorTest : public armtest::ArmBoard {
protected:
    void SetUp() override
    {
        ArmBoard::SetUp();
        robot = new ModelRobot();
    }
    void TearDown() override
    {
        delete ip;
        delete robot;
    }

    // Runs body in the control task's place, the interpolator built there
    // first (as the arm service does).
    void onBoard(std::function<void()> body, hostk::TimeNs span = 5000 * armtest::kNsPerMs)
    {
        runOnBoard(
            [this, body] {
                if (ip == nullptr) {
                    ip = new Interpolator(robot);
                }
                body();
            },
            span);
    }
    // The control task and one caller that may sleep: cycles every 5 ms
    // until the caller's body has returned.
    void withControlTask(std::function<void()> setup, std::function<void()> caller,
                         hostk::TimeNs span = 40000 * armtest::kNsPerMs)
    {
        bool stop = false;
        bool caller_done = false;
        bool ready = false;
        spawn(
            [&, setup] {
                ip = new Interpolator(robot);
                setup();
                ready = true;
                while (!stop) {
                    cycle();
                    osDelay(5);
                }
            },
            osPriorityRealtime);
        spawn(
            [&, caller] {
                while (!ready) {
                    osDelay(1);
                }
                caller();
                stop = true;
            },
            osPriorityNormal, &caller_done);
        hostk::run_for(span);
        ASSERT_TRUE(caller_done);
    }

    void cycle()
    {
        robot->cycle++;
        ip->interpolatorCallback();
    }
    void cycles(int n)
    {
        for (int k = 0; k < n; k++) {
            cycle();
        }
    }
    // Grip pressed and drag requested, run until the machine drags.
    void enterDrag()
    {
        ip->setGraspButtonInfo(false);
        ip->setDragMotion(true);
        for (int k = 0; k < 20 && ip->drag_state_ != 20; k++) {
            cycle();
        }
        EXPECT_EQ(ip->drag_state_, 20);
    }

    ModelRobot *robot = nullptr;
    Interpolator *ip = nullptr;
};

DoubleVector six(double a, double b, double c, double d, double e, double f)
{
    const double v[6] = {a, b, c, d, e, f};
    return DoubleVector(v, 6);
}

} // namespace

TEST_F(InterpolatorTest, ConstructionSwitchesToPositionModeAndLogs)
{
    onBoard([] {});
    EXPECT_EQ(robot->countAll(Cmd::Mode), 1);
    EXPECT_EQ(robot->mode, 2);
    EXPECT_EQ(count("I/ARM"), 1u);
    EXPECT_EQ(count("creat objective interpolator\r\n"), 1u);
    EXPECT_TRUE(ip->motor_downline_);
    EXPECT_EQ(ip->drag_state_, 1);
    EXPECT_EQ(ip->peroid_s_, 0.005);
}

TEST_F(InterpolatorTest, FirstGoodCycleTakesMeasuredPositionsAsReference)
{
    const double p[6] = {0.1, -0.2, 0.3, -0.4, 0.5, -0.6};
    for (int i = 0; i < 6; i++) {
        robot->pos[i] = p[i];
    }
    onBoard([this] { cycle(); });
    EXPECT_FALSE(ip->motor_downline_);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(ip->cur_ref_joint_.pos[i], p[i]);
    }
    // the host sees joints 1, 4 and 6 negated
    const double host[6] = {-0.1, -0.2, 0.3, 0.4, 0.5, 0.6};
    DoubleVector shown(6, 9.0);
    EXPECT_EQ(ip->getCurrentJointState(shown), 0);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(shown[i], host[i]);
    }
    EXPECT_EQ(robot->countAll(Cmd::Position), 0); // no machine ran
}

// Entering drag, every mode command goes with an MIT command in the same
// cycle, so the motors get their torque with their mode change; leaving, the
// hold at the measured position takes the drag's place, then the machine
// waits.
TEST_F(InterpolatorTest, DragEntersWithTorqueAlongsideTheModeAndLeavesHoldingWhereLeft)
{
    onBoard([this] {
        cycle();
        robot->pos[1] = 0.4;
        ip->setGraspButtonInfo(false); // pressed
        ip->setDragMotion(true);
        EXPECT_TRUE(ip->enable_drag_teaching_flag_);
        EXPECT_TRUE(ip->armDragEnable_);

        const int start = robot->cycle + 1;
        cycles(5);
        // accept, take the arm's place as the reference (the motors hold it
        // already: no new target), then mode 1 with torque on three cycles
        EXPECT_EQ(robot->countAll(Cmd::Position), 0);
        EXPECT_EQ(ip->cur_ref_joint_.pos[1], 0.4);
        EXPECT_EQ(robot->count(Cmd::Mit, start + 1), 0);
        for (int c = start + 2; c <= start + 4; c++) {
            EXPECT_EQ(robot->count(Cmd::Mode, c), 1) << c;
            EXPECT_EQ(robot->count(Cmd::Mit, c), 1) << c;
        }
        EXPECT_EQ(robot->last(Cmd::Mode)->mode, 1);
        // the mode comes first, so the torque is the command the motor keeps
        EXPECT_EQ(robot->cmds[robot->ncmds - 1].kind, Cmd::Mit);
        cycle();
        EXPECT_EQ(robot->count(Cmd::Mit, start + 5), 1);
        EXPECT_EQ(robot->countAll(Cmd::Mode), 1 + 3);
        EXPECT_TRUE(ip->armDragBusy_);
        EXPECT_EQ(ip->drag_state_, 20);

        // torque every cycle while dragging, the reference following the arm
        robot->pos[1] = 0.7;
        cycles(10);
        EXPECT_EQ(robot->countAll(Cmd::Mit), 14);
        EXPECT_EQ(ip->cur_ref_joint_.pos[1], 0.7);

        // the drag's frames: no stiffness but the static friction's, the
        // drag damping in kd, gravity and the rest as torque
        const Cmd *drag = robot->last(Cmd::Mit);
        EXPECT_EQ(drag->mask, 0x3F);
        EXPECT_LT(drag->kp[1], ModelRobot::kStiff);
        EXPECT_FLOAT_EQ(drag->kd[1], RobotInterface::kDragDampingArm);
        EXPECT_FLOAT_EQ(drag->kd[4], RobotInterface::kDragDampingWrist);
        EXPECT_FLOAT_EQ(drag->v[1], ip->drag_tor_[1]);

        // grip released: the hold where the arm is, in the same mode (no
        // mode change, no position frame), then idle after eleven cycles
        ip->setGraspButtonInfo(true);
        ip->setDragMotion(false);
        const int leave = robot->cycle + 1;
        cycles(14);
        EXPECT_EQ(robot->countAll(Cmd::Mode), 1 + 3);
        EXPECT_EQ(robot->countAll(Cmd::Position), 0);
        EXPECT_EQ(robot->count(Cmd::Mit, leave), 1); // that cycle still drags
        ASSERT_EQ(robot->count(Cmd::Mit, leave + 1), 1);
        const Cmd *hold = robot->last(Cmd::Mit);
        EXPECT_EQ(hold->cycle, leave + 1);
        EXPECT_FLOAT_EQ(hold->at[1], 0.7);
        EXPECT_EQ(hold->kp[1], RobotInterface::kHoldKpDefault);
        EXPECT_EQ(hold->kd[1], RobotInterface::kHoldKdDefault);
        EXPECT_FLOAT_EQ(hold->v[1], ip->joint_gravity_[1]); // gravity fed forward
        EXPECT_EQ(robot->countAll(Cmd::Mit), 16);
        EXPECT_FALSE(ip->armDragBusy_);
        EXPECT_EQ(ip->drag_state_, 1);
    });
}

TEST_F(InterpolatorTest, DragRequestNeedsTheGripAndReleaseKeepsAPendingRequest)
{
    onBoard([this] {
        ip->setGraspButtonInfo(true); // released
        ip->setDragMotion(true);
        EXPECT_FALSE(ip->enable_drag_teaching_flag_);
        EXPECT_FALSE(ip->armDragEnable_);

        ip->setGraspButtonInfo(false);
        ip->setDragMotion(true);
        ip->setDragMotion(false);
        EXPECT_FALSE(ip->enable_drag_teaching_flag_);
        EXPECT_TRUE(ip->armDragEnable_);

        bool mode = true;
        EXPECT_EQ(ip->getRobotJointModeState(mode), 0);
        EXPECT_FALSE(mode);
        bool grip = true;
        ip->getGraspButtonInfo(grip);
        EXPECT_FALSE(grip);
    });
}

TEST_F(InterpolatorTest, RequestWhileAnotherMotionRunsIsDropped)
{
    onBoard([this] {
        cycle();
        enterDrag();
        ip->setArmMovJMotion(six(0.5, 0.5, 0.5, 0.5, 0.5, 0.5), 0.8);
        cycle();
        EXPECT_FALSE(ip->moveJEnable_);
        EXPECT_FALSE(ip->armEnable_);
        EXPECT_EQ(ip->moveJ_state_, 1);
        cycles(50);
        EXPECT_EQ(robot->countAll(Cmd::Position), 0); // never started
        // and not queued: once drag has ended the arm only holds where it is
        ip->setDragMotion(false);
        cycles(30);
        EXPECT_FALSE(ip->armBusy_);
        EXPECT_EQ(robot->countAll(Cmd::Position), 0);
        const Cmd *hold = robot->last(Cmd::Mit);
        ASSERT_NE(robot->aim(*hold), nullptr);
        EXPECT_EQ(hold->at[0], 0.0);
    });
}

TEST_F(InterpolatorTest, PoseSynchronisationReachesHostTarget)
{
    robot->mode = 2;
    bool ok = false;
    uint32_t waited = 0;
    withControlTask([] {},
                    [&] {
                        const double host_target[6] = {0.3, -0.2, 0.1, 0.4, -0.1, 0.2};
                        DoubleVector target(host_target, 6);
                        const uint32_t t0 = osKernelGetTickCount();
                        ok = ip->followarm(target);
                        waited = osKernelGetTickCount() - t0;
                    });
    EXPECT_TRUE(ok);
    // motors' convention: joints 1, 4 and 6 negated
    const double motor[6] = {-0.3, -0.2, 0.1, -0.4, -0.1, -0.2};
    for (int i = 0; i < 6; i++) {
        EXPECT_NEAR(robot->pos[i], motor[i], 1e-6) << i;
    }
    EXPECT_FALSE(ip->moveJBusy_);
    // the slowest joint needs 2T + 0.4 / 0.75 s; then up to one more 100 ms sleep
    EXPECT_GE(waited, 700u);
    EXPECT_LE(waited, 1000u);

    // position commands are continuous from the first cycle on
    double prev[6] = {0, 0, 0, 0, 0, 0};
    double worst[6] = {0, 0, 0, 0, 0, 0};
    for (int k = 0; k < robot->ncmds; k++) {
        if (robot->cmds[k].kind != Cmd::Position) {
            continue;
        }
        for (int i = 0; i < 6; i++) {
            worst[i] = std::fmax(worst[i], std::fabs(robot->cmds[k].v[i] - prev[i]));
            prev[i] = robot->cmds[k].v[i];
        }
    }
    for (int i = 0; i < 6; i++) {
        const double level = i < 5 ? 0.75 : 1.0; // the speed step of 0.8
        EXPECT_LE(worst[i], level * 0.005 + 1e-5) << "joint " << i + 1;
    }
}

// Each case on a fresh board: where one joint ends relative to its target.
class FollowTolerance : public InterpolatorTest, public ::testing::WithParamInterface<std::tuple<int, double, bool>> {
};

TEST_P(FollowTolerance, WithinThreeHundredthsOfARadian)
{
    const int joint = std::get<0>(GetParam());
    const double error = std::get<1>(GetParam());
    robot->mode = 2;
    robot->offset[joint] = error;
    bool ok = !std::get<2>(GetParam());
    withControlTask([] {},
                    [&] {
                        DoubleVector target = six(0.1, 0.1, 0.1, 0.1, 0.1, 0.1);
                        ok = ip->followarm(target);
                    });
    EXPECT_EQ(ok, std::get<2>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Interpolator, FollowTolerance,
                         ::testing::Values(std::make_tuple(2, 0.029, true), std::make_tuple(2, 0.04, false),
                                           std::make_tuple(2, -0.04, false), std::make_tuple(0, 0.04, false),
                                           std::make_tuple(5, -0.029, true)));

TEST_F(InterpolatorTest, PoseSynchronisationDuringDragReturnsAfterOneSleep)
{
    robot->mode = 2;
    bool far_ok = true, near_ok = false;
    uint32_t waited = 0;
    withControlTask(
        [this] {
            cycle();
            enterDrag();
        },
        [&] {
            DoubleVector target = six(0.5, 0, 0, 0, 0, 0);
            const uint32_t t0 = osKernelGetTickCount();
            far_ok = ip->followarm(target);
            waited = osKernelGetTickCount() - t0;
            DoubleVector here = six(0, 0, 0, 0, 0, 0);
            near_ok = ip->followarm(here); // already there: success though dropped
        });
    EXPECT_FALSE(far_ok);
    EXPECT_EQ(waited, 100u);
    EXPECT_TRUE(near_ok);
    EXPECT_EQ(ip->drag_state_, 20);
}

TEST_F(InterpolatorTest, ForceRequestRemapsAndDeadBands)
{
    struct Case {
        double in[3];
        bool teaching;
        double out[3];
    };
    const Case cases[] = {
        {{5, -12, 30}, true, {-12, 0, -30}},
        {{5, -12, 30}, false, {0, 0, 0}},
        {{10, 9.999, -10}, true, {0, -10, 10}},
        {{-10.5, 10, 0}, true, {10, 10.5, 0}},
    };
    onBoard([&] {
        for (const Case &c : cases) {
            ip->enable_drag_teaching_flag_ = c.teaching;
            DoubleVector f = six(c.in[0], c.in[1], c.in[2], 7, 8, 9);
            EXPECT_TRUE(ip->force_feedback_cmd(f));
            for (int i = 0; i < 3; i++) {
                EXPECT_EQ(ip->force_feedback_[i], c.out[i]) << c.in[0] << " " << c.in[1] << " " << c.in[2];
            }
        }
    });
}

// A force the host stops renewing is rendered in full until its timeout,
// then fades to nothing over 100 ms with one warning; the filters rest at
// zero, so the next request builds up from nothing. Time passes as the
// control task's 5 ms waits; each case has its own timeout.
class StaleForce : public InterpolatorTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(StaleForce, FadesOutAndTheNextRequestRendersAgain)
{
    const uint32_t timeout = GetParam();
    {
        robot->ff_flag = true;
        robot->force_type = 0;
        robot->pos[1] = 0.5;
        robot->force_timeout = timeout;
        onBoard([&] {
            cycle();
            enterDrag();
            auto press = [&] {
                DoubleVector f = six(0, 0, 40, 0, 0, 0);
                ASSERT_TRUE(ip->force_feedback_cmd(f));
            };
            // Renewed every 40 ms for 3 s: the 0.5 Hz filter settles, and a
            // renewal inside the timeout never fades anything.
            for (int k = 0; k < 600; k++) {
                if (k % 8 == 0) {
                    press();
                }
                cycle();
                osDelay(5);
            }
            const double full = ip->joint_feedback_z[1];
            ASSERT_GT(std::fabs(full), 1.0);
            EXPECT_EQ(count("fading out"), 0u) << serial();

            press();
            const uint32_t t0 = osKernelGetTickCount();
            double prev = full;
            for (;;) {
                cycle();
                const uint32_t age = osKernelGetTickCount() - t0;
                const double now = ip->joint_feedback_z[1];
                if (age <= timeout) {
                    EXPECT_NEAR(now, full, std::fabs(full) * 0.01) << "age " << age;
                } else if (age < timeout + Interpolator::kForceFadeMs) {
                    // Linear in time: the share left is what the fade has
                    // still to go (the filter itself has settled).
                    const double left = 1.0 - (double)(age - timeout) / Interpolator::kForceFadeMs;
                    EXPECT_NEAR(now, full * left, std::fabs(full) * 0.02) << "age " << age;
                    EXPECT_LT(std::fabs(now), std::fabs(prev)) << "age " << age;
                } else {
                    EXPECT_EQ(now, 0.0) << "age " << age;
                }
                prev = now;
                if (age > timeout + 500) {
                    break;
                }
                osDelay(5);
            }
            EXPECT_EQ(count("W/ARM"), 1u) << serial();
            EXPECT_EQ(count("force not renewed for"), 1u) << serial();
            // The torque the drag machine commands is the compensation alone.
            const Cmd *t = robot->last(Cmd::Mit);
            ASSERT_NE(t, nullptr);
            EXPECT_FLOAT_EQ(t->v[1], ip->joint_gravity_[1] + ip->joint_friction_[1]);

            // A new request renders again, from nothing through the filter.
            press();
            cycle();
            const double first = ip->joint_feedback_z[1];
            EXPECT_NE(first, 0.0);
            EXPECT_LT(std::fabs(first), std::fabs(full) * 0.05);
            for (int k = 1; k <= 30; k++) {
                osDelay(5);
                if (k % 8 == 0) {
                    press();
                }
                cycle();
            }
            EXPECT_GT(std::fabs(ip->joint_feedback_z[1]), std::fabs(full) * 0.2);
            EXPECT_EQ(count("force not renewed for"), 1u);
        }, 20000 * armtest::kNsPerMs);
    }
}

INSTANTIATE_TEST_SUITE_P(Interpolator, StaleForce, ::testing::Values(200u, 50u));

// What the state stream reports as rendered: the filtered force times the
// scale while force feedback is on, nothing once it is off.
TEST_F(InterpolatorTest, RenderedForceIsTheFilteredForceScaledWhileFeedbackIsOn)
{
    robot->ff_flag = true;
    robot->force_type = 0;
    robot->scale = 0.5;
    onBoard([&] {
        cycle();
        enterDrag();
        for (int k = 0; k < 600; k++) {
            if (k % 8 == 0) {
                DoubleVector f = six(0, 0, 40, 0, 0, 0);
                ASSERT_TRUE(ip->force_feedback_cmd(f));
            }
            cycle();
            osDelay(5);
        }
        double f[3];
        ip->renderedForce(f);
        EXPECT_EQ(f[0], 0.0);
        EXPECT_EQ(f[1], 0.0);
        EXPECT_NEAR(f[2], 40.0 * 0.5, 40.0 * 0.5 * 0.05) << "settled through the 0.5 Hz filter";
        robot->ff_flag = false;
        cycle();
        ip->renderedForce(f);
        EXPECT_EQ(f[2], 0.0);
    }, 10000 * armtest::kNsPerMs);
}

// A contact the tool is past: its spring is in the drag frames at once, not
// scaled by the force scale and not filtered, for its lifetime; then it fades
// out over the stale force's fade, and a withdrawn one fades from the moment
// it is taken. With force feedback off nothing is rendered.
TEST_F(InterpolatorTest, ContactRendersForItsLifetimeThenFadesOut)
{
    const double q[6] = {0.3, 0.9, -0.2, 0.4, 0.6, 0.1};
    const uint32_t life = 50;
    const double K = 100.0;
    robot->ff_flag = true;
    robot->scale = 0.2;
    for (int i = 0; i < 6; i++)
        robot->pos[i] = q[i];
    onBoard([&] {
        cycle();
        enterDrag();
        cycle();
        const double base = robot->last(Cmd::Mit)->kp[1];
        // The surface 3 mm beyond the tool along board z, in the host's
        // axes (board x, y, z are host y, -x, -z).
        double p[3];
        const DoubleVector at(q, 6);
        ContactWall::toolPoint(ArmTrig(at), p);
        const double point[3] = {-p[1], p[0], -(p[2] + 0.003)};
        const double normal[3] = {0, 0, -1};
        DoubleVector jx, jy, jz;
        TorqueModel::feedbackTorques(ArmTrig(at), 0, 0, 1, jx, jy, jz);
        // Joint 2's share of the wall: K |a_2| sum |a_i|, a = J^T n.
        double levers = 0;
        for (int i = 0; i < 5; i++)
            levers += std::fabs(jz[i]);
        const double full = K * std::fabs(jz[1]) * levers;
        ASSERT_LT(base + full, ModelRobot::kStiff); // the model leaves the joint where it is

        robot->ff_flag = false;
        ASSERT_EQ(ip->contact_cmd(point, normal, K, 0, life), nullptr);
        cycle();
        EXPECT_EQ(robot->last(Cmd::Mit)->kp[1], base) << "force feedback off";
        robot->ff_flag = true;

        ASSERT_EQ(ip->contact_cmd(point, normal, K, 0, life), nullptr);
        const uint32_t t0 = osKernelGetTickCount();
        for (;;) {
            cycle();
            const uint32_t age = osKernelGetTickCount() - t0;
            const double wall = robot->last(Cmd::Mit)->kp[1] - base;
            if (age <= life) {
                EXPECT_NEAR(wall, full, full * 1e-3) << "age " << age;
                EXPECT_NEAR(ip->contact_depth_, 0.003, 1e-6);
            } else if (age < life + Interpolator::kForceFadeMs) {
                const double left = 1.0 - (double)(age - life) / Interpolator::kForceFadeMs;
                EXPECT_NEAR(wall, full * left, full * 1e-3) << "age " << age;
            } else {
                EXPECT_EQ(wall, 0.0) << "age " << age;
            }
            if (age > life + Interpolator::kForceFadeMs + 50)
                break;
            osDelay(5);
        }

        ASSERT_EQ(ip->contact_cmd(point, normal, K, 0, life), nullptr);
        cycle();
        EXPECT_NEAR(robot->last(Cmd::Mit)->kp[1] - base, full, full * 1e-3);
        osDelay(20);
        ASSERT_EQ(ip->contact_cmd(point, normal, K, 0, 0), nullptr);
        const uint32_t t1 = osKernelGetTickCount();
        for (int k = 0; k < 30; k++) {
            cycle();
            const uint32_t age = osKernelGetTickCount() - t1;
            const double left = age >= Interpolator::kForceFadeMs ? 0.0 : 1.0 - (double)age / Interpolator::kForceFadeMs;
            EXPECT_NEAR(robot->last(Cmd::Mit)->kp[1] - base, full * left, full * 1e-3) << "withdrawn, age " << age;
            osDelay(5);
        }
    }, 5000 * armtest::kNsPerMs);
}

// The state stream's report of the contact: what the cycle rendered, in the
// host's axes. The proxy lies on the plane the host sent, the tool point is
// the proxy less the depth along the normal, and the stiffness is the one
// asked up to the kp field's top (500 N·m/rad on every joint less the drag's
// own spring k0: 1 / sum a_i^2 / (500 - k0_i) along n). Outside the surface the contact is reported with no spring;
// nothing is reported with force feedback off, once it has faded out, or
// out of drag.
TEST_F(InterpolatorTest, TheRenderedContactIsReportedInTheHostsAxes)
{
    const double q[6] = {0.3, 0.9, -0.2, 0.4, 0.6, 0.1};
    const double n_host[3] = {0.0, 0.6, 0.8};
    const DoubleVector at(q, 6);
    double pb[3];
    ContactWall::toolPoint(ArmTrig(at), pb);
    // Board axes (x, y, z) are the host's (y, -x, -z).
    const double tool_host[3] = {-pb[1], pb[0], -pb[2]};
    const double n_board[3] = {n_host[1], -n_host[0], -n_host[2]};
    // The tool's lever along n, joint by joint, by central differences.
    double lever[5];
    for (int i = 0; i < 5; i++) {
        DoubleVector up = at, down = at;
        up[i] += 1e-6;
        down[i] -= 1e-6;
        double pu[3], pd[3];
        ContactWall::toolPoint(ArmTrig(up), pu);
        ContactWall::toolPoint(ArmTrig(down), pd);
        lever[i] = 0.0;
        for (int k = 0; k < 3; k++)
            lever[i] += (pu[k] - pd[k]) / 2e-6 * n_board[k];
    }
    robot->ff_flag = true;
    struct Case {
        const char *name;
        double depth, K;
        bool bounded; // asked beyond what the kp field holds
    } cases[] = {
        {"4 mm past, 300 N/m", 0.004, 300.0, false},
        {"4 mm past, at the kp bound", 0.004, 10000.0, true},
        {"1 cm outside", -0.01, 2000.0, false},
    };
    onBoard([&] {
        cycle();
        enterDrag();
        cycle();
        const Cmd *own = robot->last(Cmd::Mit);
        double bound = 0.0;
        for (int i = 0; i < 5; i++)
            bound += lever[i] * lever[i] / (500.0 - own->kp[i]);
        bound = 1.0 / bound;
        for (const Case &c : cases) {
            for (int i = 0; i < 6; i++)
                robot->pos[i] = q[i]; // back where a stiff wall's spring moved the model
            double point[3];
            for (int k = 0; k < 3; k++)
                point[k] = tool_host[k] + c.depth * n_host[k];
            ASSERT_EQ(ip->contact_cmd(point, n_host, c.K, 0, 50), nullptr);
            cycle();
            ContactReport r;
            ip->renderedContact(r);
            ASSERT_TRUE(r.active) << c.name;
            EXPECT_EQ(r.fade, 1.0) << c.name;
            EXPECT_NEAR(r.depth, c.depth, 1e-9) << c.name;
            double on_plane = 0.0;
            for (int k = 0; k < 3; k++) {
                EXPECT_NEAR(r.normal[k], n_host[k], 1e-12) << c.name;
                EXPECT_NEAR(r.proxy[k] - r.depth * r.normal[k], tool_host[k], 1e-9) << c.name << " axis " << k;
                on_plane += (r.proxy[k] - point[k]) * n_host[k];
            }
            EXPECT_NEAR(on_plane, 0.0, 1e-9) << c.name;
            const double want = c.depth <= 0.0 ? 0.0 : c.bounded ? bound : c.K;
            EXPECT_NEAR(r.stiffness, want, want * 1e-4 + 1e-9) << c.name;
            if (c.bounded) {
                EXPECT_LT(r.stiffness, 0.5 * c.K) << "the bound is far below what was asked here";
            }
        }
        // Lapsed: reported while it fades, at the fade's weight, then gone.
        bool faded_in_between = false;
        for (int k = 0; k < 60; k++) {
            osDelay(5);
            cycle();
            ContactReport r;
            ip->renderedContact(r);
            if (!r.active)
                break;
            faded_in_between = faded_in_between || (r.fade > 0.0 && r.fade < 1.0);
        }
        EXPECT_TRUE(faded_in_between);
        ContactReport r;
        ip->renderedContact(r);
        EXPECT_FALSE(r.active) << "faded out";
        EXPECT_EQ(r.fade, 0.0);

        const double point[3] = {tool_host[0], tool_host[1], tool_host[2]};
        robot->ff_flag = false;
        ASSERT_EQ(ip->contact_cmd(point, n_host, 300.0, 0, 50), nullptr);
        cycle();
        ip->renderedContact(r);
        EXPECT_FALSE(r.active) << "force feedback off";
        robot->ff_flag = true;
        cycle();
        ip->renderedContact(r);
        EXPECT_TRUE(r.active);
        ip->setDragMotion(false);
        for (int k = 0; k < 20; k++) {
            osDelay(5);
            cycle();
        }
        ASSERT_NE(ip->drag_state_, 20);
        ip->renderedContact(r);
        EXPECT_FALSE(r.active) << "out of drag";
    }, 5000 * armtest::kNsPerMs);
}

// An arm that never got a force, or whose last one was zero and has died
// away, has nothing to fade: no line.
TEST_F(InterpolatorTest, NothingRenderedNothingToFade)
{
    robot->ff_flag = true;
    onBoard([&] {
        cycle();
        enterDrag();
        for (int k = 0; k < 100; k++) {
            cycle();
            osDelay(5);
        }
        DoubleVector zero = six(0, 0, 0, 0, 0, 0);
        ASSERT_TRUE(ip->force_feedback_cmd(zero));
        for (int k = 0; k < 100; k++) {
            cycle();
            osDelay(5);
        }
        for (int i = 0; i < 6; i++) {
            EXPECT_EQ(ip->joint_feedback_x[i] + ip->joint_feedback_y[i] + ip->joint_feedback_z[i], 0.0);
        }
    }, 5000 * armtest::kNsPerMs);
    EXPECT_EQ(count("force not renewed for"), 0u) << serial();
}

// A force that is not finite, or whose magnitude is absurd, is refused with
// one warning and leaves both the stored force and the rendered torque as
// they were; the largest allowed force is still taken.
TEST_F(InterpolatorTest, ForceRequestsThatCannotBeRenderedAreRefused)
{
    const double nan = std::nan(""), inf = INFINITY;
    struct Case {
        double in[3];
        bool taken;
        const char *line;
    };
    const Case cases[] = {
        {{nan, 0, 0}, false, "force refused: not a finite number"},
        {{0, nan, 0}, false, "force refused: not a finite number"},
        {{0, 0, -nan}, false, "force refused: not a finite number"},
        {{inf, 0, 0}, false, "force refused: not a finite number"},
        {{0, -inf, 0}, false, "force refused: not a finite number"},
        {{0, 0, 1e300}, false, "force refused: 1e+300 N above 1000 N"},
        {{600, 600, 600}, false, "force refused: 1039.23 N above 1000 N"},
        {{0, 0, -1000}, true, nullptr},
    };
    robot->ff_flag = true;
    robot->force_type = 0;
    robot->pos[1] = 0.5;
    onBoard([&] {
        cycle();
        enterDrag();
        for (const Case &c : cases) {
            DoubleVector settled = six(0, 20, 0, 0, 0, 0);
            ASSERT_TRUE(ip->force_feedback_cmd(settled));
            cycles(3);
            const DoubleVector stored = ip->force_feedback_;
            const DoubleVector torque = ip->drag_tor_;
            serial_capture_clear();
            DoubleVector f = six(c.in[0], c.in[1], c.in[2], 0, 0, 0);
            EXPECT_EQ(ip->force_feedback_cmd(f), c.taken) << c.in[0] << " " << c.in[1] << " " << c.in[2];
            if (c.taken) {
                EXPECT_EQ(ip->force_feedback_[2], 1000.0);
                continue;
            }
            EXPECT_EQ(count("W/ARM"), 1u) << serial();
            EXPECT_EQ(count(c.line), 1u) << serial();
            cycle();
            for (int i = 0; i < 3; i++) {
                EXPECT_EQ(ip->force_feedback_[i], stored[i]);
            }
            for (int i = 0; i < 6; i++) {
                EXPECT_TRUE(std::isfinite(ip->drag_tor_[i]));
                EXPECT_NEAR(ip->drag_tor_[i], torque[i], 0.05) << "joint " << i + 1;
            }
        }
    });
}

// Whatever reaches the composition (a poisoned stored force, a scale that
// overflows, a measured angle that is not a number), the joint gets gravity
// and friction alone, or 0, and the next cycle is clean again.
TEST_F(InterpolatorTest, NonFiniteComposedTorqueNeverReachesAMotor)
{
    struct Case {
        const char *name;
        std::function<void(Interpolator &, ModelRobot &)> poison;
        std::function<void(Interpolator &, ModelRobot &)> heal;
        bool clean_after;
    };
    const Case cases[] = {
        {"stored force NaN", [](Interpolator &in, ModelRobot &) { in.force_feedback_[2] = std::nan(""); },
         [](Interpolator &, ModelRobot &) {}, true},
        {"stored force infinite", [](Interpolator &in, ModelRobot &) { in.force_feedback_[0] = -INFINITY; },
         [](Interpolator &, ModelRobot &) {}, true},
        {"scale overflows", [](Interpolator &, ModelRobot &r) { r.scale = 1.7976931348623157e308; },
         [](Interpolator &, ModelRobot &r) { r.scale = 0.2; }, true},
        {"angle not a number", [](Interpolator &, ModelRobot &r) { r.pos[1] = std::nan(""); },
         [](Interpolator &, ModelRobot &r) { r.pos[1] = 0.5; }, true},
    };
    robot->ff_flag = true;
    robot->force_type = 1;
    robot->pos[1] = 0.5;
    robot->pos[2] = 0.2;
    onBoard([&] {
        cycle();
        enterDrag();
        for (const Case &c : cases) {
            DoubleVector f = six(0, 0, 40, 0, 0, 0);
            ASSERT_TRUE(ip->force_feedback_cmd(f));
            cycles(2);
            serial_capture_clear();
            c.poison(*ip, *robot);
            cycle();
            const Cmd *t = robot->last(Cmd::Mit);
            ASSERT_NE(t, nullptr);
            for (int i = 0; i < 6; i++) {
                ASSERT_TRUE(std::isfinite(t->v[i])) << c.name << ", joint " << i + 1;
                const double model = ip->joint_gravity_[i] + ip->joint_friction_[i];
                if (std::isfinite(model)) {
                    EXPECT_LE(std::fabs(t->v[i]), 20.0) << c.name;
                }
            }
            EXPECT_EQ(count("not finite, gravity and friction only"), 1u) << c.name << "\n" << serial();
            c.heal(*ip, *robot);
            cycles(3);
            EXPECT_EQ(count("not finite, gravity and friction only"), 1u) << c.name << ": logged once";
            for (int i = 0; i < 3; i++) {
                EXPECT_TRUE(std::isfinite(ip->force_feedback_[i])) << c.name;
            }
            // The force filters restarted: their output is finite and the
            // force they render is the one stored now.
            f = six(0, 0, 40, 0, 0, 0);
            ASSERT_TRUE(ip->force_feedback_cmd(f));
            cycles(400);
            const DoubleVector settled = ip->drag_tor_;
            cycle();
            for (int i = 0; i < 6; i++) {
                EXPECT_TRUE(std::isfinite(ip->drag_tor_[i])) << c.name;
                EXPECT_NEAR(ip->drag_tor_[i], settled[i], 1e-3) << c.name << ", joint " << i + 1;
            }
        }
    });
}

// A fault in drag brakes: in the cycle that finds it, every joint that still
// reports is held where it is measured (the faulted one is left alone), and
// nothing more goes out while it lasts. Once it clears the arm holds where
// it is then, the recovered joint included, and the drag does not resume.
TEST_F(InterpolatorTest, AFaultInDragHoldsTheHealthyJointsAndEndsTheDrag)
{
    onBoard([this] {
        cycle();
        enterDrag();
        robot->pos[1] = 0.3;
        robot->pos[4] = -0.2;
        robot->fault = 4003;
        robot->reporting = 0x3F & ~(1u << 2); // motor 3
        serial_capture_clear();
        const int sent = robot->ncmds;
        cycles(4);
        EXPECT_EQ(count("Get enableStatus error!\r\n"), 4u);
        EXPECT_EQ(count("Peroid update status error, motor is downline!!!!\r\n"), 4u);
        ASSERT_EQ(robot->ncmds, sent + 1) << "one hold, then nothing";
        const Cmd &hold = robot->cmds[sent];
        EXPECT_EQ(hold.kind, Cmd::Mit);
        EXPECT_EQ(hold.cycle, robot->cycle - 3) << "in the cycle that found the fault";
        EXPECT_EQ(hold.mask, 0x3F & ~(1u << 2));
        EXPECT_FLOAT_EQ(hold.at[1], 0.3);
        EXPECT_FLOAT_EQ(hold.at[4], -0.2);
        EXPECT_EQ(hold.kp[1], RobotInterface::kHoldKpDefault);
        EXPECT_TRUE(ip->motor_downline_);

        robot->fault = 0;
        robot->reporting = 0x3F;
        robot->pos[2] = -0.25; // fell meanwhile
        cycle();
        EXPECT_FALSE(ip->motor_downline_);
        EXPECT_FALSE(ip->enable_drag_teaching_flag_);
        EXPECT_EQ(count("drag ended by a motor fault"), 1u);
        const Cmd *again = robot->last(Cmd::Mit);
        EXPECT_EQ(again->cycle, robot->cycle);
        EXPECT_EQ(again->mask, 0x3F);
        EXPECT_FLOAT_EQ(again->at[2], -0.25);
        EXPECT_EQ(again->kp[2], RobotInterface::kHoldKpDefault);
        const int after = robot->ncmds;
        cycles(20);
        EXPECT_EQ(robot->ncmds, after) << "holding: no drag frames";
        EXPECT_FALSE(ip->armDragBusy_);
        // asked for again with the grip held, it drags again
        ip->setDragMotion(true);
        cycles(6);
        EXPECT_EQ(ip->drag_state_, 20);
    });
}

// The composed torque through the cycle, with the parameters read each cycle.
class WorkedExample : public InterpolatorTest, public ::testing::WithParamInterface<int> {};

TEST_P(WorkedExample, DragTorque)
{
    struct Variant {
        bool ff;
        int32_t type;
        double expected[6];
    };
    const Variant variants[] = {
        {false, 1, {0, -3.189097, 0.796428, -0.095157, 0.043737, 0}},
        {true, 0, {0, -2.512121, 0.502992, -0.149533, -0.010639, 0}},
        {true, 1, {0.054376, -3.029869, 0.796135, -0.095157, 0.043737, 0}},
    };
    const Variant &v = variants[GetParam()];
    robot->pos[1] = 0.5;
    robot->pos[2] = 0.2;
    robot->ff_flag = v.ff;
    robot->force_type = v.type;
    robot->scale = 0.2;
    onBoard([this] {
        ip->force_feedback_[2] = 20.0; // settled: the first sample passes through
        cycle();
    });
    for (int i = 0; i < 6; i++) {
        EXPECT_NEAR(ip->drag_tor_[i], v.expected[i], 5e-7) << "joint " << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Interpolator, WorkedExample, ::testing::Values(0, 1, 2));

// Gravity and the force's joint torques are what the model gives for the
// measured posture and the filtered force in every cycle, to the bit, when
// posture, force or the force's frame change alone, or nothing changes.
TEST_F(InterpolatorTest, ModelTorquesFollowPostureForceAndFrameEveryCycle)
{
    struct Step {
        const char *what;
        double q[6];
        double f[3];
        int32_t type;
    };
    const Step steps[] = {
        {"first", {0.0, 0.5, 0.2, -0.3, 1.1, -2.0}, {3, -4, 20}, 1},
        {"held", {0.0, 0.5, 0.2, -0.3, 1.1, -2.0}, {3, -4, 20}, 1},
        {"force frame off", {0.0, 0.5, 0.2, -0.3, 1.1, -2.0}, {3, -4, 20}, 0},
        {"held again", {0.0, 0.5, 0.2, -0.3, 1.1, -2.0}, {3, -4, 20}, 0},
        {"force x changes", {0.0, 0.5, 0.2, -0.3, 1.1, -2.0}, {3.5, -4, 20}, 0},
        {"force frame on", {0.0, 0.5, 0.2, -0.3, 1.1, -2.0}, {3.5, -4, 20}, 1},
        {"joint 4 moves a little", {0.0, 0.5, 0.2, -0.3 + 1e-9, 1.1, -2.0}, {3.5, -4, 20}, 1},
        {"joint 1 at -0", {-0.0, 0.5, 0.2, -0.3 + 1e-9, 1.1, -2.0}, {3.5, -4, 20}, 1},
        {"back to the first", {0.0, 0.5, 0.2, -0.3, 1.1, -2.0}, {3, -4, 20}, 1},
        {"no force", {0.0, 0.5, 0.2, -0.3, 1.1, -2.0}, {0, 0, 0}, 1},
        {"held without force", {0.0, 0.5, 0.2, -0.3, 1.1, -2.0}, {0, 0, 0}, 1},
    };
    robot->ff_flag = true;
    robot->scale = 0.2;
    onBoard([&] {
        for (const Step &s : steps) {
            for (int i = 0; i < 6; i++) {
                robot->pos[i] = s.q[i];
            }
            robot->force_type = s.type;
            for (int i = 0; i < 3; i++) {
                ip->force_feedback_[i] = s.f[i];
            }
            // A filter without history passes its sample through.
            ip->lowPass_x_.reset();
            ip->lowPass_y_.reset();
            ip->lowPass_z_.reset();
            cycle();

            const ArmTrig t(ip->cur_act_joint_.pos);
            DoubleVector g, jx, jy, jz;
            TorqueModel::gravity(t, g);
            double fx = s.f[0], fy = s.f[1], fz = s.f[2];
            if (s.type != 0) {
                TorqueModel::forceFrame(t, s.f[0], s.f[1], s.f[2], fx, fy, fz);
            }
            TorqueModel::feedbackTorques(t, fx, fy, fz, jx, jy, jz);
            const size_t n = 6 * sizeof(double);
            EXPECT_EQ(memcmp(ip->joint_gravity_.data, g.data, n), 0) << s.what;
            EXPECT_EQ(memcmp(ip->joint_feedback_x.data, jx.data, n), 0) << s.what;
            EXPECT_EQ(memcmp(ip->joint_feedback_y.data, jy.data, n), 0) << s.what;
            EXPECT_EQ(memcmp(ip->joint_feedback_z.data, jz.data, n), 0) << s.what;
        }
    });
}

TEST_F(InterpolatorTest, DebugLinesAndTheLimit)
{
    robot->debug = true;
    robot->ff_flag = true;
    robot->scale = 100.0;
    robot->force_type = 0;
    robot->pos[1] = 0.5;
    onBoard([this] {
        elog_set_filter_lvl(ELOG_LVL_DEBUG);
        ip->force_feedback_[2] = 20.0;
        cycle();
    });
    EXPECT_EQ(count("D/fbin"), 1u);
    EXPECT_EQ(count("feedback in: 0.000000 0.000000 20.000000\r\n"), 1u);
    EXPECT_EQ(count("feedback filter: 0.000000 0.000000 20.000000\r\n"), 1u);
    EXPECT_EQ(count("D/fb "), 3u);
    EXPECT_EQ(count("feedback z: 0.000000 "), 1u);
    EXPECT_EQ(count("D/tor"), 1u);
    bool limited = false;
    for (int i = 0; i < 6; i++) {
        EXPECT_LE(std::fabs(ip->drag_tor_[i]), 20.0);
        limited = limited || std::fabs(ip->drag_tor_[i]) == 20.0;
    }
    EXPECT_TRUE(limited);
}

TEST_F(InterpolatorTest, InitAndModeSwitchSleepInTheCaller)
{
    uint32_t init_ms = 0, switch_ms = 0;
    bool init_ok = false, switch_ok = false;
    withControlTask([] {},
                    [&] {
                        uint32_t t0 = osKernelGetTickCount();
                        init_ok = ip->master_arm_init();
                        init_ms = osKernelGetTickCount() - t0;
                        ip->setGraspButtonInfo(false);
                        t0 = osKernelGetTickCount();
                        switch_ok = ip->jointMotorModeSwitch(true);
                        switch_ms = osKernelGetTickCount() - t0;
                    });
    EXPECT_TRUE(init_ok);
    EXPECT_TRUE(switch_ok);
    EXPECT_EQ(init_ms, 200u);
    EXPECT_EQ(switch_ms, 100u);
    EXPECT_TRUE(robot->enabled);
    EXPECT_EQ(ip->drag_state_, 20); // the cycles that ran meanwhile entered drag
    onBoard([this] {
        EXPECT_EQ(ip->setHome(), 0);
        ip->force_open(true);
    });
    EXPECT_EQ(robot->last(Cmd::Home)->mode, 200);
    EXPECT_TRUE(ip->get_force_feedback_flag());
}

TEST_F(InterpolatorTest, IdentificationOnlyWhenEnabledAndIdle)
{
    robot->enabled = true;
    robot->mode = 2;
    robot->pos[1] = 0.3; // the sequence starts by bringing it to 0
    onBoard([this] {
        EXPECT_FALSE(ip->requestIdentify()); // no cycle has read the arm yet
        cycle();
        ip->setGraspButtonInfo(false);
        ip->setDragMotion(true);
        EXPECT_FALSE(ip->requestIdentify()); // drag teaching wanted
        ip->setDragMotion(false);
        EXPECT_FALSE(ip->requestIdentify()); // drag request still pending
        cycles(20);
        EXPECT_FALSE(ip->armBusy_);
        robot->enabled = false;
        cycle();
        EXPECT_FALSE(ip->requestIdentify()); // motors not enabled
        robot->enabled = true;
        cycle();
        EXPECT_TRUE(ip->requestIdentify());
        cycles(3);
        EXPECT_TRUE(ip->identifyBusy_);
        EXPECT_FALSE(ip->requestIdentify());
        cycles(45000);
        EXPECT_FALSE(ip->identifyBusy_);
        EXPECT_EQ(ip->identify_state_, 1);
    });
    // The drag asked for before left the motors in MIT mode: the sequence
    // runs in the hold's law.
    EXPECT_EQ(robot->last(Cmd::Mit)->at[1], 0.0);
    EXPECT_EQ(robot->countAll(Cmd::Position), 0);
    EXPECT_GT(robot->countAll(Cmd::Mit), 39000);
    // every joint command continuous through the whole sequence
    double prev[6] = {0, 0.3, 0, 0, 0, 0};
    double worst = 0.0;
    for (int k = 0; k < robot->ncmds; k++) {
        const double *aim = robot->aim(robot->cmds[k]);
        if (aim == nullptr) {
            continue;
        }
        for (int i = 0; i < 6; i++) {
            worst = std::fmax(worst, std::fabs(aim[i] - prev[i]));
            prev[i] = aim[i];
        }
    }
    EXPECT_LE(worst, 0.25 * 0.005 + 1e-5);
}

TEST_F(InterpolatorTest, CycleAllocatesNothing)
{
    robot->mode = 2;
    robot->ff_flag = true;
    long during = -1;
    onBoard([&] {
        cycle();
        ip->setGraspButtonInfo(false);
        ip->setDragMotion(true);
        const long before = g_allocations.load();
        t_counting = true;
        for (int k = 0; k < 40; k++) {
            robot->vel[1] = (k % 3 - 1) * 0.5;
            cycle();
        }
        ip->setDragMotion(false);
        cycles(20);
        ip->setArmMovJMotion(six(0.2, 0.2, 0.2, 0.2, 0.2, 0.2), 0.8);
        cycles(200);
        t_counting = false;
        during = g_allocations.load() - before;
    });
    EXPECT_EQ(during, 0);
    // drag, the hold and the move after it, all in MIT frames
    EXPECT_GT(robot->countAll(Cmd::Mit), 130);
}

// What a motion reports when a motor was faulted or offline during it, or
// when it could never end: each case on a fresh board with the control task
// running.
struct MotionFaultCase {
    const char *what;
    int fault_from, fault_to; // cycles after the request, -1 for none
    double target;            // every joint, host convention
    bool expect_ok;
    const char *line;         // logged, or empty
};

class MotionResult : public InterpolatorTest, public ::testing::WithParamInterface<MotionFaultCase> {};

TEST_P(MotionResult, FollowarmTellsWhatHappened)
{
    const MotionFaultCase &c = GetParam();
    robot->mode = 2;
    bool ok = !c.expect_ok;
    bool second_ok = false;
    withControlTask([] {},
                    [&] {
                        const int now = robot->cycle;
                        if (c.fault_from >= 0) {
                            robot->fault_from = now + c.fault_from;
                            robot->fault_to = now + c.fault_to;
                        } else if (c.fault_to > 0) { // faulted before the request
                            robot->fault_from = now;
                            robot->fault_to = now + c.fault_to;
                            osDelay(20);
                        }
                        DoubleVector target = six(c.target, c.target, c.target, c.target, c.target, c.target);
                        ok = ip->followarm(target);
                        osDelay(200);
                        // The machines are free again: a plain move works.
                        DoubleVector home = six(0.05, 0.05, 0.05, 0.05, 0.05, 0.05);
                        second_ok = ip->followarm(home);
                    });
    EXPECT_EQ(ok, c.expect_ok) << c.what;
    EXPECT_TRUE(second_ok) << c.what;
    EXPECT_FALSE(ip->moveJBusy_);
    EXPECT_FALSE(ip->moveJEnable_) << "no request left to start later";
    if (c.line[0] != 0) {
        EXPECT_GE(count(c.line), 1u) << c.what << "\n" << serial();
    }
    for (int k = 0; k < robot->ncmds; k++) {
        for (int i = 0; i < 6 && robot->cmds[k].kind == Cmd::Position; i++) {
            EXPECT_TRUE(std::isfinite(robot->cmds[k].v[i])) << c.what;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Interpolator, MotionResult,
    ::testing::Values(MotionFaultCase{"no fault", -1, -1, 0.3, true, ""},
                      MotionFaultCase{"fault mid-move", 40, 60, 0.3, false, "joint move stopped: a motor was faulted"},
                      MotionFaultCase{"fault already there", -1, 30, 0.3, false, "joint move refused"},
                      MotionFaultCase{"fault before the cycle took it", 0, 40, 0.3, false, "joint move not started"},
                      MotionFaultCase{"target out of every plan", -1, -1, INFINITY, false,
                                      "joint move stopped: not ended within its time limit"},
                      MotionFaultCase{"target not a number", -1, -1, NAN, false,
                                      "joint move stopped: not ended within its time limit"}),
    [](const ::testing::TestParamInfo<MotionFaultCase> &i) { return std::to_string(i.index); });

// After a fault a recovered joint holds where it is now: the first command
// is its measured position, not the target the motion had before.
TEST_F(InterpolatorTest, AfterAFaultMidMoveTheArmHoldsWhereItIs)
{
    onBoard([this] {
        robot->mode = 2;
        cycle();
        ip->setArmMovJMotion(six(0.8, 0.8, 0.8, 0.8, 0.8, 0.8), 0.8);
        cycles(60);
        EXPECT_TRUE(ip->moveJBusy_);
        robot->fault = 4003;
        cycles(3);
        robot->fault = 0;
        robot->pos[2] = -0.4; // the faulted joint fell
        const int positions = robot->countAll(Cmd::Position);
        cycle();
        EXPECT_FALSE(ip->moveJBusy_);
        EXPECT_TRUE(ip->moveJ_failed_);
        ASSERT_EQ(robot->countAll(Cmd::Position), positions + 1);
        EXPECT_EQ(robot->last(Cmd::Position)->v[2], -0.4);
        cycles(20);
        EXPECT_EQ(robot->countAll(Cmd::Position), positions + 1) << "nothing resumes";
    });
}

// Arm init and the drag switch answer false when a motor was faulted or
// offline while they waited, true otherwise.
TEST_F(InterpolatorTest, InitAndDragSwitchReportAFaultMeanwhile)
{
    robot->mode = 2;
    bool init_clean = false, init_faulted = true, switch_clean = false, switch_faulted = true;
    withControlTask([] {},
                    [&] {
                        init_clean = ip->master_arm_init();
                        robot->fault_from = robot->cycle + 5;
                        robot->fault_to = robot->cycle + 10;
                        init_faulted = ip->master_arm_init();
                        switch_clean = ip->jointMotorModeSwitch(false);
                        robot->fault_from = robot->cycle + 5;
                        robot->fault_to = robot->cycle + 10;
                        switch_faulted = ip->jointMotorModeSwitch(false);
                    });
    EXPECT_TRUE(init_clean);
    EXPECT_FALSE(init_faulted);
    EXPECT_TRUE(switch_clean);
    EXPECT_FALSE(switch_faulted);
}

// Setting zero answers once the motors have confirmed it or not.
TEST_F(InterpolatorTest, SetZeroWaitsForTheMotorsAndReportsWhatTheyDid)
{
    struct Case {
        const char *what;
        int cycles;
        int32_t result;
        bool fault;
        bool expect_ok;
    };
    const Case cases[] = {
        {"confirmed", 40, 0, false, true},
        {"one motor timed out", 40, 3006, false, false},
        {"a motor faulted meanwhile", 40, 0, true, false},
    };
    for (const Case &c : cases) {
        int32_t r = 99;
        uint32_t took = 0;
        robot->home_cycles = c.cycles;
        robot->home_result = c.result;
        withControlTask([] {},
                        [&] {
                            if (c.fault) {
                                robot->fault_from = robot->cycle + 5;
                                robot->fault_to = robot->cycle + 8;
                            }
                            const uint32_t t0 = osKernelGetTickCount();
                            r = ip->setHome();
                            took = osKernelGetTickCount() - t0;
                        });
        EXPECT_EQ(r == 0, c.expect_ok) << c.what;
        EXPECT_GE(took, 5u * (uint32_t)c.cycles - 10u) << c.what << ": waited for the outcome";
        delete ip;
        ip = nullptr;
        robot->fault_from = robot->fault_to = -1;
    }
}

// The force path driving the arm: a hand that yields to a plain force,
// faster and faster along it, takes its energy. The damping comes in as the
// force path's tank runs low, the watchdog fades the force path out with
// one line and one count, the frames carry gravity and friction alone, and
// once the arm has stood still for a second the force is back.
TEST_F(InterpolatorTest, AForcePathThatDrivesTheArmIsFadedOutAndComesBackWhenCalm)
{
    robot->ff_flag = true;
    robot->force_type = 0;
    robot->scale = 1.0;
    robot->pos[1] = 0.5;
    onBoard([&] {
        cycle();
        enterDrag();
        auto host = [&] { return ip->drag_tor_[1] - ip->joint_gravity_[1] - ip->joint_friction_[1]; };
        double speed = 0.0;
        int faded_at = -1;
        float most_kd = 0.0f;
        for (int k = 0; k < 600 && faded_at < 0; k++) {
            if (k % 8 == 0) {
                DoubleVector f = six(0, 0, 40, 0, 0, 0);
                ASSERT_TRUE(ip->force_feedback_cmd(f));
            }
            cycle();
            most_kd = std::fmax(most_kd, ip->passivity_.damping(1));
            if (ip->forceTrips() > 0) {
                faded_at = k;
            }
            // The hand gives way along the force, from 0.2 s on, up to
            // 0.8 rad/s (inside the drag's speed limit).
            if (k >= 40) {
                speed = std::fmin(speed + 0.01, 0.8);
            }
            robot->vel[1] = host() > 0.0 ? speed : -speed;
            robot->pos[1] += robot->vel[1] * 0.005;
            osDelay(5);
        }
        ASSERT_GE(faded_at, 0) << "never faded out";
        EXPECT_EQ(count("force path faded out: it put "), 1u) << serial();
        EXPECT_GT(most_kd, 1.0f) << "the books added no damping before the fade";
        // The force path fades over 100 ms; the frame is the drag's own then.
        for (int k = 0; k < 25; k++) {
            DoubleVector f = six(0, 0, 40, 0, 0, 0);
            ASSERT_TRUE(ip->force_feedback_cmd(f));
            cycle();
            osDelay(5);
        }
        EXPECT_NEAR(host(), 0.0, 1e-9);
        double rendered[3];
        ip->renderedForce(rendered);
        EXPECT_EQ(rendered[2], 0.0);
        EXPECT_EQ(ip->forceTrips(), 1u);
        // Still for a second (the force renewed all along): back.
        robot->vel[1] = 0.0;
        int back_at = -1;
        for (int k = 0; k < 300 && back_at < 0; k++) {
            if (k % 8 == 0) {
                DoubleVector f = six(0, 0, 40, 0, 0, 0);
                ASSERT_TRUE(ip->force_feedback_cmd(f));
            }
            cycle();
            if (count("force path back: the arm has been calm for 1 s") > 0) {
                back_at = k;
            }
            osDelay(5);
        }
        EXPECT_GE(back_at, 175);
        cycles(25);
        EXPECT_GT(std::fabs(host()), 1.0) << "the force is not back";
        EXPECT_EQ(ip->forceTrips(), 1u);
    }, 10000 * armtest::kNsPerMs);
}
