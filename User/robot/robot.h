/*
 * The arm as a set of axes: whole-arm operations on joint vectors, applied
 * axis by axis through each axis's motor driver and stopping at the first
 * axis that reports an error (earlier axes keep their new value). Element i
 * of a vector belongs to axis i; sizes are neither checked nor changed.
 * Setters only store targets; the motor service sends the frames.
 *
 * It owns the robot parameters, which create the motor drivers. Created
 * once by the arm service and never destroyed.
 */
#ifndef ROBOT_H
#define ROBOT_H

#include <stdint.h>

#include "joint_vector.h"
#include "robot_interface.h"
#include "robot_para.h"

class Robot final : public RobotInterface {
public:
    RobotPara *robot_para_ptr_;
    bool is_init;
    bool robot_debug; /* per-cycle diagnostic lines (set by the arm service) */

    /* Loads the parameters (flash record or defaults) and creates the six
     * motor drivers. */
    Robot();
    /* Takes parameters that are already loaded, their drivers created
     * (a bench or test set-up); owned from here on. */
    explicit Robot(RobotPara *para);

    int32_t setMotorsPosition(DoubleVector &joint_positions) override;
    int32_t getMotorsPosition(DoubleVector &joint_positions) override;
    int32_t getMotorsVelocity(DoubleVector &motor_velocitys) override;
    int32_t setMotorsTorque(DoubleVector &joint_tors) override;
    /* Every joint of the mask, whatever the others do. */
    int32_t setMotorsImpedance(const JointImpedance &cmd) override;
    uint8_t reportingJoints() const override;
    int startMode(int fallback) override;
    void holdGains(int i, double &kp, double &kd) const override;
    void jointLimits(int i, double &a, double &b) const override;
    double dragDamping(int i) const override;
    double dragSpeedLimit() const override { return robot_para_ptr_->drag_vmax; }
    int32_t getMotorsTorque(DoubleVector &joint_tors) override;
    int32_t setMotorsMode(int motor_mode) override;
    /* On failure `enable` is cleared. */
    int32_t setEnableStatus(bool &enable) override;
    /* One flag through every axis: on success it holds the last axis's
     * state; a faulted or offline motor fails the call and clears it. */
    int32_t getEnableStatus(bool &enable) override;
    /* Zero request on every axis, 1 ms apart; -1 at the first failure. */
    int32_t setHome(uint32_t timeout) override;
    int32_t getHomeResult(bool &pending) override;

    /* Up to three init attempts per axis, every axis always tried; the OR of
     * every attempt's status, so a retried axis still shows. */
    int32_t initMotor();
    /* initMotor, remembering and logging the outcome; 0 or -1. */
    int32_t robotInit();
    bool isInit() const { return is_init; }

    bool cycleDebugEnabled() const override { return robot_debug; }
    bool forceFeedbackFlag() const override { return robot_para_ptr_->force_feedback_flag; }
    void setForceFeedbackFlag(bool enable) override { robot_para_ptr_->force_feedback_flag = enable; }
    double forceScale() const override { return robot_para_ptr_->robot_scale; }
    int32_t forceType() const override { return robot_para_ptr_->force_type; }
    uint32_t forceTimeoutMs() const override { return robot_para_ptr_->force_timeout_ms; }

    /* Declared for the axis set but without behaviour in this system. */
    int32_t setMotorsVelocity(DoubleVector &motor_velocitys);
    int32_t getMotorsMode(IntVector &motor_modes);
    int32_t EmergenceStop();

    /* The motor of axis i, null outside the axis set (read-only views such
     * as the health report). */
    CtrlMotorInterface *motorAt(int32_t i) const { return i >= 0 && i < axisCount() ? axis(i) : nullptr; }

private:
    int32_t axisCount() const;
    /* op(motor, i) on every axis in turn; the first failure is logged with
     * failure_line (axis number from 1, then the status) and returned. */
    template <typename Op> int32_t eachAxis(const char *failure_line, Op op);
    CtrlMotorInterface *axis(int32_t i) const { return robot_para_ptr_->axis_paras[i].ctr_motor_ptr; }
};

#endif
