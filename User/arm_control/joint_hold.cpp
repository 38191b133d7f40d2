#include "joint_hold.h"

#include <math.h>
#include <string.h>

namespace {
/* The record's default position gains. */
constexpr double kDefaultKp = 500.0;
constexpr double kDefaultKd = 3.0;

double within(double v, double hi)
{
    if (!(v > 0.0)) {
        return 0.0;
    }
    return v < hi ? v : hi;
}
} // namespace

JointHold::JointHold()
{
    memset(&cmd_, 0, sizeof(cmd_));
    for (int i = 0; i < 6; i++) {
        kp_[i] = (float)kDefaultKp;
        kd_[i] = (float)kDefaultKd;
    }
}

void JointHold::setGains(int i, double kp, double kd)
{
    if (i < 0 || i >= 6) {
        return;
    }
    kp_[i] = (float)within(kp, kMaxKp);
    kd_[i] = (float)within(kd, kMaxKd);
}

/* A position or torque that is not a number (a motor's report gone wrong)
 * holds with damping alone rather than springing to nowhere. */
void JointHold::holdJoint(int i, float pos, float torque, JointImpedance &out) const
{
    const bool placed = isfinite(pos);
    out.pos[i] = placed ? pos : 0.0f;
    out.vel[i] = 0.0f;
    out.kp[i] = placed ? kp_[i] : 0.0f;
    out.kd[i] = kd_[i];
    out.torque[i] = isfinite(torque) ? torque : 0.0f;
}

const JointImpedance &JointHold::capture(const DoubleVector &pos, const DoubleVector &gravity, uint8_t mask)
{
    for (int i = 0; i < 6; i++) {
        if ((mask >> i) & 1u) {
            holdJoint(i, (float)pos[i], (float)gravity[i], cmd_);
        }
    }
    cmd_.mask = mask & kAllJoints;
    return cmd_;
}
