/*
 * What the control cycle needs of the arm's axis set: whole-arm operations on
 * joint vectors (element i is axis i, motors' sign convention) and the few
 * settings it reads afresh every cycle. The Robot implements it on its motor
 * drivers; tests implement it on a model. Every operation returns 0 on
 * success, otherwise the status of the first failing axis.
 */
#ifndef ROBOT_INTERFACE_H
#define ROBOT_INTERFACE_H

#include <stdint.h>

#include "joint_hold.h"
#include "joint_vector.h"

class RobotInterface {
public:
    virtual int32_t setMotorsPosition(DoubleVector &joint_positions) = 0;
    virtual int32_t getMotorsPosition(DoubleVector &joint_positions) = 0;
    virtual int32_t getMotorsVelocity(DoubleVector &motor_velocitys) = 0;
    virtual int32_t setMotorsTorque(DoubleVector &joint_tors) = 0;
    /* The MIT command of every joint in cmd.mask (the motors must be in
     * MIT mode to take it). */
    virtual int32_t setMotorsImpedance(const JointImpedance &cmd) = 0;
    virtual int32_t getMotorsTorque(DoubleVector &joint_tors) = 0;
    /* 1 torque (MIT) mode, 2 position-velocity. */
    virtual int32_t setMotorsMode(int motor_mode) = 0;
    virtual int32_t setEnableStatus(bool &enable) = 0;
    virtual int32_t getEnableStatus(bool &enable) = 0;
    virtual int32_t setHome(uint32_t timeout) = 0;
    /* Outcome of the zero requests: pending while any axis is being zeroed,
     * then the first failing axis's status (0 when every one confirmed). */
    virtual int32_t getHomeResult(bool &pending)
    {
        pending = false;
        return 0;
    }

    /* The mode the arm starts in: that of the motors found enabled at start
     * (a reset of the board while they kept power and held the arm), which
     * are left as they are, the others put in it too; the fallback mode on
     * every motor when none was found enabled. */
    virtual int startMode(int fallback)
    {
        setMotorsMode(fallback);
        return fallback;
    }
    /* Joints whose motor answers with valid feedback and no fault, bit i
     * for joint i: each asked on its own, so one failing motor does not
     * hide the others. */
    virtual uint8_t reportingJoints() const { return JointHold::kAllJoints; }
    /* Position gains of joint i (the hold's stiffness and damping). */
    virtual void holdGains(int i, double &kp, double &kd) const
    {
        (void)i;
        kp = kHoldKpDefault;
        kd = kHoldKdDefault;
    }
    /* Damping the operator feels in drag on joint i, N·m·s/rad, and the
     * drag speed limit, rad/s. */
    virtual double dragDamping(int i) const { return i < 3 ? kDragDampingArm : kDragDampingWrist; }
    virtual double dragSpeedLimit() const { return kDragSpeedLimit; }
    /* Joint i's limits from the parameters, host convention, either order
     * (the defaults are stored with max below min). */
    virtual void jointLimits(int i, double &a, double &b) const
    {
        (void)i;
        a = -6.28;
        b = 6.28;
    }

    static constexpr double kHoldKpDefault = 500.0;
    static constexpr double kHoldKdDefault = 3.0;
    static constexpr double kDragDampingArm = 0.4;
    static constexpr double kDragDampingWrist = 0.05;
    static constexpr double kDragSpeedLimit = 1.5;

    /* Extra per-cycle diagnostic lines wanted. */
    virtual bool cycleDebugEnabled() const = 0;
    /* Force-feedback parameters: switch, scale, and whether the force is
     * rotated into the arm's frame (non-zero) or used as given (0). */
    virtual bool forceFeedbackFlag() const = 0;
    virtual void setForceFeedbackFlag(bool enable) = 0;
    virtual double forceScale() const = 0;
    virtual int32_t forceType() const = 0;
    /* How long a rendered force lasts without being renewed by the host
     * before it fades out, ms. */
    virtual uint32_t forceTimeoutMs() const { return kForceTimeoutDefaultMs; }

    static constexpr uint32_t kForceTimeoutDefaultMs = 200;

protected:
    /* Long-lived objects, never destroyed through this interface. */
    ~RobotInterface() = default;
};

#endif
