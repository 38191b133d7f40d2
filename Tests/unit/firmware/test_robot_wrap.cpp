// The arm service over the simulated arm: what it answers before the arm
// exists, a failed start retried with the same robot, and the operations the
// host, the console and the grip button use while the control cycle runs.
#include <cstring>
#include <string>

#include "arm_ctrl_task.h"
#include "arm_world.h"
#include "board_gpio.h"
#include "gpio.h"
#include "interpolator.h"
#include "main.h"
#include "motor_task.h"
#include "motor_test_support.h"
#include "robot.h"
#include "robot_wrap.h"

using namespace motortest;

namespace {

// Each test does its arm calls inside runOnBoard and reads the serial text and the global pointers
// after it returns. The two helpers give the visible state: the status LED, whose pin is low when
// lit, and a full GetRobotStatus reading.
class ArmService : public ArmOnWorld {
protected:
    static bool statusLedLit() { return board_gpio_get_output(LED_STATUS_GPIO_Port, LED_STATUS_Pin) == 0; }

    struct Status {
        double joints[6];
        double pos[6];
        bool grip, enable, force;
    };
    static Status status()
    {
        Status s;
        std::memset(&s, 0x55, sizeof s); // every output must be written
        // False is the expected return both before the arm exists and while it runs enabled, so
        // the return value says nothing about readiness; only the outputs do.
        EXPECT_FALSE(GetRobotStatus(s.joints, s.pos, &s.grip, &s.enable, &s.force));
        return s;
    }
};

TEST_F(ArmService, BeforeTheArmExistsNothingMovesAndEverythingAnswersFalse)
{
    runOnBoard([] {
        double six[6] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
        char buf[64] = "untouched";
        EXPECT_FALSE(IsArmStarted());
        // ArmCtrlInit gives 0 while there is no arm; the same call gives 1 in the running test
        // below.
        EXPECT_EQ(ArmCtrlInit(), 0);
        EXPECT_FALSE(jointmotorEnable(false));
        EXPECT_FALSE(ArmSetHome());
        EXPECT_FALSE(ArmDoSyncPos(six));
        EXPECT_FALSE(ForceFeedback(six));
        EXPECT_FALSE(OpenForceFeedback(true));
        EXPECT_FALSE(ArmIdentify());
        // These three setters return nothing, so what is checked is that they come back without an
        // arm and that the pointers are still null afterwards.
        SetRobotGrip(false);
        SetDragMotion(true);
        SetRobotDebug(true);
        // A refused read must leave the caller's buffer as it was, unlike the status call below,
        // which overwrites its poisoned outputs with zeros and false.
        EXPECT_FALSE(RobotParamGet(buf, sizeof buf));
        EXPECT_STREQ(buf, "untouched");
        EXPECT_FALSE(RobotParamSet("{}", 2));
        EXPECT_FALSE(RobotParamLoadDefault());
        EXPECT_FALSE(RobotParamLoad());
        EXPECT_FALSE(RobotParamSave());
        EXPECT_EQ(ArmCtrlLoop(), 0);
        const Status s = status();
        for (int i = 0; i < 6; i++) {
            EXPECT_EQ(s.joints[i], 0.0);
            EXPECT_EQ(s.pos[i], 0.0);
        }
        EXPECT_FALSE(s.grip);
        EXPECT_FALSE(s.enable);
        EXPECT_FALSE(s.force);
    });
    // None of the calls above may create the robot or the interpolator as a side effect; in these
    // tests they appear only through ArmStart.
    EXPECT_EQ(robot_ptr, nullptr);
    EXPECT_EQ(interpolator_ptr_, nullptr);
    EXPECT_NE(serial().find("identify refused"), std::string::npos);
}

TEST_F(ArmService, FailedStartKeepsTheRobotAndTheParametersThenSucceedsOnce)
{
    Robot *first = nullptr;
    runOnBoard(
        [&] {
            std::string err;
            // Silencing motor 4 makes the first start fail after the robot object exists but
            // before the interpolator does, which is the half-built state the next checks look at.
            ASSERT_TRUE(world::world_command({"motor", "4", "silent"}, err)) << err;
            EXPECT_EQ(ArmStart(), -1);
            first = robot_ptr;
            EXPECT_NE(first, nullptr);
            EXPECT_EQ(interpolator_ptr_, nullptr);
            EXPECT_FALSE(IsArmStarted());
            EXPECT_FALSE(statusLedLit());
            // Parameter access needs only the robot, not a started arm, so it already works here
            // while IsArmStarted is still false.
            char buf[1024];
            EXPECT_TRUE(RobotParamGet(buf, sizeof buf)) << "parameters work after a failed start";
            EXPECT_NE(std::strstr(buf, "\"scale\""), nullptr) << buf;
            EXPECT_TRUE(RobotParamLoadDefault());

            ASSERT_TRUE(world::world_command({"motor", "4", "answer"}, err)) << err;
            EXPECT_EQ(ArmStart(), 0);
            // The retry must reuse the robot from the failed attempt; a second object would leave
            // earlier holders of robot_ptr with a different robot.
            EXPECT_EQ(robot_ptr, first);
            Interpolator *made = interpolator_ptr_;
            EXPECT_NE(made, nullptr);
            EXPECT_TRUE(IsArmStarted());
            EXPECT_TRUE(statusLedLit());
            // Set to false first, so the true checked below can only come from the call.
            bool released = false;
            made->getGraspButtonInfo(released);
            EXPECT_TRUE(released) << "the grip starts released";

            // Starting a started arm reports success again and keeps the same interpolator.
            EXPECT_EQ(ArmStart(), 0);
            EXPECT_EQ(interpolator_ptr_, made);
        },
        10000 * kNsPerMs);
    const std::string text = serial();
    // Three ArmStart calls returned -1, 0 and 0, hence one failure line and two success lines, but
    // only one interpolator line.
    EXPECT_EQ(count(text, "ArmStartFailed"), 1u);
    EXPECT_EQ(count(text, "ArmStarted"), 2u);
    EXPECT_EQ(count(text, "creat objective interpolator"), 1u);
    EXPECT_EQ(count(text, "Robot Init suc"), 2u);
}

// The control task's loop at its own priority, the caller in a thread below
// it, as the shell and the request server are.
TEST_F(ArmService, OperationsWhileTheCycleRuns)
{
    // Set as the caller thread's last step. The control loop occupies the main body, so this flag
    // is what shows that the whole sequence ran.
    bool done = false;
    runOnBoard(
        [&] {
            ASSERT_EQ(ArmStart(), 0);
            StartMotorTask();
            osThreadAttr_t a = {};
            a.name = "caller";
            a.priority = osPriorityNormal;
            a.stack_size = 8192;
            // osThreadNew takes a plain function pointer, so the lambda cannot capture, and the
            // flag travels through the thread argument.
            osThreadNew(
                [](void *arg) {
                    bool *finished = static_cast<bool *>(arg);
                    EXPECT_FALSE(ArmIdentify()) << "motors not enabled yet";
                    EXPECT_EQ(ArmCtrlInit(), 1);
                    Status s = status();
                    EXPECT_TRUE(s.enable);
                    // True means the grip is released, so SetRobotGrip(false) below stands for
                    // holding it.
                    EXPECT_TRUE(s.grip);
                    EXPECT_FALSE(s.force);

                    // Without the grip, disabling does not drag.
                    EXPECT_TRUE(jointmotorEnable(false));
                    // The true return of jointmotorEnable(false) does not mean that the motors
                    // were disabled: with the grip released, enable stays true. Only the same call
                    // with the grip held turns it off.
                    EXPECT_TRUE(status().enable);
                    SetRobotGrip(false);
                    EXPECT_TRUE(jointmotorEnable(false));
                    s = status();
                    EXPECT_FALSE(s.enable);
                    EXPECT_FALSE(s.grip);
                    EXPECT_FALSE(ArmIdentify()) << "not while dragging";

                    double force[6] = {5, -12, 30, 1, 2, 3};
                    EXPECT_TRUE(ForceFeedback(force));
                    // The inputs are reordered and negated on the way: element 0 takes force[1] =
                    // -12 unchanged, element 2 is force[2] = 30 negated, and element 1 is zero
                    // although no input is.
                    EXPECT_DOUBLE_EQ(interpolator_ptr_->force_feedback_[0], -12.0);
                    EXPECT_DOUBLE_EQ(interpolator_ptr_->force_feedback_[1], 0.0);
                    EXPECT_DOUBLE_EQ(interpolator_ptr_->force_feedback_[2], -30.0);
                    EXPECT_TRUE(OpenForceFeedback(true));
                    EXPECT_TRUE(status().force);
                    SetRobotDebug(true);
                    EXPECT_TRUE(robot_ptr->robot_debug);
                    SetRobotDebug(false);

                    // The grip's release ends drag teaching.
                    SetRobotGrip(true);
                    SetDragMotion(false);
                    EXPECT_TRUE(status().enable);
                    // Enable already reads true at this point, but identification is refused while
                    // dragging, so the test waits before asking for it.
                    osDelay(200); // the drag machine leaves torque mode
                    EXPECT_TRUE(ArmIdentify());
                    EXPECT_FALSE(ArmIdentify()) << "already running";
                    *finished = true;
                    for (;;) osDelay(1000);
                },
                &done, &a);
            // This loop holds the realtime priority, so the caller thread has to be created before
            // it and runs only while the cycle waits.
            ArmCtrlCycleLoop(ArmCtrlLoop);
        },
        3000 * kNsPerMs, osPriorityRealtime, false);
    EXPECT_TRUE(done);
    const std::string text = serial();
    // One start line for two requests shows that the second was turned away without restarting the
    // motion, which is still busy when the run ends.
    EXPECT_EQ(count(text, "identify motion start"), 1u);
    EXPECT_EQ(count(text, "task execution timeout"), 0u);
    EXPECT_TRUE(interpolator_ptr_->identifyBusy_);
}

} // namespace
