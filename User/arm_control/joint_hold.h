/*
 * The arm's one hold: every joint springs to a position in its motor's own
 * MIT law (target, kp, kd and gravity fed forward as torque). The motor runs
 * that law at its own rate, so the hold needs no torque from the 5 ms cycle
 * to stay in force and it lasts while the bus is silent (a fault, a reset).
 * Letting go of the grip, a motor fault, a board reset and a joint caught at
 * its soft limit all hold through this class; a trajectory run while the
 * motors are in MIT mode tracks its points with the same gains.
 */
#ifndef JOINT_HOLD_H
#define JOINT_HOLD_H

#include <stdint.h>

#include "joint_vector.h"

/* One MIT command per joint, motors' sign convention: the motor applies
 * tau = kp (pos - q) + kd (vel - q') + torque. Joints outside mask are not
 * sent.
 * Single precision, as the frame's fields are (its 16- and 12-bit codes are
 * far coarser than a float's 24-bit mantissa). */
struct JointImpedance {
    float pos[6];
    float vel[6]; /* rad/s: the speed kd damps towards (0 but in a contact) */
    float kp[6]; /* N·m/rad */
    float kd[6]; /* N·m·s/rad */
    float torque[6];
    uint8_t mask; /* bit i: joint i takes this command */
};

class JointHold {
public:
    static constexpr uint8_t kAllJoints = 0x3F;
    /* The gains' fields: 0 to 500 and 0 to 5 on every motor of this arm. */
    static constexpr double kMaxKp = 500.0;
    static constexpr double kMaxKd = 5.0;

    JointHold();
    /* Gains of joint i, limited to the fields (a NaN counts as 0). */
    void setGains(int i, double kp, double kd);
    float kp(int i) const { return kp_[i]; }
    float kd(int i) const { return kd_[i]; }
    /* Holds the joints of mask at pos with gravity fed forward; the other
     * joints' entries are left as they were and not sent. */
    const JointImpedance &capture(const DoubleVector &pos, const DoubleVector &gravity, uint8_t mask = kAllJoints);
    /* The hold of joint i, at pos with feed-forward torque, into out. */
    void holdJoint(int i, float pos, float torque, JointImpedance &out) const;
    /* The last command captured. */
    const JointImpedance &command() const { return cmd_; }

private:
    float kp_[6];
    float kd_[6];
    JointImpedance cmd_;
};

#endif
