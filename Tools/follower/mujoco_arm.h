// The follower arm in MuJoCo: the scene written by Tools/model (the arm on
// its position actuators, a tool site with force and torque sensors, a
// table and a box), stepped toward commanded joint angles.
#pragma once

#include <array>
#include <string>

#include <mujoco/mujoco.h>

namespace follower {

constexpr int kJoints = 6;
using Joints = std::array<double, kJoints>;
using Vec3 = std::array<double, 3>;

struct ArmState {
    double time = 0;    // s of simulated time
    Joints q{}, qd{};   // rad, rad/s, the host's convention
    Vec3 force{};       // N: what the world pushes the tool with, base frame
    Vec3 torque{};      // N·m about the tool point, base frame
    Vec3 tool{};        // the tool point, base frame (m)
    Vec3 box{};         // the box's centre, base frame (m)
    int contacts = 0;   // contacts between the arm and the box
};

class MujocoArm {
public:
    ~MujocoArm();
    // Loads the scene; false with err set when it cannot be used.
    bool load(const std::string &path, std::string &err);
    // Sets the joints (at rest) and the actuators' targets there.
    void reset(const Joints &q);
    // Advances at least dt seconds with the actuators aiming at target;
    // false with err set when the engine found its state unsound (a bad
    // number, which makes it start the world over, or contacts or
    // constraints it had no room for), and on every step after it until
    // the next reset: what it would report is not a world's motion.
    bool step(const Joints &target, double dt, std::string &err);
    ArmState state() const;
    double timestep() const { return m_->opt.timestep; }

private:
    mjModel *m_ = nullptr;
    mjData *d_ = nullptr;
    int qadr_[kJoints] = {}, vadr_[kJoints] = {}, act_[kJoints] = {};
    int force_adr_ = -1, torque_adr_ = -1, site_ = -1, box_body_ = -1;
    int tool_body_ = -1;
    int warnings_[mjNWARNING] = {}; // the engine's counts when last looked at
    std::string fault_;             // why steps are refused until a reset
};

} // namespace follower
