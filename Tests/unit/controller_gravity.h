// The gravity compensation the arm's controller applies, written out again
// here on purpose: the simulated arm is judged against it, never against the
// controller's own code, so a wrong constant on either side shows.
#pragma once

#include <cmath>

namespace armref {

// Torque each joint needs to hold the arm at joint angles q (the controller's
// joint frame, as it sees the shafts through the joints' direction flags).
inline void controller_gravity(const double q[6], double g[6])
{
    const double S2 = std::sin(q[1]), S23 = std::sin(q[1] - q[2]), C23 = std::cos(q[1] - q[2]);
    const double S4 = std::sin(q[3] + 3.14), C4 = std::cos(q[3] + 3.14);
    const double S5 = std::sin(q[4]), C5 = std::cos(q[4]);
    g[0] = 0;
    g[2] = 2.499 * S23 + 0.198 * S23 * C5 - 0.3875 * C23 * S4 + 0.198 * C23 * C4 * S5;
    g[1] = -4.9907 * S2 - g[2];
    g[3] = 0.322 * S23 * C4 + 0.18 * S23 * S4 * S5;
    g[4] = -0.148 * C23 * S5 - 0.148 * S23 * C4 * C5;
    g[5] = 0;
}

} // namespace armref
