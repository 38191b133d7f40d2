#include "torque_model.h"

#include <math.h>
#include <string.h>

ArmTrig::ArmTrig(const DoubleVector &q)
{
    S1 = sin(q[0]);
    C1 = cos(q[0]);
    S2 = sin(q[1]);
    C2 = cos(q[1]);
    S23 = sin(q[1] - q[2]);
    C23 = cos(q[1] - q[2]);
    S4 = sin(q[3] + 3.14);
    C4 = cos(q[3] + 3.14);
    S5 = sin(q[4]);
    C5 = cos(q[4]);
    S6 = sin(q[5]);
    C6 = cos(q[5]);
    /* sine is odd, so this equals sin(q3 - q2) to the last bit */
    H = -S23;
}

const ArmTrig &ArmTrigCache::of(const DoubleVector &q)
{
    /* Compared as bits: -0 and +0 differ in their sines. */
    repeated_ = valid_ && memcmp(q_, q.data, sizeof(q_)) == 0;
    if (!repeated_) {
        memcpy(q_, q.data, sizeof(q_));
        trig_ = ArmTrig(q);
        valid_ = true;
    }
    return trig_;
}

void TorqueModel::gravity(const ArmTrig &t, DoubleVector &g)
{
    // g3 is the whole torque of joint 3 and enters joint 2 with the opposite sign. With joint 2 at
    // pi/2 and the other angles 0, g3 is 2.499 + 0.198 = 2.697, so g[1] is about -7.688 and g[2]
    // about 2.697.
    const double g3 = 2.499 * t.S23 + 0.198 * t.S23 * t.C5 - 0.3875 * t.C23 * t.S4 + 0.198 * t.C23 * t.C4 * t.S5;
    g[0] = 0.0;
    g[1] = -4.9907 * t.S2 - g3;
    g[2] = g3;
    g[3] = 0.322 * t.S23 * t.C4 + 0.18 * t.S23 * t.S4 * t.S5;
    g[4] = -0.148 * t.C23 * t.S5 - 0.148 * t.S23 * t.C4 * t.C5;
    g[5] = 0.0;
}

namespace {
constexpr double kPerRamp = 1.0 / TorqueModel::kFrictionRamp;
constexpr double kPerFade = 1.0 / (TorqueModel::kFrictionFadeTo - TorqueModel::kFrictionFadeFrom);

double frictionShare(double w, double friction)
{
    const double a = fabs(w);
    double rise = a * kPerRamp;
    rise = rise < 1.0 ? rise : 1.0;
    double fade = (TorqueModel::kFrictionFadeTo - a) * kPerFade;
    fade = fade < 0.0 ? 0.0 : (fade > 1.0 ? 1.0 : fade);
    const double f = TorqueModel::kFrictionShare * friction * rise * fade;
    /* A NaN velocity compensates nothing. */
    return w > 0.0 ? f : (w < 0.0 ? -f : 0.0);
}
} // namespace

void TorqueModel::friction(const DoubleVector &vel, DoubleVector &fr)
{
    fr[0] = 0.0;
    fr[1] = frictionShare(vel[1], kFriction2);
    fr[2] = frictionShare(vel[2], kFriction3);
    fr[3] = 0.0;
    fr[4] = 0.0;
    fr[5] = 0.0;
}

void TorqueModel::forceFrame(const ArmTrig &t, double fx, double fy, double fz, double &rx, double &ry, double &rz)
{
    /* The columns are the tool frame's axes in the base frame (the board's
     * axes): an exact rotation at every posture. */
    const double A = t.S1 * t.C4 + t.C1 * t.C23 * t.S4;
    const double B = t.S1 * t.S4 - t.C1 * t.C4 * t.C23;
    const double C = t.C1 * t.H;
    const double D = t.C1 * t.C4 - t.C23 * t.S1 * t.S4;
    const double E = t.C1 * t.S4 + t.C4 * t.C23 * t.S1;
    const double F = t.S1 * t.H;
    const double G = t.C23 * t.S5 - t.H * t.C5 * t.C4;
    const double bc = t.C5 * B - t.S5 * C;
    const double ef = t.C5 * E + t.S5 * F;

    rx = (-t.S6 * A - t.C6 * bc) * fx + (t.S6 * bc - t.C6 * A) * fy + (-t.S5 * B - t.C5 * C) * fz;
    ry = (t.S6 * D + t.C6 * ef) * fx + (t.C6 * D - t.S6 * ef) * fy + (t.S5 * E - t.C5 * F) * fz;
    rz = (-t.C6 * G - t.H * t.S4 * t.S6) * fx + (t.S6 * G - t.H * t.S4 * t.C6) * fy +
         (t.C5 * t.C23 + t.H * t.C4 * t.S5) * fz;
}

/* The rows are the derivatives of the tool point
 *   p = (-C1 r + S1 L, -S1 r - C1 L, -0.2 C2 - C23 a + S23 b),
 *   a = 0.202 + 0.046 C5, b = 0.046 (S4 + C4 S5), L = 0.046 (-C4 + S4 S5),
 *   r = 0.2 S2 + S23 a + C23 b,
 * so that each torque is (dp/dq_i) . force. The partial derivatives of r and
 * L are shared by the x and y rows. */
void TorqueModel::feedbackTorques(const ArmTrig &t, double force_x, double force_y, double force_z,
                                  DoubleVector &jx, DoubleVector &jy, DoubleVector &jz)
{
    const double S1 = t.S1, C1 = t.C1, S2 = t.S2, C2 = t.C2, S23 = t.S23, C23 = t.C23;
    const double S4 = t.S4, C4 = t.C4, S5 = t.S5, C5 = t.C5;

    const double a = kD4 + kD5 * C5;
    const double b = kD5 * (S4 + C4 * S5);
    const double L = kD5 * (S4 * S5 - C4);
    const double v = S23 * a + C23 * b;
    const double r = kA2 * S2 + v;
    const double r2 = kA2 * C2 + C23 * a - S23 * b; /* dr/dq2 */
    const double r3 = S23 * b - C23 * a;            /* dr/dq3 */
    const double r4 = -C23 * L;                     /* dr/dq4; dL/dq4 = b */
    const double r5 = kD5 * (C23 * C4 * C5 - S23 * S5);
    const double l5 = kD5 * S4 * C5;                /* dL/dq5 */

    jx[0] = (S1 * r + C1 * L) * force_x;
    jx[1] = -C1 * r2 * force_x;
    jx[2] = -C1 * r3 * force_x;
    jx[3] = (S1 * b - C1 * r4) * force_x;
    jx[4] = (S1 * l5 - C1 * r5) * force_x;
    jx[5] = 0.0;

    jy[0] = (S1 * L - C1 * r) * force_y;
    jy[1] = -S1 * r2 * force_y;
    jy[2] = -S1 * r3 * force_y;
    jy[3] = (-S1 * r4 - C1 * b) * force_y;
    jy[4] = (-S1 * r5 - C1 * l5) * force_y;
    jy[5] = 0.0;

    jz[0] = 0.0;
    jz[1] = r * force_z;
    jz[2] = -v * force_z;
    jz[3] = -S23 * L * force_z; /* S23 db/dq4, and db/dq4 = -L */
    jz[4] = kD5 * (C23 * S5 + S23 * C4 * C5) * force_z;
    jz[5] = 0.0;
}

void TorqueModel::forceTorques(const ArmTrig &t, int32_t force_type, double fx, double fy, double fz,
                               DoubleVector &jx, DoubleVector &jy, DoubleVector &jz)
{
    double force_x = fx;
    double force_y = fy;
    double force_z = fz;
    if (force_type != 0) {
        forceFrame(t, fx, fy, fz, force_x, force_y, force_z);
    }
    feedbackTorques(t, force_x, force_y, force_z, jx, jy, jz);
}

void TorqueModel::compose(const DoubleVector &g, const DoubleVector &fr, const DoubleVector &jx,
                          const DoubleVector &jy, const DoubleVector &jz, bool force_feedback, double scale,
                          DoubleVector &tor)
{
    for (size_t i = 0; i < 6; i++) {
        // The scale acts on the force part alone. With feedback off, jx, jy and jz are not read,
        // so values left from an earlier cycle have no effect.
        if (force_feedback) {
            tor[i] = (g[i] + fr[i]) + scale * ((jx[i] + jy[i]) + jz[i]);
        } else {
            tor[i] = g[i] + fr[i];
        }
    }
}

void TorqueModel::limit(DoubleVector &tor)
{
    // Each joint is clamped on its own, so the ratio between joints can change: 23.5 becomes 20
    // while a neighbour at 5 stays 5.
    for (size_t i = 0; i < 6; i++) {
        if (tor[i] > kDragTorqueLimit) {
            tor[i] = kDragTorqueLimit;
        } else if (tor[i] < -kDragTorqueLimit) {
            tor[i] = -kDragTorqueLimit;
        }
    }
}
