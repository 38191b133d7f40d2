// The operator's hand on the grip as a human arm: a point mass of its own
// (the hand and the part of the arm that moves with it) held by the arm's
// muscles, a spring and a damper to a rest point fixed where the hand took
// the grip, and coupled to the tool point by the grip, a spring far
// stiffer than any wall the arm may render (with a damper: flesh). The
// operator pushes with a force in the base frame that changes over time.
//
// Why a point of its own: the world's joints have uncoupled inertias, and a
// hand of 1 to 3 kg at the tool would add more than their own inertia, as a
// term that couples them. Held through the grip spring, the hand's mass
// stays the hand's, and the arm feels it only through the grip's force.
//
// The grip's force reaches each shaft through the tool point's Jacobian.
// Each shaft's own share of the spring (k = K |J_j|^2) goes into its law,
// which the arm solves implicitly; the other shafts' share over the step is
// taken from their speeds at its start. The hand is integrated first, with
// the tool where the step starts. Kernel context only.
#pragma once

#include <string>

#include "arm_kinematics.h"
#include "host_kernel.h"

namespace world {

struct OperatorArmParams {
    double mass = 2.0;       // kg: published 1 to 3
    double stiffness = 600;  // N/m: 200 to 1000
    double damping = 17.5;   // N·s/m: 5 to 30
};
// The ranges the options take (the published ones).
constexpr double kOperatorMass[2] = {1.0, 3.0};
constexpr double kOperatorStiffness[2] = {200.0, 1000.0};
constexpr double kOperatorDamping[2] = {5.0, 30.0};
// The grip: 50 kN/m (ten times the stiffest wall asked of the arm) with
// 100 N·s/m, so the hand-and-tool mode is damped and the tool's stretch
// of the grip at a 10 N push is 0.2 mm.
constexpr double kGripStiffness = 50000.0;
constexpr double kGripDamping = 100.0;

class OperatorArm {
public:
    void set_params(const OperatorArmParams &p) { p_ = p; }
    const OperatorArmParams &params() const { return p_; }

    // The hand takes the grip with the tool at tp, moving at v: its rest
    // point and its own position are the tool point's, its speed the tool's.
    void take(const ToolPoint &tp, const double v[3]);
    // Lets go: no more force on the tool, and the push ends.
    void let_go();
    bool holding() const { return holding_; }

    // The push goes from what it is at t0 to f (N, base frame) in a
    // straight ramp over seconds (0: at once).
    void push(const double f[3], hostk::TimeNs t0, double seconds);
    void push_at(hostk::TimeNs t, double f[3]) const;
    // The operator's arm carries its rest point by d (m, base frame) in a
    // straight line at a constant speed over seconds from t0 (above 0),
    // as a hand sliding the tool along a wall does; it stays there.
    void carry(const double d[3], hostk::TimeNs t0, double seconds);
    // The rest point at t and its speed there.
    void rest_at(hostk::TimeNs t, double r[3], double v[3]) const;

    // Advances the hand over dt to t_end with the arm at shafts th, speeds
    // w (the step's start), and puts the grip's law on each shaft in out.
    void step(double dt, hostk::TimeNs t_end, const double th[kJoints], const double w[kJoints],
              TorqueLaw out[kJoints]);

    // The force the grip puts on the tool with the arm at (th, w) (zero
    // while not holding), N in the base frame.
    void grip_force(const double th[kJoints], const double w[kJoints], double f[3]) const;
    const double *hand_point() const { return x_; }
    // Where the rest point was when the hand took the tool or began its
    // last carry (rest_at gives it at any time).
    const double *rest_point() const { return rest_; }

    // One line of text, kept across a system reset.
    std::string save() const;
    void restore(const std::string &line);

private:
    OperatorArmParams p_;
    bool holding_ = false;
    double rest_[3] = {}, x_[3] = {}, v_[3] = {};
    // The push: from f0 at t0 to f1 at t1.
    double f0_[3] = {}, f1_[3] = {};
    hostk::TimeNs t0_ = 0, t1_ = 0;
    // The carry: the rest point from rest_ at c0 by carry_ at c1.
    double carry_[3] = {};
    hostk::TimeNs c0_ = 0, c1_ = 0;
};

} // namespace world
