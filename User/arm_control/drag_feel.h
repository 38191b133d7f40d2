/*
 * What the operator feels in drag besides gravity: the motors' own damping,
 * a virtual static friction, a speed limit and soft limits, turned with the
 * cycle's model torque into the joints' MIT commands. Motors' sign
 * convention; SI units. Nothing here allocates.
 *
 * - Damping: kd of every joint's MIT frame, run by the motor itself.
 * - Virtual static friction: a spring (the kp field) towards a rest point
 *   that follows the joint, never more than B / k behind it, so it pulls
 *   back with at most the breakaway torque B; it fades out with speed, so a
 *   moving joint does not feel it and a slowing one is caught.
 * - Speed limit: from 60 % of it, the damping rises to the field's top, and
 *   the host's torque that drives the joint faster is taken out.
 * - Soft limits: inside kLimitZone of a range edge a spring pushes back and
 *   the host's torque into the edge is taken out, both growing to the edge,
 *   where the limit's torque keeps its share of the clamp; past the edge the
 *   joint is caught by the hold, at the edge.
 */
#ifndef DRAG_FEEL_H
#define DRAG_FEEL_H

#include <stdint.h>

#include "joint_hold.h"
#include "joint_vector.h"

class DragFeel {
public:
    /* The arm's own working range, either side of zero: inside the
     * simulated arm's end stops at 3.0 rad with 0.3 rad to spare. */
    static constexpr double kBuiltInRange = 2.7;
    static constexpr double kLimitZone = 0.25;    /* rad inside each edge */
    static constexpr double kStaticSpan = 0.004;  /* rad: B is reached there */
    static constexpr double kStaticFade = 0.1;    /* rad/s: no static friction above */
    static constexpr double kBrakeFrom = 0.6;     /* of the speed limit */

    DragFeel();

    /* Joint i's range: the parameters' limits (host convention, either
     * order) inside the built-in range. */
    void setLimits(int i, double a, double b);
    double low(int i) const { return (double)lo_[i]; }
    double high(int i) const { return (double)hi_[i]; }
    /* A joint position (host convention) inside the built-in range. */
    static bool withinBuiltIn(double host_pos) { return host_pos >= -kBuiltInRange && host_pos <= kBuiltInRange; }
    void setDamping(int i, double kd);
    void setSpeedLimit(double v);
    /* Breakaway torque and the torque a soft limit pushes back with at its
     * edge, of joint i. */
    static double breakaway(int i) { return i < 3 ? 0.08 : 0.02; }
    static double limitTorque(int i) { return i < 3 ? 4.0 : 1.0; }

    /* Drag starts: every rest point where the joint is. */
    void restart(const DoubleVector &q);
    /* This cycle's drag command: model is the composed torque (gravity,
     * friction, the host's part), already limited; gravity and friction are
     * its first two parts. */
    void command(const DoubleVector &q, const DoubleVector &w, const DoubleVector &gravity,
                 const DoubleVector &friction, const DoubleVector &model, const JointHold &hold, JointImpedance &out);
    /* The host's share of the last command's torques, joint 1 first: what
     * was left of it after the edges, the speed limit and the clamp. */
    const float *hostTorques() const { return host_; }

private:
    /* Single precision throughout (the frame's fields are coarser); the
     * divisions are done once, when a setting changes. */
    float lo_[6], hi_[6];
    float damping_[6];
    float vmax_;
    float brake_from_;     /* kBrakeFrom * vmax_ */
    float per_brake_;      /* 1 / (vmax_ - brake_from_) */
    float per_hold_speed_; /* 1 / vmax_ */
    float rest_[6];
    float host_[6];
};

#endif
