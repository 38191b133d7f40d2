#include "interpolator.h"

#include <math.h>
#include <string.h>

#include "compile_port.h"
#include "elog.h"
#include "torque_model.h"

namespace {

/* Joints 1, 4 and 6 turn the other way in the host's convention. */
inline double toHost(size_t i, double v) { return (i == 0 || i == 3 || i == 5) ? -v : v; }

void zeroSlots(DoubleVector &v)
{
    for (size_t i = 0; i < JOINT_VECTOR_CAPACITY; i++) {
        v.data[i] = 0.0;
    }
}

void copySix(DoubleVector &to, const DoubleVector &from)
{
    for (size_t i = 0; i < 6; i++) {
        to[i] = from[i];
    }
}

/* Cycles a mode command is repeated: entering torque mode, leaving it. */
constexpr int32_t kEnterTorqueCycles = 2;
constexpr int32_t kLeaveTorqueCycles = 10;
constexpr uint32_t kRequestSleepMs = 100;
constexpr int32_t kFollowWaits = 201;
constexpr uint32_t kHomeTimeoutMs = 200;
/* Six motors of up to 200 ms each, with the passes around them. */
constexpr uint32_t kHomePollMs = 10;
constexpr int32_t kHomeWaits = 160;

constexpr double kCyclesPerSecond = 200.0;
/* A filtered force below this is no force being rendered. */
constexpr double kForceRestN = 0.01;
/* Room a trajectory motion gets beyond its planned length (the profile's
 * ramps, the machine's start-up cycles, settling) before it counts as one
 * that will never end. */
constexpr double kMotionMarginS = 2.0;
/* The identification sequence, once at zero, takes about 201 s. */
constexpr double kIdentifySequenceS = 240.0;
constexpr double kIdentifySpeed = 0.25;

/* Longest time the slowest joint needs at its speed, or infinity when a
 * distance is not finite (such a motion could never end). */
double travelSeconds(const DoubleVector &from, const DoubleVector &to, double arm_v, double wrist_v)
{
    double longest = 0.0;
    for (size_t i = 0; i < 6; i++) {
        const double t = fabs(to[i] - from[i]) / (i < 5 ? arm_v : wrist_v);
        if (!isfinite(t)) {
            return INFINITY;
        }
        longest = t > longest ? t : longest;
    }
    return longest;
}

} // namespace

Interpolator::Interpolator(RobotInterface *robot)
    : identifyEnable_(false), identifyBusy_(false), moveJEnable_(false), moveJBusy_(false), armDragEnable_(false),
      armDragBusy_(false), armIOEnable_(false), armIOBusy_(false), armEnable_(false), armBusy_(false),
      identify_state_(1), moveJ_state_(1), io_state_(1), drag_state_(1), drag_cnt_(0), movej_vset_(0.0),
      robot_ptr_(robot), io_cmd_type_(eNone), lowPass_(6), lowPass_x_(6), lowPass_y_(6), lowPass_z_(6),
      enable_drag_teaching_flag_(false), serve_on_flag_(false), time_start_(0.0), peroid_s_(0.005),
      peroid_us_(5000.0), enable_flag_(false), motor_downline_(true), grasp_button_info_(false),
      torque_guarded_(false)
{
    /* Empty vectors with defined contents: the friction hold starts at 0 and
     * nothing the host may read before the first cycle is left undefined. */
    RotationMotionStatus *const records[4] = {&cur_ref_joint_, &pre_ref_joint_, &cur_act_joint_, &pre_act_joint_};
    for (RotationMotionStatus *r : records) {
        zeroSlots(r->pos);
        zeroSlots(r->vel);
        zeroSlots(r->acc);
        zeroSlots(r->tor);
    }
    DoubleVector *const vectors[11] = {&drag_tor_,        &joint_gravity_,    &joint_friction_, &joint_feedback_x,
                                       &joint_feedback_y, &joint_feedback_z, &joint_friction_2_, &force_feedback_,
                                       &joint_display_,   &target_pos_,       &parametersIdentify_.pos_cmd_};
    for (DoubleVector *v : vectors) {
        zeroSlots(*v);
    }
    memset(&drag_cmd_, 0, sizeof(drag_cmd_));
    /* Position mode, unless the motors were found holding the arm after a
     * reset: then they keep their mode, and the first good cycle holds the
     * arm where it is in it. */
    motors_mit_ = robot_ptr_->startMode(2) == 1;
    if (motors_mit_) {
        elog_w("ARM", "motors found enabled in MIT mode: the arm holds where it is");
    }
    elog_i("ARM", "creat objective interpolator");
}

void Interpolator::interpolatorCallback()
{
    if (!updateCurrentRobotStatus()) {
        elog_e("ARM", "Peroid update status error, motor is downline!!!!");
        motor_downline_ = true;
        fault_cycles_++;
        if (had_good_cycle_ && !fault_held_) {
            brakeOnFault();
        }
        return;
    }
    if (motor_downline_) {
        motor_downline_ = false;
        fault_held_ = false;
        copySix(cur_ref_joint_.pos, cur_act_joint_.pos);
        if (had_good_cycle_) {
            recoverFromFault();
        } else if (motors_mit_) {
            holdMeasured(); /* found holding after a reset */
        }
    }
    had_good_cycle_ = true;
    armMotion();
}

/* The first good cycle after a motor fault. A planned motion is not resumed:
 * its plan was made for positions the fault may have changed (a faulted
 * joint falls), so it ends with a failure. Neither is a drag: a hand that
 * was on the arm may have left it, so the arm holds until drag is asked for
 * again. Every joint then holds where it is now, so a recovered motor is not
 * sent back to a target from before the fault. */
void Interpolator::recoverFromFault()
{
    if (moveJBusy_) {
        elog_e("ARM", "joint move stopped: a motor was faulted or offline");
        parametersIdentify_.identifyInit();
        moveJ_failed_ = true;
        moveJBusy_ = false;
        moveJ_state_ = 1;
    }
    if (identifyBusy_) {
        elog_e("ARM", "identify motion stopped: a motor was faulted or offline");
        parametersIdentify_.identifyInit();
        identify_failed_ = true;
        identifyBusy_ = false;
        identify_state_ = 1;
    }
    if (drag_state_ >= 10 && drag_state_ <= 20) {
        elog_w("ARM", "drag ended by a motor fault: the arm holds until drag is asked for again");
        enable_drag_teaching_flag_ = false;
        drag_cnt_ = 0;
        drag_state_ = 30;
    }
    holdMeasured();
}

void Interpolator::loadMotionSettings()
{
    for (int i = 0; i < 6; i++) {
        double kp = 0.0;
        double kd = 0.0;
        robot_ptr_->holdGains(i, kp, kd);
        hold_.setGains(i, kp, kd);
        feel_.setDamping(i, robot_ptr_->dragDamping(i));
        double a = 0.0;
        double b = 0.0;
        robot_ptr_->jointLimits(i, a, b);
        feel_.setLimits(i, a, b);
    }
    feel_.setSpeedLimit(robot_ptr_->dragSpeedLimit());
}

void Interpolator::holdMeasured()
{
    copySix(cur_ref_joint_.pos, cur_act_joint_.pos);
    if (!motors_mit_) {
        robot_ptr_->setMotorsPosition(cur_ref_joint_.pos);
        return;
    }
    loadMotionSettings();
    robot_ptr_->setMotorsImpedance(hold_.capture(cur_act_joint_.pos, joint_gravity_));
}

void Interpolator::brakeOnFault()
{
    fault_held_ = true;
    if (!motors_mit_) {
        /* Position mode: every motor already holds its last target, at most
         * one cycle's travel from where it is. */
        return;
    }
    DoubleVector pos;
    zeroSlots(pos);
    (void)robot_ptr_->getMotorsPosition(pos);
    DoubleVector gravity;
    zeroSlots(gravity);
    TorqueModel::gravity(ArmTrig(pos), gravity);
    loadMotionSettings();
    robot_ptr_->setMotorsImpedance(hold_.capture(pos, gravity, robot_ptr_->reportingJoints()));
}

void Interpolator::commandPositions(const DoubleVector &target)
{
    if (!motors_mit_) {
        robot_ptr_->setMotorsPosition(const_cast<DoubleVector &>(target));
        return;
    }
    JointImpedance cmd;
    for (int i = 0; i < 6; i++) {
        hold_.holdJoint(i, target[i], joint_gravity_[i], cmd);
    }
    cmd.mask = JointHold::kAllJoints;
    robot_ptr_->setMotorsImpedance(cmd);
}

int32_t Interpolator::limitCycles(double seconds)
{
    if (!(seconds >= 0.0) || seconds * kCyclesPerSecond > 2.0e9) {
        return -1;
    }
    return (int32_t)ceil(seconds * kCyclesPerSecond);
}

/* A trajectory motion past its own time limit (or one whose limit could not
 * be set, its target being out of reach of any plan) is ended. */
bool Interpolator::motionTimedOut(const char *what)
{
    motion_cycles_++;
    if (motion_limit_cycles_ >= 0 && motion_cycles_ <= motion_limit_cycles_) {
        return false;
    }
    elog_e("ARM", "%s stopped: not ended within its time limit", what);
    parametersIdentify_.identifyInit();
    holdMeasured();
    return true;
}

void Interpolator::armMotion()
{
    if (armBusy_) {
        /* One motion at a time: a request made meanwhile is dropped. */
        armEnable_ = false;
        armDragEnable_ = false;
        moveJEnable_ = false;
        armIOEnable_ = false;
        identifyEnable_ = false;
    } else {
        armEnable_ = true;
    }
    identifyMotion(identifyEnable_ && armEnable_, identifyBusy_);
    moveJMotion(moveJEnable_ && armEnable_, moveJBusy_);
    dragMotion(armDragEnable_ && armEnable_, armDragBusy_);
    ioMotion(armIOEnable_ && armEnable_, armIOBusy_);
}

void Interpolator::identifyMotion(bool enable, bool &busy)
{
    switch (identify_state_) {
    case 1:
        if (enable) {
            busy = true;
            identifyEnable_ = false;
            identify_failed_ = false;
            parametersIdentify_.identifyInit();
            motion_cycles_ = 0;
            {
                DoubleVector zero;
                zeroSlots(zero);
                const double to_zero = travelSeconds(cur_act_joint_.pos, zero, kIdentifySpeed, kIdentifySpeed);
                motion_limit_cycles_ = limitCycles(to_zero + kIdentifySequenceS + kMotionMarginS);
            }
            identify_state_ = 3;
        } else {
            busy = false;
        }
        break;
    case 3:
        parametersIdentify_.setIdentifyEnable(true);
        identify_state_ = 5;
        break;
    case 5:
        if (motionTimedOut("identify motion")) {
            identify_failed_ = true;
            busy = false;
            identify_state_ = 1;
            break;
        }
        cur_ref_joint_.pos = parametersIdentify_.identifyMachine(cur_act_joint_.pos);
        commandPositions(cur_ref_joint_.pos);
        if (parametersIdentify_.done_) {
            identify_state_ = 10;
        }
        break;
    case 10:
        parametersIdentify_.identifyInit();
        busy = false;
        identify_state_ = 1;
        break;
    default:
        break;
    }
}

void Interpolator::moveJMotion(bool enable, bool &busy)
{
    switch (moveJ_state_) {
    case 1:
        if (enable) {
            moveJEnable_ = false;
            busy = true;
            moveJ_runs_++;
            moveJ_failed_ = false;
            parametersIdentify_.identifyInit();
            motion_cycles_ = 0;
            {
                float arm_v = 0.0f;
                float wrist_v = 0.0f;
                DynamicsParametersIdentify::speedLevel(movej_vset_, arm_v, wrist_v);
                motion_limit_cycles_ =
                    limitCycles(travelSeconds(cur_act_joint_.pos, target_pos_, arm_v, wrist_v) + kMotionMarginS);
            }
            moveJ_state_ = 5;
        } else {
            busy = false;
        }
        break;
    case 5:
        parametersIdentify_.setIdentifyEnable(true);
        moveJ_state_ = 10;
        break;
    case 10:
        if (motionTimedOut("joint move")) {
            moveJ_failed_ = true;
            busy = false;
            moveJ_state_ = 1;
            break;
        }
        cur_ref_joint_.pos = parametersIdentify_.identifyMoveJ(cur_act_joint_.pos, target_pos_, movej_vset_);
        commandPositions(cur_ref_joint_.pos);
        if (parametersIdentify_.done_) {
            moveJ_state_ = 15;
        }
        break;
    case 15:
        busy = false;
        moveJ_state_ = 1;
        break;
    default:
        break;
    }
}

void Interpolator::dragMotion(bool enable, bool &busy)
{
    switch (drag_state_) {
    case 1:
        if (enable) {
            busy = true;
            armDragEnable_ = false;
            drag_state_ = 10;
        } else {
            busy = false;
        }
        break;
    case 10:
        /* The arm holds where it is (the machine starts only from rest).
         * No new position goes out: a fresh target would make the motors'
         * own loops ramp to it, a kick just before they change mode. */
        copySix(cur_ref_joint_.pos, cur_act_joint_.pos);
        loadMotionSettings();
        feel_.restart(cur_act_joint_.pos);
        passivity_.restart();
        watchdog_.restart();
        wall_.forget();
        drag_cnt_ = 0;
        drag_state_ = 15;
        break;
    case 15:
        /* The command goes with the mode: each motor gets its first MIT
         * frame in the pass that changes its mode, so no loaded joint is
         * left without torque in between. */
        motors_mit_ = true;
        robot_ptr_->setMotorsMode(1);
        sendDragCommand();
        copySix(cur_ref_joint_.pos, cur_act_joint_.pos);
        drag_cnt_++;
        if (drag_cnt_ > kEnterTorqueCycles) {
            drag_cnt_ = 0;
            drag_state_ = 20;
        }
        break;
    case 20:
        sendDragCommand();
        copySix(cur_ref_joint_.pos, cur_act_joint_.pos);
        if (!enable_drag_teaching_flag_) {
            drag_cnt_ = 0;
            drag_state_ = 25;
        }
        break;
    case 25:
        /* Held where the arm was left, in the mode it is in: the hold's
         * gains replace the drag's in the next frame, so nothing sags. */
        if (drag_cnt_ == 0) {
            holdMeasured();
        }
        drag_cnt_++;
        if (drag_cnt_ > kLeaveTorqueCycles) {
            drag_cnt_ = 0;
            drag_state_ = 30;
        }
        break;
    case 30:
        drag_cnt_ = 0;
        busy = false;
        drag_state_ = 1;
        break;
    default:
        break;
    }
}

void Interpolator::sendDragCommand()
{
    feel_.command(cur_act_joint_.pos, cur_act_joint_.vel, joint_gravity_, joint_friction_, drag_tor_, hold_,
                  drag_cmd_);
    renderForcePath();
    robot_ptr_->setMotorsImpedance(drag_cmd_);
}

void Interpolator::renderForcePath()
{
    const DoubleVector &q = cur_act_joint_.pos;
    const float host_work = passivity_.account(q, cur_act_joint_.vel);
    const float before = wall_.storedAt(q);
    renderContact(passivity_.contactBudget(before));
    const float added = passivity_.contactRendered(before, wall_.stored());
    passivity_.bleed(cur_act_joint_.vel, feel_.hostTorques(), drag_cmd_);
    watchForcePath(host_work + added);
}

void Interpolator::watchForcePath(float injected)
{
    switch (watchdog_.observe(injected, cur_act_joint_.vel)) {
    case EnergyWatchdog::kTripped:
        force_trips_++;
        elog_w("ARM", "force path faded out: it put %.2f J into the arm in 0.5 s while a joint sped up to %.2f rad/s",
               (double)watchdog_.tripEnergy(), (double)watchdog_.tripSpeed());
        break;
    case EnergyWatchdog::kRecovered:
        elog_i("ARM", "force path back: the arm has been calm for 1 s");
        break;
    default:
        break;
    }
}

void Interpolator::renderContact(float max_stored)
{
    const double gain = contactGain() * (double)watchdog_.gain();
    contact_depth_ = 0.0;
    contact_shown_ = 0.0;
    if (gain <= 0.0 || !robot_ptr_->forceFeedbackFlag()) {
        wall_.forget();
        return;
    }
    contact_depth_ = wall_.render(contact_, trig_.of(cur_act_joint_.pos), cur_act_joint_.pos, cur_act_joint_.vel, gain,
                                  drag_cmd_, max_stored);
    contact_shown_ms_ = (uint32_t)GetCurSysTimeMs();
    contact_shown_ = gain;
}

void Interpolator::renderedContact(ContactReport &out) const
{
    out = ContactReport{};
    /* A cycle out of drag renders none and leaves the last render's stamp
     * to age: the report is of the cycle that has just run or none. */
    const double fade = contact_shown_;
    const uint32_t age = (uint32_t)GetCurSysTimeMs() - contact_shown_ms_;
    if (!(fade > 0.0) || age > kContactShownMs) {
        return;
    }
    /* The proxy p + d n here, in the publisher's thread, not in the cycle;
     * then back in the host's axes: contact_cmd took the host's (x, y, z)
     * as (y, -x, -z). */
    const double *n = contact_.normal;
    const double *t = wall_.lastToolPoint();
    const double d = wall_.lastDepth();
    const double p[3] = {t[0] + d * n[0], t[1] + d * n[1], t[2] + d * n[2]};
    const double normal[3] = {-n[1], n[0], -n[2]};
    const double proxy[3] = {-p[1], p[0], -p[2]};
    memcpy(out.normal, normal, sizeof normal);
    memcpy(out.proxy, proxy, sizeof proxy);
    out.active = true;
    out.fade = fade;
    out.depth = d;
    out.stiffness = wall_.lastStiffness();
}

double Interpolator::contactGain()
{
    const uint32_t now = (uint32_t)GetCurSysTimeMs();
    const uint32_t seq = contact_seq_;
    if (seq != contact_seen_seq_) {
        contact_seen_seq_ = seq;
        contact_ = contact_next_;
        contact_life_ms_ = contact_next_life_ms_;
        contact_renewed_ms_ = now;
        contact_on_ = true;
    }
    if (!contact_on_) {
        return 0.0;
    }
    const uint32_t age = now - contact_renewed_ms_;
    if (age <= contact_life_ms_ && contact_life_ms_ > 0) {
        return 1.0;
    }
    /* A withdrawn contact (lifetime 0) fades from the moment it is taken. */
    const uint32_t into = contact_life_ms_ > 0 ? age - contact_life_ms_ : age;
    if (into >= kForceFadeMs) {
        contact_on_ = false;
        return 0.0;
    }
    return 1.0 - (double)into / (double)kForceFadeMs;
}

const char *Interpolator::contact_cmd(const double point[3], const double normal[3], double stiffness,
                                      double damping, uint32_t lifetime_ms)
{
    const char *reason =
        ContactWall::check(point, normal, stiffness, damping, lifetime_ms, robot_ptr_->forceTimeoutMs());
    if (reason != nullptr) {
        elog_w("ARM", "contact refused: %s", reason);
        return reason;
    }
    /* The host's axes to the board's, as for a force: (y, -x, -z). */
    const double len = hypot(hypot(normal[0], normal[1]), normal[2]);
    contact_next_.point[0] = point[1];
    contact_next_.point[1] = -point[0];
    contact_next_.point[2] = -point[2];
    contact_next_.normal[0] = normal[1] / len;
    contact_next_.normal[1] = -normal[0] / len;
    contact_next_.normal[2] = -normal[2] / len;
    contact_next_.stiffness = stiffness;
    contact_next_.damping = damping;
    contact_next_life_ms_ = lifetime_ms;
    /* Last: the cycle takes the new count as this contact. */
    contact_seq_ = contact_seq_ + 1;
    return nullptr;
}

void Interpolator::ioMotion(bool enable, bool &busy)
{
    switch (io_state_) {
    case 1:
        if (enable) {
            busy = true;
            armIOEnable_ = false;
            io_state_ = 5;
        } else {
            busy = false;
        }
        break;
    case 5:
        switch (io_cmd_type_) {
        case eNone:
            busy = false;
            io_state_ = 1;
            break;
        case eServeOn:
            robot_ptr_->setEnableStatus(serve_on_flag_);
            io_state_ = 10;
            break;
        case eSetHome:
            robot_ptr_->setHome(kHomeTimeoutMs);
            io_state_ = 10;
            break;
        default:
            break;
        }
        break;
    case 10:
        copySix(cur_ref_joint_.pos, cur_act_joint_.pos);
        busy = false;
        io_cmd_type_ = eNone;
        io_state_ = 1;
        break;
    default:
        break;
    }
}

bool Interpolator::updateCurrentRobotStatus()
{
    armBusy_ = armDragBusy_ || identifyBusy_ || moveJBusy_ || armIOBusy_;

    if (robot_ptr_->getEnableStatus(enable_flag_) != 0) {
        elog_e("ARM", "Get enableStatus error!");
        return false;
    }
    if (robot_ptr_->getMotorsPosition(cur_act_joint_.pos) != 0) {
        elog_e("ARM", "Get cur_act_joint_.pos error!");
        return false;
    }
    for (size_t i = 0; i < 6; i++) {
        joint_display_[i] = toHost(i, cur_act_joint_.pos[i]);
    }
    if (robot_ptr_->getMotorsVelocity(cur_act_joint_.vel) != 0) {
        elog_e("ARM", "Get cur_act_joint_.vel error!");
        return false;
    }
    DoubleVector raw_tor;
    zeroSlots(raw_tor);
    if (robot_ptr_->getMotorsTorque(raw_tor) != 0) {
        elog_e("ARM", "Get cur_act_joint_.tor error!");
        return false;
    }
    cur_act_joint_.tor = lowPass_.lowPass(raw_tor);
    double fx = 0.0;
    double fy = 0.0;
    double fz = 0.0;
    filteredForce(fx, fy, fz);

    const bool debug = robot_ptr_->cycleDebugEnabled();
    if (debug) {
        elog_d("fbin", "feedback in: %f %f %f", force_feedback_[0], force_feedback_[1], force_feedback_[2]);
        elog_d("fbf", "feedback filter: %f %f %f", fx, fy, fz);
    }
    for (size_t i = 0; i < 6; i++) {
        pre_act_joint_.pos[i] = cur_act_joint_.pos[i];
        pre_act_joint_.vel[i] = cur_act_joint_.vel[i];
        pre_act_joint_.acc[i] = cur_act_joint_.acc[i];
        pre_act_joint_.tor[i] = cur_act_joint_.tor[i];
    }

    postureTorques(fx, fy, fz);
    TorqueModel::friction(cur_act_joint_.vel, joint_friction_);
    if (debug) {
        const DoubleVector &x = joint_feedback_x;
        const DoubleVector &y = joint_feedback_y;
        const DoubleVector &z = joint_feedback_z;
        elog_d("fb", "feedback x: %f %f %f %f %f %f", x[0], x[1], x[2], x[3], x[4], x[5]);
        elog_d("fb", "feedback y: %f %f %f %f %f %f", y[0], y[1], y[2], y[3], y[4], y[5]);
        elog_d("fb", "feedback z: %f %f %f %f %f %f", z[0], z[1], z[2], z[3], z[4], z[5]);
    }

    TorqueModel::compose(joint_gravity_, joint_friction_, joint_feedback_x, joint_feedback_y, joint_feedback_z,
                         robot_ptr_->forceFeedbackFlag(), forcePathScale(), drag_tor_);
    if (debug) {
        elog_d("tor", "drag tor: %f %f %f %f %f %f", drag_tor_[0], drag_tor_[1], drag_tor_[2], drag_tor_[3],
               drag_tor_[4], drag_tor_[5]);
    }
    guardDragTorque();
    TorqueModel::limit(drag_tor_);
    noteRenderedForce(fx, fy, fz);
    return true;
}

/* Gravity depends on the posture alone, the feedback torques on the posture
 * and the force: while these are the same to the bit (an arm held still,
 * a force that does not change), the results of the cycle that computed
 * them stand, and they are not computed again. Nothing else writes them. */
void Interpolator::postureTorques(double fx, double fy, double fz)
{
    const ArmTrig &trig = trig_.of(cur_act_joint_.pos);
    const bool same_posture = trig_.repeated();
    if (!same_posture) {
        TorqueModel::gravity(trig, joint_gravity_);
    }
    const int32_t type = robot_ptr_->forceType();
    const double force[3] = {fx, fy, fz};
    if (same_posture && type == model_force_type_ && memcmp(force, model_force_, sizeof(force)) == 0) {
        return;
    }
    memcpy(model_force_, force, sizeof(force));
    model_force_type_ = type;
    TorqueModel::forceTorques(trig, type, fx, fy, fz, joint_feedback_x, joint_feedback_y, joint_feedback_z);
}

void Interpolator::noteRenderedForce(double fx, double fy, double fz)
{
    /* Back in the frame the host's requests use (force_feedback_cmd takes
     * x, y, z as y, -x, -z). */
    const double k = robot_ptr_->forceFeedbackFlag() ? forcePathScale() : 0.0;
    const double f[3] = {-fy * k, fx * k, -fz * k};
    for (size_t i = 0; i < 3; i++) {
        rendered_force_[i] = isfinite(f[i]) ? f[i] : 0.0;
    }
}

double Interpolator::forcePathScale() const { return robot_ptr_->forceScale() * (double)watchdog_.gain(); }

void Interpolator::renderedForce(double out[3]) const
{
    for (size_t i = 0; i < 3; i++) {
        out[i] = rendered_force_[i];
    }
}

void Interpolator::currentJointMotion(double vel[6], double tor[6]) const
{
    for (size_t i = 0; i < 6; i++) {
        vel[i] = toHost(i, cur_act_joint_.vel[i]);
        tor[i] = toHost(i, cur_act_joint_.tor[i]);
    }
}

void Interpolator::guardDragTorque()
{
    bool clean = true;
    for (size_t i = 0; i < 6; i++) {
        if (isfinite(drag_tor_[i])) {
            continue;
        }
        const double model = joint_gravity_[i] + joint_friction_[i];
        drag_tor_[i] = isfinite(model) ? model : 0.0;
        if (clean && !torque_guarded_) {
            elog_w("ARM", "drag torque of joint %d not finite, gravity and friction only", (int)i + 1);
        }
        clean = false;
    }
    if (!clean) {
        /* Whatever poisoned the force path must not live on in the filters. */
        for (size_t i = 0; i < 3; i++) {
            if (!isfinite(force_feedback_[i])) {
                force_feedback_[i] = 0.0;
            }
        }
        lowPass_x_.reset();
        lowPass_y_.reset();
        lowPass_z_.reset();
    }
    torque_guarded_ = !clean;
}

void Interpolator::filteredForce(double &fx, double &fy, double &fz)
{
    const double gain = staleForceGain();
    if (gain <= 0.0) {
        fx = fy = fz = 0.0;
        return;
    }
    fx = lowPass_x_.lowPass(force_feedback_[0]) * gain;
    fy = lowPass_y_.lowPass(force_feedback_[1]) * gain;
    fz = lowPass_z_.lowPass(force_feedback_[2]) * gain;
}

/* A host that stops sending (it crashed, its link went down) must not leave
 * the operator pressed by its last force. */
double Interpolator::staleForceGain()
{
    const uint32_t now = (uint32_t)GetCurSysTimeMs();
    const uint32_t seq = force_seq_;
    if (seq != force_seen_seq_) {
        force_seen_seq_ = seq;
        force_renewed_ms_ = now;
        force_fade_ = kForceFresh;
    }
    if (force_fade_ == kForceFaded) {
        return 0.0;
    }
    const uint32_t age = now - force_renewed_ms_;
    const uint32_t timeout = robot_ptr_->forceTimeoutMs();
    if (age <= timeout) {
        return 1.0;
    }
    if (force_fade_ == kForceFresh) {
        const bool rendered = fabs(lowPass_x_.pos_out_) > kForceRestN || fabs(lowPass_y_.pos_out_) > kForceRestN ||
                              fabs(lowPass_z_.pos_out_) > kForceRestN || force_feedback_[0] != 0.0 ||
                              force_feedback_[1] != 0.0 || force_feedback_[2] != 0.0;
        if (rendered) {
            elog_w("ARM", "force not renewed for %lu ms, fading out", (unsigned long)age);
            force_fade_ = kForceFading;
        }
    }
    const uint32_t into = age - timeout;
    if (force_fade_ == kForceFresh || into >= kForceFadeMs) {
        /* Rest at zero, so the next force builds up from nothing rather
         * than from the stale one. */
        LowPassFilter *const filters[3] = {&lowPass_x_, &lowPass_y_, &lowPass_z_};
        for (LowPassFilter *f : filters) {
            f->reset();
            (void)f->lowPass(0.0);
        }
        force_fade_ = kForceFaded;
        return 0.0;
    }
    return 1.0 - (double)into / (double)kForceFadeMs;
}

void Interpolator::setDragMotion(bool enable)
{
    if (enable) {
        /* Drag only while the grip is held (false = pressed). */
        enable_drag_teaching_flag_ = !grasp_button_info_;
        armDragEnable_ = !grasp_button_info_;
    } else {
        enable_drag_teaching_flag_ = false;
    }
}

bool Interpolator::jointMotorModeSwitch(bool enable_cmd)
{
    const uint32_t faults = fault_cycles_;
    setDragMotion(enable_cmd);
    sleep_ms(kRequestSleepMs);
    return fault_cycles_ == faults && !motor_downline_;
}

bool Interpolator::master_arm_init()
{
    const uint32_t faults = fault_cycles_;
    setMotorMode(2);
    sleep_ms(kRequestSleepMs);
    enable_drag_teaching_flag_ = false;
    serve_on_flag_ = true;
    robot_ptr_->setEnableStatus(serve_on_flag_);
    sleep_ms(kRequestSleepMs);
    if (fault_cycles_ != faults || motor_downline_) {
        elog_w("ARM", "arm init: a motor was faulted or offline");
        return false;
    }
    return true;
}

/* The motor service zeroes one motor after the other, each until it
 * confirms or its timeout passes; the answer waits for that outcome, so a
 * zero that was not taken is not reported as done. */
int32_t Interpolator::setHome()
{
    const uint32_t faults = fault_cycles_;
    int32_t r = robot_ptr_->setHome(kHomeTimeoutMs);
    if (r != 0) {
        return r;
    }
    bool pending = true;
    for (int32_t waits = 0; waits < kHomeWaits; waits++) {
        r = robot_ptr_->getHomeResult(pending);
        if (!pending) {
            break;
        }
        sleep_ms(kHomePollMs);
    }
    if (pending || r != 0 || fault_cycles_ != faults) {
        elog_w("ARM", "set zero failed: a motor did not confirm it (status %d)", (int)(pending ? -1 : r));
        return pending || r == 0 ? -1 : r;
    }
    return 0;
}

int32_t Interpolator::setMotorMode(int mode)
{
    motors_mit_ = mode == 1;
    return robot_ptr_->setMotorsMode(mode);
}

void Interpolator::setArmMovJMotion(const DoubleVector &joint, double vel)
{
    for (size_t i = 0; i < 6; i++) {
        target_pos_[i] = joint[i];
    }
    movej_vset_ = vel;
    /* Raised last: the cycle may run between these stores. */
    moveJEnable_ = true;
}

bool Interpolator::followarm(DoubleVector &joint_pos)
{
    DoubleVector target;
    zeroSlots(target);
    for (size_t i = 0; i < 6; i++) {
        target[i] = toHost(i, joint_pos[i]);
    }
    if (motor_downline_) {
        elog_w("ARM", "joint move refused: a motor is faulted or offline");
        return false;
    }
    const uint32_t faults = fault_cycles_;
    const uint32_t runs = moveJ_runs_;
    setArmMovJMotion(target, kFollowSpeed);
    sleep_ms(kRequestSleepMs);
    /* A request the cycle has not taken yet waits too (the cycle stands
     * still while a motor is faulted), but only until a fault shows. */
    for (int32_t waits = 0; (moveJBusy_ || moveJEnable_) && waits < kFollowWaits; waits++) {
        if (!moveJBusy_ && fault_cycles_ != faults) {
            break;
        }
        sleep_ms(kRequestSleepMs);
    }
    if (moveJEnable_) {
        /* Withdrawn, so it cannot start later when nobody waits for it. */
        moveJEnable_ = false;
        elog_w("ARM", "joint move not started: a motor is faulted or offline");
        return false;
    }
    if (moveJ_runs_ != runs && moveJ_failed_) {
        return false; /* the machine has said why */
    }
    if (fault_cycles_ != faults) {
        elog_w("ARM", "joint move failed: a motor was faulted or offline");
        return false;
    }
    for (size_t i = 0; i < 6; i++) {
        if (fabs(joint_pos[i] - joint_display_[i]) > kFollowTolerance) {
            return false;
        }
    }
    return true;
}

bool Interpolator::force_feedback_cmd(DoubleVector &force_data)
{
    /* A NaN would stay in the 0.5 Hz filter for good and an absurd value
     * pins the joints at the torque limit: such a request changes nothing. */
    if (!isfinite(force_data[0]) || !isfinite(force_data[1]) || !isfinite(force_data[2])) {
        elog_w("ARM", "force refused: not a finite number");
        return false;
    }
    const double norm = hypot(hypot(force_data[0], force_data[1]), force_data[2]);
    if (!(norm <= kForceLimit)) {
        elog_w("ARM", "force refused: %g N above %g N", norm, kForceLimit);
        return false;
    }
    double f[3] = {force_data[1], -force_data[0], -force_data[2]};
    for (double &v : f) {
        if (v > -kForceDeadBand && v < kForceDeadBand) {
            v = 0.0;
        }
        if (!enable_drag_teaching_flag_) {
            v = 0.0;
        }
    }
    for (size_t i = 0; i < 3; i++) {
        force_feedback_[i] = f[i];
    }
    /* Last: the cycle takes the new count as the renewal of this force. */
    force_seq_ = force_seq_ + 1;
    return true;
}

void Interpolator::force_open(bool enable) { robot_ptr_->setForceFeedbackFlag(enable); }

bool Interpolator::get_force_feedback_flag() { return robot_ptr_->forceFeedbackFlag(); }

bool Interpolator::requestIdentify()
{
    const bool running = armBusy_ || identifyBusy_ || moveJBusy_ || armDragBusy_ || armIOBusy_;
    const bool pending = identifyEnable_ || moveJEnable_ || armDragEnable_ || armIOEnable_;
    if (motor_downline_ || !enable_flag_ || enable_drag_teaching_flag_ || running || pending) {
        return false;
    }
    identifyEnable_ = true;
    return true;
}

int32_t Interpolator::getCurrentJointState(DoubleVector &joint_pos)
{
    for (size_t i = 0; i < 6; i++) {
        joint_pos[i] = joint_display_[i];
    }
    return 0;
}

int32_t Interpolator::getCurrentPose6DState(DoubleVector &tcp_posture)
{
    for (size_t i = 0; i < 6; i++) {
        tcp_posture[i] = 0.0;
    }
    return 0;
}

int32_t Interpolator::getRobotJointModeState(bool &enable)
{
    enable = enable_drag_teaching_flag_;
    return 0;
}
