#include "contact_wall.h"

#include <math.h>
#include <string.h>

namespace {

bool finite3(const double v[3]) { return isfinite(v[0]) && isfinite(v[1]) && isfinite(v[2]); }

float atMost(float v, float hi) { return v < hi ? v : hi; }

} // namespace

const char *ContactWall::check(const double point[3], const double normal[3], double stiffness, double damping,
                               uint32_t lifetime_ms, uint32_t timeout_ms)
{
    if (!finite3(point) || !finite3(normal) || !isfinite(stiffness) || !isfinite(damping)) {
        return "not a finite number";
    }
    for (int i = 0; i < 3; i++) {
        if (fabs(point[i]) > kMaxPointM) {
            return "contact point more than 2 m from the base along an axis";
        }
    }
    const double len = hypot(hypot(normal[0], normal[1]), normal[2]);
    if (fabs(len - 1.0) > kNormalTolerance) {
        return "the normal is not a unit vector";
    }
    if (stiffness < 0.0 || stiffness > kMaxStiffness) {
        return "stiffness outside 0 to 10000 N/m";
    }
    if (damping < 0.0 || damping > kMaxDamping) {
        return "damping outside 0 to 100 N s/m";
    }
    if (lifetime_ms > timeout_ms) {
        return "lifetime longer than the force time-out";
    }
    return nullptr;
}

/* The tool point whose derivatives TorqueModel::feedbackTorques gives:
 * p = (-C1 r + S1 L, -S1 r - C1 L, -0.2 C2 - C23 a + S23 b). */
void ContactWall::toolPoint(const ArmTrig &t, double p[3])
{
    const double a = TorqueModel::kD4 + TorqueModel::kD5 * t.C5;
    const double b = TorqueModel::kD5 * (t.S4 + t.C4 * t.S5);
    const double L = TorqueModel::kD5 * (t.S4 * t.S5 - t.C4);
    const double r = TorqueModel::kA2 * t.S2 + t.S23 * a + t.C23 * b;
    p[0] = -t.C1 * r + t.S1 * L;
    p[1] = -t.S1 * r - t.C1 * L;
    p[2] = -TorqueModel::kA2 * t.C2 - t.C23 * a + t.S23 * b;
}

float ContactWall::storedAt(const DoubleVector &q) const
{
    float u = 0.0f;
    for (int i = 0; i < 5; i++) {
        const float stretch = rest_[i] - (float)q[i];
        u += kp_[i] * stretch * stretch;
    }
    return isfinite(u) ? 0.5f * u : 0.0f;
}

void ContactWall::forget()
{
    for (int i = 0; i < 5; i++) {
        kp_[i] = 0.0f;
        rest_[i] = 0.0f;
    }
    stored_ = 0.0f;
}

double ContactWall::render(const ContactSurface &s, const ArmTrig &t, const DoubleVector &q, double gain,
                           JointImpedance &out, float max_stored)
{
    gain_ = 0.0;
    stiffness_ = 0.0f;
    forget();
    double p[3];
    toolPoint(t, p);
    const double depth = (s.point[0] - p[0]) * s.normal[0] + (s.point[1] - p[1]) * s.normal[1] +
                         (s.point[2] - p[2]) * s.normal[2];
    memcpy(tool_, p, sizeof tool_);
    depth_ = depth;
    if (!(depth > 0.0) || !(gain > 0.0)) {
        return 0.0;
    }
    /* a = J^T n: each joint's lever on the tool along the normal. */
    DoubleVector jx, jy, jz;
    TorqueModel::feedbackTorques(t, s.normal[0], s.normal[1], s.normal[2], jx, jy, jz);
    double a[5];
    double lever = 0.0;
    for (int i = 0; i < 5; i++) {
        a[i] = (jx[i] + jy[i]) + jz[i];
        lever += a[i] * a[i];
    }
    if (!(lever > kMinLever)) {
        return depth;
    }
    const double g = gain > 1.0 ? 1.0 : gain;
    const float k = atMost((float)(g * s.stiffness * lever), (float)JointHold::kMaxKp);
    const float kd = atMost((float)(g * s.damping * lever), (float)JointHold::kMaxKd);
    /* One division: doubles are software on the board. */
    const float per_lever = (float)(depth / lever);
    float stretch[5];
    float wall[5];
    float stored = 0.0f;
    for (int i = 0; i < 5; i++) {
        wall[i] = atMost(k, (float)JointHold::kMaxKp - out.kp[i]);
        stretch[i] = (float)a[i] * per_lever;
        stored += wall[i] * stretch[i] * stretch[i];
    }
    stored *= 0.5f;
    /* The stored energy goes as the stretch squared. */
    const float shorten = stored > max_stored ? sqrtf(max_stored > 0.0f ? max_stored / stored : 0.0f) : 1.0f;
    stored_ = stored > max_stored ? (max_stored > 0.0f ? max_stored : 0.0f) : stored;
    for (int i = 0; i < 5; i++) {
        /* The drag's own spring (static friction) and the wall's add in one
         * law: their sum towards the gain-weighted mean of the two targets. */
        const float own = out.kp[i];
        const float target = (float)q[i] + shorten * stretch[i];
        kp_[i] = wall[i];
        rest_[i] = target;
        const float sum = own + wall[i];
        if (sum > 0.0f) {
            out.pos[i] = (own * out.pos[i] + wall[i] * target) / sum;
        }
        out.kp[i] = sum;
        out.kd[i] = atMost(out.kd[i] + kd, (float)JointHold::kMaxKd);
    }
    gain_ = k;
    stiffness_ = k / (float)lever;
    return depth;
}
