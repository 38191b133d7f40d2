#include "interpolator.h"

#include <math.h>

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
    setMotorMode(2);
    elog_i("ARM", "creat objective interpolator");
}

void Interpolator::interpolatorCallback()
{
    if (!updateCurrentRobotStatus()) {
        elog_e("ARM", "Peroid update status error, motor is downline!!!!");
        motor_downline_ = true;
        return;
    }
    if (motor_downline_) {
        motor_downline_ = false;
        copySix(cur_ref_joint_.pos, cur_act_joint_.pos);
    }
    armMotion();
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
            parametersIdentify_.identifyInit();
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
        cur_ref_joint_.pos = parametersIdentify_.identifyMachine(cur_act_joint_.pos);
        robot_ptr_->setMotorsPosition(cur_ref_joint_.pos);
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
            parametersIdentify_.identifyInit();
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
        cur_ref_joint_.pos = parametersIdentify_.identifyMoveJ(cur_act_joint_.pos, target_pos_, movej_vset_);
        robot_ptr_->setMotorsPosition(cur_ref_joint_.pos);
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
        /* Hold where the arm is while the motors change mode. */
        robot_ptr_->setMotorsPosition(cur_act_joint_.pos);
        drag_cnt_ = 0;
        drag_state_ = 15;
        break;
    case 15:
        robot_ptr_->setMotorsMode(1);
        drag_cnt_++;
        if (drag_cnt_ > kEnterTorqueCycles) {
            drag_cnt_ = 0;
            drag_state_ = 20;
        }
        break;
    case 20:
        robot_ptr_->setMotorsTorque(drag_tor_);
        copySix(cur_ref_joint_.pos, cur_act_joint_.pos);
        if (!enable_drag_teaching_flag_) {
            drag_cnt_ = 0;
            drag_state_ = 25;
        }
        break;
    case 25:
        robot_ptr_->setMotorsMode(2);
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
    const double fx = lowPass_x_.lowPass(force_feedback_[0]);
    const double fy = lowPass_y_.lowPass(force_feedback_[1]);
    const double fz = lowPass_z_.lowPass(force_feedback_[2]);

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

    const ArmTrig trig(cur_act_joint_.pos);
    TorqueModel::gravity(trig, joint_gravity_);
    TorqueModel::friction(cur_act_joint_.vel, joint_friction_);

    double force_x = fx;
    double force_y = fy;
    double force_z = fz;
    if (robot_ptr_->forceType() != 0) {
        TorqueModel::forceFrame(trig, fx, fy, fz, force_x, force_y, force_z);
    }
    TorqueModel::feedbackTorques(trig, force_x, force_y, force_z, joint_feedback_x, joint_feedback_y,
                                 joint_feedback_z);
    if (debug) {
        const DoubleVector &x = joint_feedback_x;
        const DoubleVector &y = joint_feedback_y;
        const DoubleVector &z = joint_feedback_z;
        elog_d("fb", "feedback x: %f %f %f %f %f %f", x[0], x[1], x[2], x[3], x[4], x[5]);
        elog_d("fb", "feedback y: %f %f %f %f %f %f", y[0], y[1], y[2], y[3], y[4], y[5]);
        elog_d("fb", "feedback z: %f %f %f %f %f %f", z[0], z[1], z[2], z[3], z[4], z[5]);
    }

    TorqueModel::compose(joint_gravity_, joint_friction_, joint_feedback_x, joint_feedback_y, joint_feedback_z,
                         robot_ptr_->forceFeedbackFlag(), robot_ptr_->forceScale(), drag_tor_);
    if (debug) {
        elog_d("tor", "drag tor: %f %f %f %f %f %f", drag_tor_[0], drag_tor_[1], drag_tor_[2], drag_tor_[3],
               drag_tor_[4], drag_tor_[5]);
    }
    guardDragTorque();
    TorqueModel::limit(drag_tor_);
    return true;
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
    setDragMotion(enable_cmd);
    sleep_ms(kRequestSleepMs);
    return true;
}

bool Interpolator::master_arm_init()
{
    setMotorMode(2);
    sleep_ms(kRequestSleepMs);
    enable_drag_teaching_flag_ = false;
    serve_on_flag_ = true;
    robot_ptr_->setEnableStatus(serve_on_flag_);
    sleep_ms(kRequestSleepMs);
    return true;
}

int32_t Interpolator::setHome() { return robot_ptr_->setHome(kHomeTimeoutMs); }

int32_t Interpolator::setMotorMode(int mode) { return robot_ptr_->setMotorsMode(mode); }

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
    setArmMovJMotion(target, kFollowSpeed);
    sleep_ms(kRequestSleepMs);
    for (int32_t waits = 0; moveJBusy_ && waits < kFollowWaits; waits++) {
        sleep_ms(kRequestSleepMs);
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
