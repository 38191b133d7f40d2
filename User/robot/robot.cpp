#include "robot.h"

#include "arm_motor.h"
#include "compile_port.h"
#include "elog.h"

namespace {
constexpr int kInitAttempts = 3;
/* Every position target goes out with this velocity (rad/s). */
constexpr double kPositionVelocity = 1.0;
} // namespace

Robot::Robot() : robot_para_ptr_(nullptr), is_init(false), robot_debug(false)
{
    robot_para_ptr_ = new RobotPara(); /* zero-filled */
    robot_para_ptr_->axis_num = ROBOT_AXIS_MAX;
    robot_para_ptr_->load();
}

Robot::Robot(RobotPara *para) : robot_para_ptr_(para), is_init(false), robot_debug(false) {}

int32_t Robot::axisCount() const
{
    const int32_t n = robot_para_ptr_->axis_num;
    return n < 0 ? 0 : (n > ROBOT_AXIS_MAX ? ROBOT_AXIS_MAX : n);
}

int32_t Robot::setMotorsPosition(DoubleVector &joint_positions)
{
    for (int32_t i = 0; i < axisCount(); i++) {
        const int32_t r = axis(i)->setMotorPosition(joint_positions.data[i], kPositionVelocity);
        if (r != 0) {
            elog_i("ARM", "%d (start from 1) axis setMotorPosition error! error code=<%d>\n", (int)(i + 1), (int)r);
            return r;
        }
    }
    return 0;
}

int32_t Robot::getMotorsPosition(DoubleVector &joint_positions)
{
    for (int32_t i = 0; i < axisCount(); i++) {
        const int32_t r = axis(i)->getMotorPosition(joint_positions.data[i]);
        if (r != 0) {
            elog_i("ARM", "%d (start from 1) axis setMotorPosition error! error code=<%d>\n", (int)(i + 1), (int)r);
            return r;
        }
    }
    return 0;
}

int32_t Robot::getMotorsVelocity(DoubleVector &motor_velocitys)
{
    for (int32_t i = 0; i < axisCount(); i++) {
        const int32_t r = axis(i)->getVelocity(motor_velocitys.data[i]);
        if (r != 0) {
            elog_i("ARM", "%d (start from 1) axis setMotorPosition error! error code=<%d>\n", (int)(i + 1), (int)r);
            return r;
        }
    }
    return 0;
}

int32_t Robot::setMotorsTorque(DoubleVector &joint_tors)
{
    for (int32_t i = 0; i < axisCount(); i++) {
        const int32_t r = axis(i)->setTorque(joint_tors.data[i]);
        if (r != 0) {
            elog_i("ARM", "%d (start from 1) axis setTorgue error! error code=<%d>\n", (int)(i + 1), (int)r);
            return r;
        }
    }
    return 0;
}

int32_t Robot::getMotorsTorque(DoubleVector &joint_tors)
{
    for (int32_t i = 0; i < axisCount(); i++) {
        const int32_t r = axis(i)->getTorque(joint_tors.data[i]);
        if (r != 0) {
            elog_i("ARM", "%d (start from 1) axis setTorgue error! error code=<%d>\n", (int)(i + 1), (int)r);
            return r;
        }
    }
    return 0;
}

int32_t Robot::setMotorsMode(int motor_mode)
{
    for (int32_t i = 0; i < axisCount(); i++) {
        const int32_t r = axis(i)->setMotorMode(motor_mode);
        if (r != 0) {
            elog_i("ARM", "%d (start from 1) axis setMotorMode error! error code=<%d>\n", (int)(i + 1), (int)r);
            return r;
        }
    }
    return 0;
}

int32_t Robot::setEnableStatus(bool &enable)
{
    for (int32_t i = 0; i < axisCount(); i++) {
        const int32_t r = axis(i)->setEnableStatus(enable);
        if (r != 0) {
            elog_i("ARM", "The <%d> axis return error_code=<%d> when getEnableStatus.\n", (int)(i + 1), (int)r);
            enable = false;
            return r;
        }
    }
    return 0;
}

int32_t Robot::getEnableStatus(bool &enable)
{
    for (int32_t i = 0; i < axisCount(); i++) {
        const int32_t r = axis(i)->getEnableStatus(enable);
        if (r != 0) {
            elog_i("ARM", "The <%d> axis return error_code=<%d> when getEnableStatus.\n", (int)(i + 1), (int)r);
            enable = false;
            return r;
        }
    }
    return 0;
}

int32_t Robot::setHome(uint32_t timeout)
{
    for (int32_t i = 0; i < axisCount(); i++) {
        const int32_t r = axis(i)->setHome(timeout);
        if (r != 0) {
            elog_i("ARM", "The <%d> axis return error_code=<%d> when setHome.\n", (int)(i + 1), (int)r);
            return -1;
        }
        sleep_ms(1);
    }
    return 0;
}

int32_t Robot::getHomeResult(bool &pending)
{
    int32_t result = 0;
    pending = false;
    for (int32_t i = 0; i < axisCount(); i++) {
        bool p = false;
        const int32_t r = axis(i)->getHomeResult(p);
        pending = pending || p;
        result = result != 0 ? result : r;
    }
    return result;
}

int32_t Robot::initMotor()
{
    int32_t result = 0;
    for (int32_t i = 0; i < axisCount(); i++) {
        ToggleStatusLed();
        for (int attempt = 0; attempt < kInitAttempts; attempt++) {
            const int32_t r = axis(i)->init();
            result |= r;
            if (r == 0) {
                break;
            }
        }
    }
    return result;
}

int32_t Robot::robotInit()
{
    if (robot_para_ptr_ == nullptr) {
        return -1;
    }
    if (initMotor() == 0) {
        is_init = true;
        elog_i("ARM", "Robot Init suc");
        return 0;
    }
    is_init = false;
    elog_e("ARM", "initMotor failed");
    SetStatusLed(0);
    return -1;
}

int32_t Robot::setMotorsVelocity(DoubleVector &motor_velocitys) { return 0; }

int32_t Robot::getMotorsMode(IntVector &motor_modes) { return 0; }

int32_t Robot::EmergenceStop() { return 0; }
