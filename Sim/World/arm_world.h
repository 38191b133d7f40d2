// The arm the board drives: six joints, a servo motor on each of the first
// N of them (ids 1..N on the CAN bus, models 4340 on joints 1-3 and 4310 on
// 4-6), the bus to the board's controller, and the operator's hand.
//
// The simulator builds it from its options (--motors, --model-error,
// --friction-scale, --can-log) and adds the scenario commands `motor`,
// `bus`, `push`, `move`, `flick`,
// the joint columns of --trace and the state kept across a system reset
// (arm_commands.cpp; the assembly is arm_world.cpp, the hand
// operator_hand.cpp). Tests build it directly with arm_world_start() and
// look at it through the functions below. Kernel context (or the boot
// context between runs) only.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "arm_dynamics.h"
#include "can_bus.h"
#include "operator_arm.h"
#include "servo_motor.h"

namespace world {

struct WorldOptions {
    int motors = 6;                 // 0..6
    double model_error_percent = 0; // gravity moments scaled by 1 + p/100
    double friction_scale = 1;      // every joint's friction (Coulomb and viscous) scaled by it
    CanLogFile *can_log = nullptr;  // not owned
    // The motors' own loop: the MIT law evaluated motor_rate times a second
    // (0: continuously, solved with the arm's step), its torque reaching
    // full scale in no less than kMotorSlewSeconds.
    double motor_rate = kMotorRate;
    static constexpr double kMotorRate = 10000; // Hz
    static constexpr double kMotorSlewSeconds = 0.001;
    OperatorArmParams operator_arm;
};

// Builds the world and attaches it to the board's CAN controller; the arm
// starts at 0 rad, at rest. Once per process; false if already built.
bool arm_world_start(const WorldOptions &opt);
bool arm_world_running();

// One joint (1..6) as it is now, in its motor's frame.
struct JointView {
    double pos = 0;  // shaft angle less the motor's saved zero, rad
    double vel = 0;  // rad/s
    double tau = 0;  // torque the motor applies, N·m
    double hand = 0; // torque the operator's hand applies, N·m
    bool has_motor = false;
    int mode = 0; // motor's control mode: 1 MIT, 2 position-velocity, 3 velocity
    bool enabled = false;
    int state = 0;      // 0 disabled, 1 enabled, 8..14 fault (as it reports)
    double cmd_pos = 0; // position and torque of the last command frame
    double cmd_tau = 0;
};
JointView joint_view(int joint);

// The tool point from the world's own joints (base frame, m), the force the
// operator's grip puts on it (N) and where the operator's hand is (m).
struct ToolView {
    double p[3] = {};
    double grip[3] = {};
    double hand[3] = {};
    bool held = false;
};
ToolView tool_view();

// Puts a joint at a position (motor frame) and velocity (tests, set-up).
void place_joint(int joint, double pos, double vel = 0);

// The parts, for tests (nullptr before start / without that motor).
ServoMotor *motor(int id);
CanBus *bus();
ArmDynamics *arm();

// Runs a world command now: motor ..., bus ..., push ..., move ...
bool world_command(const std::vector<std::string> &args, std::string &err);

} // namespace world
