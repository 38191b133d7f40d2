// Where the arm's tool point is: the chain of the arm's model
// (Tools/model/quorbilant_arm.urdf, docs/teleop.md) evaluated at the
// world's own shaft angles, in the model's base frame (origin at the
// shoulder, z up along joint 1, metres), with the point's derivative along
// each shaft.
//
// The model's angles are those of the host's convention: the arm's joint
// coordinates q = direction * shaft (ArmParams::direction, -1 on every joint
// of this arm, as its gravity has them) with joints 1, 4 and 6 negated, so
// joints 1, 4 and 6 turn with their shafts and 2, 3 and 5 against them. The
// world's shafts carry the physical angle, so a motor's saved zero does not
// move the tool.
// Joint 6 turns the tool about its own line, so no shaft 6 moves the point.
#pragma once

#include "arm_dynamics.h"

namespace world {

struct ToolPoint {
    double p[3];         // m
    double J[3][kJoints]; // dp/dshaft_j, m/rad (column j)
};

// The tool point at shaft angles th (rad).
void tool_point(const double th[kJoints], ToolPoint &out);

// The tool point's velocity (m/s) at shaft speeds w (rad/s).
void tool_velocity(const ToolPoint &tp, const double w[kJoints], double v[3]);

} // namespace world
