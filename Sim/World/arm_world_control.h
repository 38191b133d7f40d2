// What the arm's scenario commands and its simulator component
// (arm_commands.cpp) do to the built world beyond arm_world.h. Each does
// nothing before the world is built; those that act on the arm bring it up
// to date first. Kernel context only.
#pragma once

#include <string>

#include "operator_arm.h"

namespace world {

// Integrates the arm up to the present.
void sync_arm();

// Motor id (1..6) loses power now and gets it back after seconds; nothing
// without that motor.
void power_cycle_motor(int id, double seconds);

// The operator's hand on joint 1..6: a steady push of nm N·m (0 lets go),
// or a move to rad (motor frame) over seconds, after which it lets go.
void push_joint(int joint, double nm);
void move_joint(int joint, double rad, double seconds);
// ... or a flick: swung at vel rad/s (motor frame) and let go after seconds.
void flick_joint(int joint, double vel, double seconds);

// The operator's arm on the grip (operator_arm.h): it takes the tool where
// it is, with those parameters; pushes (N, base frame), ramped over seconds
// (false while it holds no tool); lets go.
bool operator_takes_tool(const OperatorArmParams &p);
bool operator_pushes(const double f[3], double seconds);
// The operator's arm carries its rest point by d (m) over seconds; false
// while it holds no tool.
bool operator_carries(const double d[3], double seconds);
void operator_lets_go();
// Its parameters (nullptr before the world is built).
const OperatorArmParams *operator_arm_params();

// The parts of the world a system reset carries, one line of text each
// ("" before the world is built).
std::string save_arm();
void restore_arm(const std::string &line);
std::string save_motors();
void restore_motors(const std::string &line);
std::string save_hand();
void restore_hand(const std::string &line);
std::string save_operator_arm();
void restore_operator_arm(const std::string &line);

} // namespace world
