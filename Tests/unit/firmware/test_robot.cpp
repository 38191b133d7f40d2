// The axis set over six scripted joints: first-failure rules, the log lines,
// initialisation with retries and the status LED, zeroing.
#include <gtest/gtest.h>

#include <vector>

#include "arm_motor.h"
#include "arm_test_support.h"
#include "board_gpio.h"
#include "gpio.h"
#include "main.h"
#include "robot.h"

namespace {

// One joint: answers every call with its scripted status and counts calls.
class ScriptedJoint final : public CtrlMotorInterface {
public:
    explicit ScriptedJoint(uint32_t id) : CtrlMotorInterface(id, false) {}

    // Answers come off the front of init_results, one per attempt, and an empty script means
    // success. So {MOTOR_ERR_NO_ANSWER, 0} fails once and then succeeds, and any later attempt
    // succeeds too. Neither status nor calls plays a part here; attempts are counted in
    // init_calls.
    int32_t init() override
    {
        init_calls++;
        // Sampled on entry, so the tests can compare the LED level one joint sees with the level
        // the next one sees.
        led_at_init.push_back(board_gpio_get_output(LED_STATUS_GPIO_Port, LED_STATUS_Pin));
        if (!init_results.empty()) {
            const int32_t r = init_results.front();
            init_results.erase(init_results.begin());
            return r;
        }
        return 0;
    }
    // Forwards to the two-argument overload, which does the counting, so a command counts once
    // whichever overload is used.
    int32_t setMotorPosition(double p) override { return setMotorPosition(p, 0.0); }
    int32_t setMotorPosition(double p, double v) override
    {
        calls++;
        pos = p;
        vel = v;
        return status;
    }
    int32_t setMotorPosition(double p, double v, double) override { return setMotorPosition(p, v); }
    int32_t getMotorPosition(double &p) override
    {
        calls++;
        p = pos;
        return status;
    }
    int32_t setEnableStatus(bool e) override
    {
        calls++;
        enabled = e;
        return status;
    }
    int32_t getEnableStatus(bool &e) override
    {
        calls++;
        // The output is written only on success. A failing joint leaves the caller's flag alone,
        // so a false seen after a fault was not written by that joint.
        if (status == 0) {
            e = enabled;
        }
        return status;
    }
    int32_t setHome(uint32_t t) override
    {
        calls++;
        home_timeout = t;
        // The tick lets the zeroing test measure the spacing between joints.
        home_tick = osKernelGetTickCount();
        return status;
    }
    int32_t getTorque(double &t) override
    {
        calls++;
        t = tor;
        return status;
    }
    int32_t setTorque(double t) override
    {
        calls++;
        tor = t;
        return status;
    }
    int32_t getVelocity(double &v) override
    {
        calls++;
        v = vel;
        return status;
    }
    int32_t setVelocity(double) override { return 0; }
    // The torque lands in tor, the same field setTorque and getTorque use; the other four values
    // have fields of their own.
    int32_t setImpedance(float p, float v, float k, float d, float t) override
    {
        calls++;
        hold_pos = p;
        hold_vel = v;
        hold_kp = k;
        hold_kd = d;
        tor = t;
        return status;
    }
    int32_t getMotorTemperature(int &t) override
    {
        t = 30;
        return 0;
    }
    int32_t setMotorMode(int m) override
    {
        calls++;
        mode = m;
        return status;
    }
    int32_t getMotorMode(int &m) override
    {
        m = mode;
        return 0;
    }

    // Returned by every call that counts in calls; 0 is success. It stays in force until a test
    // changes it, unlike the one-shot entries of init_results.
    int32_t status = 0;
    std::vector<int32_t> init_results;
    std::vector<int> led_at_init;
    int init_calls = 0;
    // Leaves out init, setVelocity, getMotorTemperature and getMotorMode, so a test that expects 0
    // here says nothing about those four.
    int calls = 0;
    double pos = 0, vel = 0, tor = 0;
    double hold_pos = 0, hold_vel = 0, hold_kp = 0, hold_kd = 0;
    bool enabled = false;
    int mode = 0;
    uint32_t home_timeout = 0;
    uint32_t home_tick = 0;
};

class RobotTest : public armtest::ArmBoard {
protected:
    // The joints must be in para before the Robot is built on it. The LED watch comes last, so pin
    // changes made by MX_GPIO_Init are not counted in led_changes.
    void SetUp() override
    {
        ArmBoard::SetUp();
        MX_GPIO_Init();
        para = new RobotPara();
        para->axis_num = 6;
        para->robot_scale = 0.2;
        para->force_type = 1;
        for (int i = 0; i < 6; i++) {
            // Index i carries id i + 1, in step with the log lines, which count axes from 1.
            joints[i] = new ScriptedJoint((uint32_t)i + 1);
            para->axis_paras[i].ctr_motor_ptr = joints[i];
        }
        robot = new Robot(para);
        led_watch = board_gpio_watch([this](GPIO_TypeDef *port, uint16_t pin, int) {
            if (port == LED_STATUS_GPIO_Port && pin == LED_STATUS_Pin) {
                led_changes++;
            }
        });
    }
    // The watch goes first because its callback holds this fixture. The robot goes before the
    // joints and the parameters it was built on.
    void TearDown() override
    {
        board_gpio_unwatch(led_watch);
        delete robot; // the board never destroys it; the test frees what it made
        for (ScriptedJoint *j : joints) {
            delete j;
        }
        delete para;
    }

    RobotPara *para = nullptr;
    ScriptedJoint *joints[6] = {};
    Robot *robot = nullptr;
    int led_watch = 0;
    int led_changes = 0;
};

DoubleVector six(double a, double b, double c, double d, double e, double f)
{
    const double v[6] = {a, b, c, d, e, f};
    return DoubleVector(v, 6);
}

} // namespace

TEST_F(RobotTest, FaultOnAxisThreeEndsTheEnableQuery)
{
    for (ScriptedJoint *j : joints) {
        j->enabled = true;
    }
    joints[2]->status = MOTOR_ERR_OVER_VOLTAGE;
    // Starts true, and every joint is enabled as well, so the false expected below has to come
    // from Robot itself when it meets the fault.
    bool enable = true;
    int32_t r = 0;
    runOnBoard([&] { r = robot->getEnableStatus(enable); });
    EXPECT_EQ(r, 4003);
    EXPECT_FALSE(enable);
    EXPECT_EQ(joints[1]->calls, 1);
    for (int i = 3; i < 6; i++) {
        EXPECT_EQ(joints[i]->calls, 0) << "axis " << i + 1;
    }
    EXPECT_EQ(count("I/ARM"), 1u);
    EXPECT_EQ(count("The <3> axis return error_code=<4003> when getEnableStatus.\n\r\n"), 1u) << serial();

    joints[2]->status = 0;
    runOnBoard([&] { r = robot->getEnableStatus(enable); });
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(enable); // what the last axis reported
}

TEST_F(RobotTest, VectorOperationsStopAtTheFirstFailingAxis)
{
    // The line is matched literally, spelling included, and the position and velocity getters are
    // expected to log the same text as the position setter. The operations are captureless
    // lambdas, which convert to plain function pointers.
    struct Case {
        const char *line;
        int32_t (*op)(Robot &, DoubleVector &);
    };
    const Case cases[] = {
        {"setMotorPosition error!", [](Robot &r, DoubleVector &v) { return r.setMotorsPosition(v); }},
        {"setMotorPosition error!", [](Robot &r, DoubleVector &v) { return r.getMotorsPosition(v); }},
        {"setMotorPosition error!", [](Robot &r, DoubleVector &v) { return r.getMotorsVelocity(v); }},
        {"setTorgue error!", [](Robot &r, DoubleVector &v) { return r.setMotorsTorque(v); }},
        {"setTorgue error!", [](Robot &r, DoubleVector &v) { return r.getMotorsTorque(v); }},
        {"setMotorMode error!", [](Robot &r, DoubleVector &) { return r.setMotorsMode(1); }},
    };
    // Index 4 is axis 5 in the log. Index 3 must then have been called once and index 5 not at
    // all.
    joints[4]->status = 5004;
    runOnBoard([&] {
        for (const Case &c : cases) {
            // Counters and captured serial text start afresh for each operation; otherwise the
            // exact counts below would add up over the table.
            for (ScriptedJoint *j : joints) {
                j->calls = 0;
            }
            serial_capture_clear();
            DoubleVector v = six(1, 2, 3, 4, 5, 6);
            EXPECT_EQ(c.op(*robot, v), 5004) << c.line;
            EXPECT_EQ(joints[3]->calls, 1) << c.line;
            EXPECT_EQ(joints[5]->calls, 0) << c.line;
            const std::string want = std::string("5 (start from 1) axis ") + c.line + " error code=<5004>\n\r\n";
            EXPECT_EQ(count(want), 1u) << serial();
        }
    });
}

TEST_F(RobotTest, PositionsGoOutWithOneRadianPerSecond)
{
    DoubleVector v = six(0.1, 0.2, 0.3, 0.4, 0.5, 0.6);
    int32_t r = -1;
    runOnBoard([&] { r = robot->setMotorsPosition(v); });
    EXPECT_EQ(r, 0);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(joints[i]->pos, v[i]);
        EXPECT_EQ(joints[i]->vel, 1.0);
    }
    // Success is silent: no line with the ARM tag.
    EXPECT_EQ(count("ARM"), 0u);
}

// Each joint of the mask gets its own fields of the MIT command, in their
// places; the others get nothing.
TEST_F(RobotTest, ImpedanceCommandsGoToTheMaskedJointsFieldByField)
{
    JointImpedance cmd{};
    // Every field differs in value from joint to joint, so a swapped field or a shifted index
    // shows. Joint 3 (i = 2) gets position 0.3, velocity -0.06, kp 30, kd 1.5 and torque 3.5.
    for (int i = 0; i < 6; i++) {
        cmd.pos[i] = 0.1f * (float)(i + 1);
        cmd.vel[i] = -0.02f * (float)(i + 1);
        cmd.kp[i] = 10.0f * (float)(i + 1);
        cmd.kd[i] = 0.5f * (float)(i + 1);
        cmd.torque[i] = 1.5f + (float)i;
    }
    // Binary 101101, lowest bit first for joint 1. Bits 1 and 4 are clear, so joints 2 and 5 must
    // see no call.
    cmd.mask = 0x2D; // joints 1, 3, 4 and 6
    int32_t r = -1;
    runOnBoard([&] { r = robot->setMotorsImpedance(cmd); });
    EXPECT_EQ(r, 0);
    for (int i = 0; i < 6; i++) {
        if (((cmd.mask >> i) & 1) == 0) {
            EXPECT_EQ(joints[i]->calls, 0) << "axis " << i + 1;
            continue;
        }
        EXPECT_FLOAT_EQ((float)joints[i]->hold_pos, cmd.pos[i]) << "axis " << i + 1;
        EXPECT_FLOAT_EQ((float)joints[i]->hold_vel, cmd.vel[i]) << "axis " << i + 1;
        EXPECT_FLOAT_EQ((float)joints[i]->hold_kp, cmd.kp[i]) << "axis " << i + 1;
        EXPECT_FLOAT_EQ((float)joints[i]->hold_kd, cmd.kd[i]) << "axis " << i + 1;
        EXPECT_FLOAT_EQ((float)joints[i]->tor, cmd.torque[i]) << "axis " << i + 1;
    }
}

TEST_F(RobotTest, InitSucceedsWithSixFirstAnswersAndTogglesTheLedPerAxis)
{
    int32_t r = -1;
    runOnBoard([&] { r = robot->robotInit(); });
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(robot->isInit());
    EXPECT_EQ(led_changes, 6);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(joints[i]->init_calls, 1);
        ASSERT_EQ(joints[i]->led_at_init.size(), 1u);
        // Each joint must see the opposite level to the one before it. The first has no
        // predecessor and is compared with -1, which is no pin level.
        EXPECT_NE(joints[i]->led_at_init[0], i > 0 ? joints[i - 1]->led_at_init[0] : -1);
    }
    EXPECT_EQ(count("Robot Init suc\r\n"), 1u);
}

TEST_F(RobotTest, RetriedAxisStillFailsTheInitAndEveryAxisIsTried)
{
    // Axis 2 recovers on its second attempt, while axis 5 uses up three failures. A fourth attempt
    // in the same pass would find the script empty and succeed, so the counts below also pin the
    // limit of three attempts.
    joints[1]->init_results = {MOTOR_ERR_NO_ANSWER, 0};
    joints[4]->init_results = {MOTOR_ERR_NO_ANSWER, MOTOR_ERR_NO_ANSWER, MOTOR_ERR_NO_ANSWER};
    int32_t bits = 0, r = 0;
    runOnBoard([&] {
        bits = robot->initMotor();
        // The first pass used up this script. Without the refill every axis would answer 0 at once
        // and robotInit would have no failure to report.
        joints[1]->init_results = {MOTOR_ERR_NO_ANSWER, 0};
        r = robot->robotInit();
    });
    // Four failed attempts on two axes still give the plain code, so the results are not summed.
    EXPECT_EQ(bits, MOTOR_ERR_NO_ANSWER);
    EXPECT_EQ(joints[1]->init_calls, 2 + 2);
    // Three attempts in initMotor, then one in robotInit, where the empty script answers 0. In
    // that second pass only axis 2 fails, and only once, yet robotInit returns -1.
    EXPECT_EQ(joints[4]->init_calls, 3 + 1);
    EXPECT_EQ(joints[5]->init_calls, 2);
    EXPECT_EQ(r, -1);
    EXPECT_FALSE(robot->isInit());
    EXPECT_EQ(count("initMotor failed\r\n"), 1u);
    EXPECT_EQ(count("E/ARM"), 1u);
    EXPECT_EQ(board_gpio_get_output(LED_STATUS_GPIO_Port, LED_STATUS_Pin), 1); // off (lit when low)
}

TEST_F(RobotTest, ZeroingWaitsAMillisecondPerAxisAndStopsAtAFailure)
{
    int32_t r = -1;
    uint32_t took = 0;
    runOnBoard([&] {
        const uint32_t t0 = osKernelGetTickCount();
        r = robot->setHome(200);
        took = osKernelGetTickCount() - t0;
    });
    EXPECT_EQ(r, 0);
    EXPECT_GE(took, 6u);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(joints[i]->home_timeout, 200u);
    }
    // Six joints have five gaps of one tick between them.
    EXPECT_EQ(joints[5]->home_tick - joints[0]->home_tick, 5u);

    joints[1]->status = 3006;
    // The successful pass left 200 here; clearing it shows whether the failing pass gets beyond
    // axis 2.
    joints[2]->home_timeout = 0;
    runOnBoard([&] { r = robot->setHome(200); });
    // The caller gets -1 and not the joint's code, unlike getEnableStatus; 3006 appears only in
    // the log line.
    EXPECT_EQ(r, -1);
    EXPECT_EQ(joints[2]->home_timeout, 0u);
    EXPECT_EQ(count("The <2> axis return error_code=<3006> when setHome.\n\r\n"), 1u);
}

TEST_F(RobotTest, ParametersTheCycleReads)
{
    EXPECT_FALSE(robot->cycleDebugEnabled());
    robot->robot_debug = true;
    EXPECT_TRUE(robot->cycleDebugEnabled());
    EXPECT_EQ(robot->forceScale(), 0.2);
    EXPECT_EQ(robot->forceType(), 1);
    EXPECT_FALSE(robot->forceFeedbackFlag());
    robot->setForceFeedbackFlag(true);
    EXPECT_TRUE(para->force_feedback_flag);
    // Changed after the Robot was built: forceScale must read the shared parameters at each call
    // and not a copy taken at construction.
    para->robot_scale = 0.5;
    EXPECT_EQ(robot->forceScale(), 0.5);
}
