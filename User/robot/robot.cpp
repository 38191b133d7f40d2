/*
 * Turns arm-level calls into calls on the individual axis motors, in index order, and folds their
 * status codes into one where 0 means success. Plain commands and reads go through eachAxis, which
 * logs and stops at the first axis that fails. Impedance commands, mode selection, home results
 * and initialisation use their own loops, because they carry on past a failing axis. Axis count,
 * gains, limits and damping are read from the parameter record behind robot_para_ptr_, so that
 * pointer must be valid before those calls; robotInit checks it before it reaches a motor.
 */
#include "robot.h"

#include "arm_motor.h"
#include "compile_port.h"
#include "elog.h"

namespace {
constexpr int kInitAttempts = 3;
/* Every position target goes out with this velocity (rad/s). */
constexpr double kPositionVelocity = 1.0;
/* What an axis that fails leaves in the log: its number (from 1), then
 * its status. */
const char kPositionFailed[] = "%d (start from 1) axis setMotorPosition error! error code=<%d>\n";
const char kTorqueFailed[] = "%d (start from 1) axis setTorgue error! error code=<%d>\n";
const char kModeFailed[] = "%d (start from 1) axis setMotorMode error! error code=<%d>\n";
const char kEnableFailed[] = "The <%d> axis return error_code=<%d> when getEnableStatus.\n";
const char kHomeFailed[] = "The <%d> axis return error_code=<%d> when setHome.\n";

/* A failed enable call leaves the flag cleared. */
int32_t clearedOnFailure(bool &flag, int32_t status)
{
    if (status != 0) {
        flag = false;
    }
    return status;
}
} // namespace

// Allocates its own parameter record and sets the axis count before load() runs.
Robot::Robot() : robot_para_ptr_(nullptr), is_init(false), robot_debug(false)
{
    robot_para_ptr_ = new RobotPara(); /* zero-filled */
    robot_para_ptr_->axis_num = ROBOT_AXIS_MAX;
    robot_para_ptr_->load();
}

// Uses the caller's record as it stands: nothing is copied or loaded here, so it must stay alive
// as long as this object uses it.
Robot::Robot(RobotPara *para) : robot_para_ptr_(para), is_init(false), robot_debug(false) {}

// Clamps the stored count to 0..ROBOT_AXIS_MAX, so a bad parameter value cannot drive the loops
// past the per-axis arrays: -1 gives 0 axes.
int32_t Robot::axisCount() const
{
    const int32_t n = robot_para_ptr_->axis_num;
    return n < 0 ? 0 : (n > ROBOT_AXIS_MAX ? ROBOT_AXIS_MAX : n);
}

// Calls op(motor, index) for each axis until one returns non-zero, and hands that status back.
// Axes before the failing one have already been acted on and are not rolled back; later ones are
// not called. failure_line must take two ints, the axis number from 1 and the status.
template <typename Op> int32_t Robot::eachAxis(const char *failure_line, Op op)
{
    /* No axis operation changes the axis set: counted once per call. */
    const int32_t n = axisCount();
    for (int32_t i = 0; i < n; i++) {
        const int32_t r = op(*axis(i), i);
        if (r != 0) {
            elog_i("ARM", failure_line, (int)(i + 1), (int)r);
            return r;
        }
    }
    return 0;
}

int32_t Robot::setMotorsPosition(DoubleVector &joint_positions)
{
    return eachAxis(kPositionFailed, [&](CtrlMotorInterface &m, int32_t i) {
        return m.setMotorPosition(joint_positions.data[i], kPositionVelocity);
    });
}

int32_t Robot::getMotorsPosition(DoubleVector &joint_positions)
{
    return eachAxis(kPositionFailed,
                    [&](CtrlMotorInterface &m, int32_t i) { return m.getMotorPosition(joint_positions.data[i]); });
}

int32_t Robot::getMotorsVelocity(DoubleVector &motor_velocitys)
{
    return eachAxis(kPositionFailed,
                    [&](CtrlMotorInterface &m, int32_t i) { return m.getVelocity(motor_velocitys.data[i]); });
}

int32_t Robot::setMotorsTorque(DoubleVector &joint_tors)
{
    return eachAxis(kTorqueFailed, [&](CtrlMotorInterface &m, int32_t i) { return m.setTorque(joint_tors.data[i]); });
}

// Commands just the axes whose bit is set in cmd.mask: 0x05 reaches axes 0 and 2. A failing axis
// does not stop the others from getting their command; the first non-zero status is returned, and
// nothing is logged.
int32_t Robot::setMotorsImpedance(const JointImpedance &cmd)
{
    int32_t first = 0;
    for (int32_t i = 0; i < axisCount(); i++) {
        if (((cmd.mask >> i) & 1u) == 0) {
            continue;
        }
        const int32_t r = axis(i)->setImpedance(cmd.pos[i], cmd.vel[i], cmd.kp[i], cmd.kd[i], cmd.torque[i]);
        first = first != 0 ? first : r;
    }
    return first;
}

// Picks one mode for the whole arm and returns it. An adoptedMode of 0 counts as nothing found;
// fallback is used when that holds for every axis.
int Robot::startMode(int fallback)
{
    /* MIT wins when the found motors differ: it is the mode that holds. */
    int found = 0;
    for (int32_t i = 0; i < axisCount(); i++) {
        const int m = axis(i)->adoptedMode();
        // The first non-zero mode is kept unless a later axis reports MIT, which replaces it; a 0
        // never overwrites a mode already found.
        found = m == MOTOR_MODE_MIT || found == 0 ? (m != 0 ? m : found) : found;
    }
    const int mode = found != 0 ? found : fallback;
    for (int32_t i = 0; i < axisCount(); i++) {
        // Motors already in the chosen mode are left alone. A failed switch is not reported, so
        // the returned mode is the one chosen, not one confirmed by each motor.
        if (axis(i)->adoptedMode() != mode) {
            (void)axis(i)->setMotorMode(mode);
        }
    }
    return mode;
}

// Bit i stands for axis i, as in the impedance mask: axes 0, 1 and 3 reporting give 0x0B. The byte
// has room for eight axes.
uint8_t Robot::reportingJoints() const
{
    uint8_t mask = 0;
    for (int32_t i = 0; i < axisCount(); i++) {
        if (axis(i)->healthReporting()) {
            mask |= (uint8_t)(1u << i);
        }
    }
    return mask;
}

void Robot::holdGains(int i, double &kp, double &kd) const
{
    // An index outside the arrays reads axis 0 instead of foreign memory; jointLimits and
    // dragDamping do the same.
    const ServoInit_TypeDef &m = robot_para_ptr_->motor_paras[i < 0 || i >= ROBOT_AXIS_MAX ? 0 : i];
    kp = m.kp;
    kd = m.kd;
}

// The upper limit comes out first, in a, and the lower one in b.
void Robot::jointLimits(int i, double &a, double &b) const
{
    const AxisPara &p = robot_para_ptr_->axis_paras[i < 0 || i >= ROBOT_AXIS_MAX ? 0 : i];
    a = p.max_joint_pos;
    b = p.min_joint_pos;
}

double Robot::dragDamping(int i) const
{
    return robot_para_ptr_->axis_paras[i < 0 || i >= ROBOT_AXIS_MAX ? 0 : i].drag_damping;
}

int32_t Robot::getMotorsTorque(DoubleVector &joint_tors)
{
    return eachAxis(kTorqueFailed, [&](CtrlMotorInterface &m, int32_t i) { return m.getTorque(joint_tors.data[i]); });
}

int32_t Robot::setMotorsMode(int motor_mode)
{
    return eachAxis(kModeFailed, [&](CtrlMotorInterface &m, int32_t) { return m.setMotorMode(motor_mode); });
}

int32_t Robot::setEnableStatus(bool &enable)
{
    // The axis loop runs before the flag can be cleared, so each motor called gets the value the
    // caller asked for.
    return clearedOnFailure(enable,
                            eachAxis(kEnableFailed, [&](CtrlMotorInterface &m, int32_t) { return m.setEnableStatus(enable); }));
}

int32_t Robot::getEnableStatus(bool &enable)
{
    return clearedOnFailure(enable,
                            eachAxis(kEnableFailed, [&](CtrlMotorInterface &m, int32_t) { return m.getEnableStatus(enable); }));
}

// Blocks for a tick after each axis that succeeds, so call it from a thread. Whatever status an
// axis failed with, the caller sees -1; the log has the original.
int32_t Robot::setHome(uint32_t timeout)
{
    const int32_t r = eachAxis(kHomeFailed, [&](CtrlMotorInterface &m, int32_t) {
        const int32_t status = m.setHome(timeout);
        if (status == 0) {
            sleep_ms(1);
        }
        return status;
    });
    return r != 0 ? -1 : 0;
}

// Asks each axis even after a failure, so pending is true if at least one axis still reports it,
// while the result is the first non-zero status.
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
        // An axis that uses up its attempts does not end the outer loop; the axes after it are
        // still initialised.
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
    // The per-axis toggling leaves the LED in either state, so a failure switches it off
    // explicitly.
    SetStatusLed(0);
    return -1;
}

int32_t Robot::setMotorsVelocity(DoubleVector &motor_velocitys) { return 0; }

int32_t Robot::getMotorsMode(IntVector &motor_modes) { return 0; }

int32_t Robot::EmergenceStop() { return 0; }
