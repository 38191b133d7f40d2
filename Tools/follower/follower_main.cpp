// quorbilant-follower: the teleoperation follower on MuJoCo, driven over its
// standard input and output, one line each way per command (armctl teleop
// --follower mujoco starts it; docs/teleop.md has the protocol):
//
//   reset Q1 .. Q6        the joints there, at rest       -> a state line
//   step DT Q1 .. Q6      DT s toward those angles         -> a state line
//   quit                  ends the program
//
// A state line is "state T" then the joints (6), their velocities (6), the
// world's force on the tool (3, N) and its torque (3, N·m), both in the base
// frame, the tool point (3), the box's centre (3) and the number of arm-box
// contacts. A line it cannot take is answered "error: " and the reason; so
// is every step once the engine has found its state unsound (a bad number,
// contacts it had no room for), until the next reset.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "mujoco_arm.h"

using follower::Joints;

namespace {

bool read_joints(std::istringstream &in, Joints &q)
{
    for (double &v : q)
        if (!(in >> v) || !std::isfinite(v)) return false;
    std::string extra;
    return !(in >> extra);
}

void print_state(const follower::ArmState &s)
{
    std::printf("state %.6f", s.time);
    for (double v : s.q) std::printf(" %.6f", v);
    for (double v : s.qd) std::printf(" %.6f", v);
    for (double v : s.force) std::printf(" %.4f", v);
    for (double v : s.torque) std::printf(" %.5f", v);
    for (double v : s.tool) std::printf(" %.6f", v);
    for (double v : s.box) std::printf(" %.6f", v);
    std::printf(" %d\n", s.contacts);
    std::fflush(stdout);
}

void answer_error(const char *why)
{
    std::printf("error: %s\n", why);
    std::fflush(stdout);
}

// The engine's own messages go to standard error: on standard output they
// would come between the protocol's lines (and it would write a log file in
// the working folder besides).
void engine_message(const char *msg) { std::fprintf(stderr, "quorbilant-follower: MuJoCo: %s\n", msg); }

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 || std::string(argv[1]) == "--help") {
        std::fprintf(stderr, "usage: quorbilant-follower SCENE.xml  (Tools/model/quorbilant_follower.xml)\n"
                             "commands on standard input: reset Q1..Q6 | step DT Q1..Q6 | quit\n");
        return argc == 2 ? 0 : 2;
    }
    mju_user_warning = engine_message;
    follower::MujocoArm arm;
    std::string err;
    if (!arm.load(argv[1], err)) {
        std::fprintf(stderr, "quorbilant-follower: %s\n", err.c_str());
        return 2;
    }
    std::printf("ready mujoco %s timestep %g\n", mj_versionString(), arm.timestep());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        Joints q{};
        if (cmd == "quit") break;
        if (cmd == "reset") {
            if (!read_joints(in, q)) {
                answer_error("reset takes six finite angles");
                continue;
            }
            arm.reset(q);
        } else if (cmd == "step") {
            double dt = 0;
            // A step of more than a second would hold the loop up; none is
            // taken that the engine cannot resolve either.
            if (!(in >> dt) || !(dt >= 0 && dt <= 1.0) || !read_joints(in, q)) {
                answer_error("step takes DT (0 to 1 s) and six finite angles");
                continue;
            }
            if (!arm.step(q, dt, err)) {
                answer_error(err.c_str());
                continue;
            }
        } else {
            answer_error("unknown command (reset, step, quit)");
            continue;
        }
        print_state(arm.state());
    }
    return 0;
}
