/*
 * Passes calls from other threads on to one Robot and one Interpolator, testing the global
 * pointers before use so that a call made too early gets a fixed answer. ArmStart creates both
 * objects. After that ArmCtrlLoop has to be called repeatedly, because it runs the interpolator's
 * callback and watches for the end of the identification motion. Motion and force requests go to
 * the interpolator, parameter calls go to the RobotPara held by the robot, and health figures are
 * gathered from the motors, the bus layer and the interpolator. ForceFeedback and ArmContact share
 * one timestamp, which GetArmHealth reports.
 */
#include "robot_wrap.h"

#include <math.h>

#include "arm_motor.h"
#include "can_interface.h"
#include "compile_port.h"
#include "drag_feel.h"
#include "elog.h"
#include "interpolator.h"
#include "robot.h"
#include "robot_para.h"
#include "time_utils.h"

namespace {

// Has to agree with the six-element arrays in the public functions and with ArmHealth's motors[6];
// a larger value would index past them.
constexpr int kJoints = 6;
/* Radians to degrees as the host has always received it: the single
 * precision value nearest 57.295776, not the exact 180/pi. */
constexpr double kRadToDeg = (double)57.295776f;

// Set at the end of a successful ArmStart and not cleared here, so IsArmStarted also asks the
// robot whether it is still initialised.
bool is_arm_start = false;
/* Wall-clock time of the last force request taken (one word on the host,
 * two on the board: a reader may see it half written once). */
uint64_t last_force_ms = 0;
/* Last cycle's view of the identification machine, for its end line. */
bool identify_was_busy = false;

// Copies exactly kJoints values; the caller checks for a null pointer first. Force requests use it
// too, as they also hold six values.
DoubleVector vectorOf(const double values[kJoints])
{
    DoubleVector v;
    for (int i = 0; i < kJoints; i++) {
        v.push_back(values[i]);
    }
    return v;
}

// Null both before the robot exists and while the robot has no parameter object, so callers need a
// single test for either case.
RobotPara *para()
{
    return robot_ptr != nullptr ? robot_ptr->robot_para_ptr_ : nullptr;
}

/* A pose target the joints may not take is refused before anything moves: a
 * NaN would never count as arrived and keep the move machine running, and a
 * target past a joint's limit drives it into its end stop. The limits are
 * in the host's convention, as the target; the range is the interval
 * between the two stored values, whichever is the larger (the defaults
 * have always been stored with max below min). */
bool syncTargetAllowed(const double target[kJoints])
{
    const RobotPara *p = para();
    for (int i = 0; i < kJoints; i++) {
        const double a = target[i];
        if (!isfinite(a)) {
            elog_w("ARM", "sync refused: joint %d target is not a finite number", i + 1);
            return false;
        }
        // Without parameters there are no configured limits to compare with, but the finite check
        // above and the built-in range below still apply.
        if (p == nullptr) {
            continue;
        }
        const double x = p->axis_paras[i].max_joint_pos;
        const double y = p->axis_paras[i].min_joint_pos;
        // Sorts the two stored values. With max -1.5 and min 1.5, x < y holds, so lo is -1.5 and
        // hi is 1.5; a target of 1.0 passes and 2.0 is refused.
        const double lo = x < y ? x : y;
        const double hi = x < y ? y : x;
        // Written as "not inside" rather than "below or above": a limit that is NaN makes both
        // comparisons false, so the target is refused instead of let through.
        if (!(a >= lo && a <= hi)) {
            elog_w("ARM", "sync refused: joint %d target %f outside its limits %f to %f", i + 1, a, lo, hi);
            return false;
        }
    }
    /* Within the parameters' limits, but where the arm cannot safely go
     * (past its soft limits, towards its end stops). */
    for (int i = 0; i < kJoints; i++) {
        if (!DragFeel::withinBuiltIn(target[i])) {
            elog_w("ARM", "sync refused: joint %d target %f outside the arm's range %f to %f", i + 1, target[i],
                   -DragFeel::kBuiltInRange, DragFeel::kBuiltInRange);
            return false;
        }
    }
    return true;
}

} // namespace

Robot *robot_ptr = nullptr;
Interpolator *interpolator_ptr_ = nullptr;

int8_t ArmStart(void)
{
    // Kept when initialisation fails, so a retry calls robotInit again on the same object and the
    // parameters stay reachable in the meantime.
    if (robot_ptr == nullptr) {
        robot_ptr = new Robot();
    }
    const int32_t status = robot_ptr->robotInit();
    if (status != 0) {
        elog_e("ARM", "ArmStartFailed");
        return (int8_t)status;
    }
    // Built only after robotInit has succeeded. Until then the pointer stays null, and that is
    // what makes the motion functions decline.
    if (interpolator_ptr_ == nullptr) {
        interpolator_ptr_ = new Interpolator(robot_ptr);
    }
    // Starts with the grip reported as released, since true means released; drag teaching is
    // granted only while it is pressed.
    interpolator_ptr_->setGraspButtonInfo(true);
    is_arm_start = true;
    elog_e("ARM", "ArmStarted");
    SetStatusLed(1);
    return 0;
}

bool ArmHostMayTakeControl(uint32_t addr)
{
    const RobotPara *p = para();
    if (p == nullptr)
        return true;
    const ControlHosts hosts = p->control_hosts; /* a copy: the shell may write it */
    return controlHostsAllow(hosts, addr);
}

bool IsArmStarted(void)
{
    return is_arm_start && robot_ptr != nullptr && robot_ptr->isInit();
}

int8_t ArmCtrlLoop(void)
{
    if (interpolator_ptr_ != nullptr) {
        interpolator_ptr_->interpolatorCallback();
        const bool busy = interpolator_ptr_->identifyBusy_;
        // Catches the change from busy to idle: busy was true after the previous callback and is
        // false after this one. A motion that ended with identify_failed_ set gets no "done" line
        // here.
        if (identify_was_busy && !busy && !interpolator_ptr_->identify_failed_) {
            elog_i("ARM", "identify motion done");
        }
        identify_was_busy = busy;
    }
    ToggleStatusLed();
    return 0;
}

int8_t ArmCtrlInit(void)
{
    if (interpolator_ptr_ == nullptr) {
        return 0;
    }
    return interpolator_ptr_->master_arm_init() ? 1 : 0;
}

bool jointmotorEnable(bool enable_cmd)
{
    if (interpolator_ptr_ == nullptr) {
        return false;
    }
    // The sense is inverted: the interpolator's argument is true for drag teaching, so enabling
    // the motors passes false.
    return interpolator_ptr_->jointMotorModeSwitch(!enable_cmd);
}

bool ArmSetHome(void)
{
    // setHome reports success as 0, which becomes true here.
    return interpolator_ptr_ != nullptr && interpolator_ptr_->setHome() == 0;
}

bool ArmDoSyncPos(double joint_pos_[6])
{
    // The null test has to come before syncTargetAllowed, which reads all six values. Nothing is
    // handed to the interpolator unless the whole target passes, so one bad joint refuses the
    // entire move.
    if (interpolator_ptr_ == nullptr || joint_pos_ == nullptr || !syncTargetAllowed(joint_pos_)) {
        return false;
    }
    DoubleVector target = vectorOf(joint_pos_);
    return interpolator_ptr_->followarm(target);
}

void SetRobotGrip(bool signal)
{
    if (interpolator_ptr_ != nullptr) {
        interpolator_ptr_->setGraspButtonInfo(signal);
    }
}

void SetDragMotion(bool status)
{
    if (interpolator_ptr_ != nullptr) {
        interpolator_ptr_->setDragMotion(status);
    }
}

void SetRobotDebug(bool enable)
{
    if (robot_ptr != nullptr) {
        robot_ptr->robot_debug = enable;
    }
}

bool GetRobotStatus(double joints_[6], double pos[6], bool *grip_signal, bool *enable, bool *force_feedback_flag)
{
    // The outputs are filled from these locals at the end, so the defaults set here are what a
    // caller sees when there is no interpolator yet.
    DoubleVector joints(kJoints, 0.0);
    DoubleVector pose(kJoints, 0.0);
    bool grip = false;
    bool drag_teaching = true; /* reported as not enabled */
    bool force = false;

    if (interpolator_ptr_ != nullptr) {
        interpolator_ptr_->getCurrentJointState(joints);
        interpolator_ptr_->getCurrentPose6DState(pose);
        // Elements 0 to 2 are the position and stay as they are; 3 to 5 are angles, so pi/2
        // becomes about 90.
        for (int i = 3; i < kJoints; i++) {
            pose[i] *= kRadToDeg;
        }
        interpolator_ptr_->getRobotJointModeState(drag_teaching);
        interpolator_ptr_->getGraspButtonInfo(grip);
        force = interpolator_ptr_->get_force_feedback_flag();
    }
    // Each output pointer may be null on its own, so a caller can ask for just the values it
    // needs.
    for (int i = 0; i < kJoints; i++) {
        if (joints_ != nullptr) {
            joints_[i] = joints[i];
        }
        if (pos != nullptr) {
            pos[i] = pose[i];
        }
    }
    if (enable != nullptr) {
        *enable = interpolator_ptr_ != nullptr && !drag_teaching;
    }
    if (grip_signal != nullptr) {
        *grip_signal = grip;
    }
    if (force_feedback_flag != nullptr) {
        *force_feedback_flag = force;
    }
    return false;
}

bool ForceFeedback(double data[6])
{
    if (interpolator_ptr_ == nullptr || data == nullptr) {
        return false;
    }
    DoubleVector force = vectorOf(data);
    if (!interpolator_ptr_->force_feedback_cmd(force)) {
        return false;
    }
    // Stamped only after the interpolator took the force, so a refused request leaves the earlier
    // time in place.
    last_force_ms = GetTimestamp();
    return true;
}

const char *ArmContact(const double point[3], const double normal[3], double stiffness, double damping,
                       uint32_t lifetime_ms)
{
    if (interpolator_ptr_ == nullptr || point == nullptr || normal == nullptr) {
        return "not ready";
    }
    const char *why = interpolator_ptr_->contact_cmd(point, normal, stiffness, damping, lifetime_ms);
    // A null reason means the contact was taken, and it then counts as a force request for the
    // shared timestamp.
    if (why == nullptr) {
        last_force_ms = GetTimestamp();
    }
    return why;
}

void GetJointMotion(double vel[6], double tor[6])
{
    // Both arrays are written without a null test, so the caller must supply room for six values
    // in each.
    for (int i = 0; i < kJoints; i++) {
        vel[i] = 0.0;
        tor[i] = 0.0;
    }
    if (interpolator_ptr_ != nullptr) {
        interpolator_ptr_->currentJointMotion(vel, tor);
    }
}

void GetArmHealth(ArmHealth *h)
{
    if (h == nullptr) {
        return;
    }
    h->motor_count = 0;
    h->bus_missed_replies = 0;
    if (robot_ptr != nullptr) {
        for (int32_t i = 0; i < kJoints; i++) {
            CtrlMotorInterface *m = robot_ptr->motorAt(i);
            // Stops at the first missing motor, so motor_count covers an unbroken run from joint
            // 1. If motorAt(3) is null the count is 3, and entries 3 to 5 are not written; readers
            // must stay below the count.
            if (m == nullptr) {
                break;
            }
            // The result of the read is ignored, so 0 is reported when the driver writes no
            // temperature.
            int temperature = 0;
            (void)m->getMotorTemperature(temperature);
            h->motors[i].online = m->healthOnline();
            h->motors[i].fault = m->healthFault();
            h->motors[i].temperature = temperature;
            // One total over the motors counted, reset to zero at the start of each call.
            h->bus_missed_replies += m->healthMissedReplies();
            h->motor_count = (uint32_t)i + 1;
        }
    }
    h->bus_tx_refused = CanTxRefusedCount();
    h->bus_errors = CanErrorCount();
    h->last_force_ms = last_force_ms;
    h->force[0] = h->force[1] = h->force[2] = 0.0;
    h->force_trips = 0;
    if (interpolator_ptr_ != nullptr) {
        interpolator_ptr_->renderedForce(h->force);
        h->force_trips = interpolator_ptr_->forceTrips();
    }
}

void GetArmContact(ContactReport *c)
{
    if (c == nullptr) {
        return;
    }
    *c = ContactReport{};
    if (interpolator_ptr_ != nullptr) {
        interpolator_ptr_->renderedContact(*c);
    }
}

bool OpenForceFeedback(bool open)
{
    if (interpolator_ptr_ == nullptr) {
        return false;
    }
    // The true returned below says that the request was passed on, not that the switch is now on.
    interpolator_ptr_->force_open(open);
    return true;
}

bool ArmIdentify(void)
{
    if (interpolator_ptr_ == nullptr || !interpolator_ptr_->requestIdentify()) {
        elog_w("ARM", "identify refused: the arm must be enabled and idle");
        return false;
    }
    elog_i("ARM", "identify motion start");
    return true;
}

uint32_t RobotStatePeriodMs(void)
{
    const RobotPara *p = para();
    // A stored period outside the permitted range is replaced by the default, not moved to the
    // nearest limit, and the stored parameter itself is left unchanged.
    if (p == nullptr || p->state_period_ms < STATE_PERIOD_MIN_MS || p->state_period_ms > STATE_PERIOD_MAX_MS) {
        return STATE_PERIOD_DEFAULT_MS;
    }
    return p->state_period_ms;
}

bool RobotParamGet(char *buf, uint16_t buf_size)
{
    RobotPara *p = para();
    // The tests run left to right, so the parameter object is not touched unless both it and the
    // buffer exist. The functions below follow the same pattern.
    return p != nullptr && buf != nullptr && p->getParamStr(buf, buf_size);
}

bool RobotParamSet(const char *param, uint16_t size)
{
    RobotPara *p = para();
    return p != nullptr && param != nullptr && p->setParamStr(param, size);
}

bool RobotParamLoadDefault(void)
{
    RobotPara *p = para();
    if (p == nullptr) {
        return false;
    }
    p->loadDefault();
    return true;
}

bool RobotParamLoad(void)
{
    RobotPara *p = para();
    return p != nullptr && p->loadLocal();
}

bool RobotParamSave(void)
{
    RobotPara *p = para();
    return p != nullptr && p->saveLocal();
}
