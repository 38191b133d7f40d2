// The operator's hand on the arm's joints. A push is a steady torque on a
// joint until it is let go; a move takes hold of a joint, leads it along a
// smooth path from where it was to a target, holds it there a moment and
// lets go; a flick takes hold of a joint, swings it at a speed and lets go
// while it still runs at that speed. The hand is stiff but not rigid, and its torque is limited, so
// a motor or an end stop can win against it.
//
// Positions are shaft angles (the world's frame, not a motor's). Kernel
// context only, like the world around it.
#pragma once

#include <string>

#include "arm_dynamics.h"
#include "host_kernel.h"

namespace world {

class OperatorHand {
public:
    // Joint j (0-based) pushed with nm N·m from now on; 0 lets go.
    void push(int j, double nm);
    // Joint j led from shaft angle from to to, from time t0 over seconds.
    void move(int j, double from, double to, hostk::TimeNs t0, double seconds);
    // Joint j swung at vel rad/s from shaft angle from, from time t0, and
    // let go after seconds.
    void flick(int j, double from, double vel, hostk::TimeNs t0, double seconds);

    // The hand's torque law on joint j for the step ending at t, put in
    // out; returns whether it differs from the law out held (update_law). A
    // finished move lets go here.
    bool law(int j, hostk::TimeNs t, TorqueLaw &out);
    // Whether the hand holds or pushes any joint. While it holds none, every
    // law it gives is zero.
    bool acting() const { return held_ != 0; }
    // What the step found the hand applied on joint j (after its limit).
    void applied(int j, double tau) { hand_tau_[j] = tau; }
    double torque(int j) const { return hand_tau_[j]; }

    // One line of text, kept across a system reset.
    std::string save() const;
    void restore(const std::string &line);

private:
    struct Hand {
        enum Kind { None = 0, Push = 1, Move = 2, Flick = 3 } kind = None;
        double torque = 0;            // push; a flick's speed
        double from = 0, to = 0;      // move, shaft frame
        hostk::TimeNs t0 = 0, t1 = 0; // move start and end
    };

    // Joint j's hand now has that kind (kept in held_).
    void set_kind(int j, Hand::Kind kind);
    Hand &take(int j, Hand::Kind kind, double from, hostk::TimeNs t0, double seconds);

    Hand hand_[kJoints];
    unsigned held_ = 0; // bit j: joint j's hand is not None
    double hand_tau_[kJoints] = {};
};

} // namespace world
