// The arm's six joints as a mechanism: inertia, viscous and Coulomb
// friction (static friction above kinetic), gravity from the arm's
// potential energy, and hard end stops.
//
// State is kept per shaft, in each motor's own direction. The arm's
// geometry (its gravity) is written in the arm's joint coordinates q, which
// run against the shafts on every joint of this arm (q = direction * shaft
// angle, direction -1), as the motor mounting gives.
//
// Simplifications, chosen to keep it cheap: the inertia of each joint is a
// constant (no coupling, no velocity products); gravity is exact for the
// potential below.
#pragma once

#include <cmath>
#include <cstring>
#include <string>

#include "servo_motor.h"

namespace world {

constexpr int kJoints = 6;

struct ArmParams {
    double inertia[kJoints] = {0.05, 0.08, 0.03, 0.005, 0.004, 0.002}; // kg·m², rotors included
    double viscous[kJoints] = {0.02, 0.03, 0.02, 0.005, 0.005, 0.002}; // N·m·s/rad
    double coulomb[kJoints] = {0.03, 0.10, 0.25, 0.05, 0.05, 0.02};    // N·m, kinetic
    double static_ratio = 1.5;                                         // static / kinetic
    double direction[kJoints] = {-1, -1, -1, -1, -1, -1};
    double stop = 3.0; // rad, both sides
    // Moments m·g·r (N·m) of the potential
    //   V = m2 cos q2 + m3 cos(q2-q3) + w_axis cos(q2-q3) cos q5
    //       - w_off sin(q2-q3) sin q4 + w_tilt sin(q2-q3) cos q4 sin q5
    // (joint 4's zero is half a turn from the forearm's plane).
    double m2 = 4.9907; // upper arm and everything it carries, about joint 2
    double m3 = 2.499;  // forearm about joint 3
    double w_axis = 0.173;
    double w_off = 0.355;
    double w_tilt = 0.175;
    double stuck_speed = 1e-9; // rad/s: slower than this counts as at rest

    // Scales every gravity moment by (1 + fraction): the world's arm then
    // differs from the model the controller compensates with.
    void apply_model_error(double fraction);
    // Scales every joint's friction, viscous and Coulomb, by factor: the
    // world's arm then has more or less friction than its nominal one.
    void scale_friction(double factor);
};

class ArmDynamics {
public:
    explicit ArmDynamics(const ArmParams &p = ArmParams()) : p_(p) {}

    const ArmParams &params() const { return p_; }
    ArmParams &params()
    {
        gravity_valid_ = false; // the caller may change the arm
        rest_.valid = false;
        rest_here_ = false;
        return p_;
    }

    double pos(int j) const { return pos_[j]; }
    double vel(int j) const { return vel_[j]; }
    void set(int j, double pos, double vel);

    // Torque gravity puts on each shaft (motor direction) at shaft angles th.
    void gravity(const double th[kJoints], double out[kJoints]) const;

    // Advances dt seconds under the motors' and the hand's laws. The torques
    // each actually applied over the step (after their limits) are written
    // to motor_tau and hand_tau. laws_as_before: the caller knows the laws
    // are, to the bit, those of the step before (the arm then need not
    // compare them).
    void step(double dt, const TorqueLaw motor[kJoints], const TorqueLaw hand[kJoints], double motor_tau[kJoints],
              double hand_tau[kJoints], bool laws_as_before = false)
    {
        // Inline: holding, or a drag nobody pushes, is nearly all such steps.
        if (laws_as_before && rest_here_ && dt > 0 && dt < HUGE_VAL) {
            std::memcpy(motor_tau, rest_.motor_tau, sizeof rest_.motor_tau);
            std::memcpy(hand_tau, rest_.hand_tau, sizeof rest_.hand_tau);
            return;
        }
        step_from(dt, motor, hand, motor_tau, hand_tau);
    }

    // Whether the last step left the arm as it found it, to the bit, at
    // rest (false when unknown).
    bool resting() const { return rest_here_; }

    // How often a joint has run into an end stop (arrived there moving).
    long stop_hits() const { return stop_hits_; }

    std::string save() const;
    bool restore(const std::string &line);

private:
    ArmParams p_;
    long stop_hits_ = 0;
    double pos_[kJoints] = {};
    double vel_[kJoints] = {};
    // Gravity at the angles gravity_at_, reused while the arm stands still.
    bool gravity_valid_ = false;
    double gravity_at_[kJoints] = {};
    double gravity_[kJoints] = {};

    // The last step, when it left every joint where it was, held by static
    // friction from rest: what such a step computes does not depend on dt,
    // so a step from the same state under the same laws ends the same way.
    struct RestStep {
        bool valid = false;
        double pos[kJoints], vel[kJoints];       // the state it started from
        TorqueLaw motor[kJoints], hand[kJoints]; // the laws it ran under
        double pos_after[kJoints];
        double motor_tau[kJoints], hand_tau[kJoints];
        bool fixed = false; // it ended in the state it started from, to the bit
    };
    bool repeat_rest(const TorqueLaw motor[kJoints], const TorqueLaw hand[kJoints], double motor_tau[kJoints],
                     double hand_tau[kJoints]);
    RestStep rest_;
    // The arm is in the state rest_ started from and ended in (rest_ valid
    // and fixed), and the last step ran under rest_'s laws: a step under the
    // same laws repeats rest_ with nothing compared. set() and every step
    // that solves clear it.
    bool rest_here_ = false;
    // A step whose laws may have changed, or from another state.
    void step_from(double dt, const TorqueLaw motor[kJoints], const TorqueLaw hand[kJoints], double motor_tau[kJoints],
                   double hand_tau[kJoints]);
};

} // namespace world
