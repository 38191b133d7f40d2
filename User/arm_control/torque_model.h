/*
 * Joint torque model of this arm in closed form: gravity, the friction
 * compensation of a moving joint, the force frame, the force mapped onto the
 * joints, and the composed drag torque with its limit. Positions are in the
 * motors' own sign convention; SI units throughout. Nothing here allocates.
 */
#ifndef TORQUE_MODEL_H
#define TORQUE_MODEL_H

#include <stdint.h>

#include "joint_vector.h"

/* The sines and cosines every term of the model uses, for one posture. */
struct ArmTrig {
    double S1, C1, S2, C2;
    double S23, C23; /* of q2 - q3 */
    double S4, C4;   /* of q4 + 3.14 (the arm's fixed wrist offset, not pi) */
    double S5, C5, S6, C6;
    double H;        /* sin(q3 - q2) */

    explicit ArmTrig(const DoubleVector &q);
    ArmTrig() = default; /* unset, for a holder that fills it later */
};

/* The trigonometry of the posture last asked for. A posture that comes
 * again to the bit (an arm held still reports the same angle codes) gets
 * the values it had, which are what sin and cos would give again. */
class ArmTrigCache {
public:
    const ArmTrig &of(const DoubleVector &q);
    /* The last call of `of` found the posture it had before. */
    bool repeated() const { return repeated_; }

private:
    bool valid_ = false;
    bool repeated_ = false;
    double q_[6] = {};
    ArmTrig trig_{};
};

class TorqueModel {
public:
    static constexpr double kDragTorqueLimit = 20.0;  /* N·m, either sign */
    static constexpr double kFriction2 = 0.1;         /* N·m on joint 2 */
    static constexpr double kFriction3 = 0.25;        /* N·m on joint 3 */
    /* The compensation: kFrictionShare of the joint's friction, rising with
     * speed up to kFrictionRamp and fading out between kFrictionFadeFrom and
     * kFrictionFadeTo (rad/s), so it helps a slow hand and never outlives
     * the motion: a joint let go runs into its whole friction. */
    static constexpr double kFrictionShare = 0.6;
    static constexpr double kFrictionRamp = 0.05;
    static constexpr double kFrictionFadeFrom = 0.3;
    static constexpr double kFrictionFadeTo = 0.8;

    /* Gravity compensation of joints 1 to 6 (joints 1 and 6 get none). */
    static void gravity(const ArmTrig &t, DoubleVector &g);
    /* Friction compensation of joints 2 and 3 from the measured
     * velocities; none at rest, none fast. */
    static void friction(const DoubleVector &vel, DoubleVector &fr);
    /* Link lengths (m): upper arm, forearm, and the wrist's two offsets. */
    static constexpr double kA2 = 0.2;
    static constexpr double kD4 = 0.202;
    static constexpr double kD5 = 0.046;

    /* Rotates a force given along the tool frame's axes into the base frame
     * (both in the board's axes). */
    static void forceFrame(const ArmTrig &t, double fx, double fy, double fz, double &rx, double &ry, double &rz);
    /* Joint torques of a force at the tool point, base frame, one row per
     * component: jx = (dp_x/dq) * force_x, and so on (J transposed). */
    static void feedbackTorques(const ArmTrig &t, double force_x, double force_y, double force_z, DoubleVector &jx,
                                DoubleVector &jy, DoubleVector &jz);
    /* The force path of one cycle: the force as given (force_type 0) or
     * rotated from the tool frame first (any other), then onto the joints. */
    static void forceTorques(const ArmTrig &t, int32_t force_type, double fx, double fy, double fz, DoubleVector &jx,
                             DoubleVector &jy, DoubleVector &jz);
    /* gravity + friction, plus scale * (jx + jy + jz) when force feedback is
     * on; not yet limited. */
    static void compose(const DoubleVector &g, const DoubleVector &fr, const DoubleVector &jx, const DoubleVector &jy,
                        const DoubleVector &jz, bool force_feedback, double scale, DoubleVector &tor);
    /* Clamps elements 0 to 5 to the drag torque limit. */
    static void limit(DoubleVector &tor);
};

#endif
