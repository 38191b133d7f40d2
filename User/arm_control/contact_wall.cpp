#include "contact_wall.h"

#include <math.h>
#include <string.h>

namespace {

bool finite3(const double v[3]) { return isfinite(v[0]) && isfinite(v[1]) && isfinite(v[2]); }

/* How much of a joint's slide its wall terms follow: all of it with no
 * spring, none at the kp field's top. A spring that stiff on a joint as
 * light as the wrist's needs all its damping against the target the cycle
 * takes again 5 ms late, or it rings. */
float relief(float k)
{
    const float r = 1.0f - k * (float)(1.0 / JointHold::kMaxKp);
    return r > 0.0f ? r : 0.0f;
}

/* A joint whose speed is not known slides nowhere. */
double finiteOr0(double v) { return isfinite(v) ? v : 0.0; }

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

/* The least total gain that renders K along n is k_i = c |a_i|, each at
 * most its cap: a joint that hardly moves the tool along n gets hardly any
 * of the wall's spring, so a slide the other joints carry meets none of it.
 * The caps are filled from the joints with the largest levers (at most five
 * rounds, one joint capped each). Returns the stiffness reached along n,
 * 1 / sum a_i^2 / k_i: K, or less where the caps do not allow K. */
float ContactWall::share(const float a[5], const float cap[5], float K, float k[5])
{
    bool capped[5] = {false, false, false, false, false};
    float c = 0.0f;
    for (int round = 0; round < 5; round++) {
        float spare = 1.0f / K; /* the compliance left to the joints below their caps */
        float levers = 0.0f;
        for (int i = 0; i < 5; i++) {
            if (capped[i]) {
                spare -= a[i] * a[i] / cap[i];
            } else {
                levers += fabsf(a[i]);
            }
        }
        bool more = false;
        c = spare > 0.0f ? levers / spare : INFINITY;
        for (int i = 0; i < 5; i++) {
            if (!capped[i] && !(c * fabsf(a[i]) <= cap[i])) {
                capped[i] = true;
                more = true;
            }
        }
        if (!more) {
            break;
        }
    }
    float compliance = 0.0f;
    for (int i = 0; i < 5; i++) {
        k[i] = capped[i] ? cap[i] : c * fabsf(a[i]);
        compliance += k[i] > 0.0f ? a[i] * a[i] / k[i] : 0.0f;
    }
    return compliance > 0.0f ? 1.0f / compliance : 0.0f;
}

/* The damping shared as the spring is, kd_i = D k_i / K (D |a_i| sum |a_j|
 * without a spring), each at most its cap: a joint at the kp field's top
 * keeps the damping that goes with such a spring. */
void ContactWall::damp(const float a[5], const float k[5], float K, const float cap[5], float D, float kd[5])
{
    float share[5];
    float levers = 0.0f;
    for (int i = 0; i < 5; i++) {
        levers += fabsf(a[i]);
    }
    const float per_K = K > 0.0f ? 1.0f / K : 0.0f;
    for (int i = 0; i < 5; i++) {
        share[i] = K > 0.0f ? k[i] * per_K : levers * fabsf(a[i]);
        const float v = D * share[i];
        kd[i] = v < cap[i] ? v : (cap[i] > 0.0f ? cap[i] : 0.0f);
    }
}

/* The drag's own law on joint i (its static friction's spring, its damping
 * towards rest) and the wall's (a spring towards target, a damper towards
 * speed) in one: the gains' sums, towards the gain-weighted means. */
void ContactWall::mergeJoint(int i, float target, float speed, float k, float kd, JointImpedance &out)
{
    const float kp_sum = out.kp[i] + k;
    if (kp_sum > 0.0f) {
        out.pos[i] = (out.kp[i] * out.pos[i] + k * target) / kp_sum;
    }
    out.kp[i] = kp_sum;
    const float kd_sum = out.kd[i] + kd;
    if (kd_sum > 0.0f) {
        out.vel[i] = (out.kd[i] * out.vel[i] + kd * speed) / kd_sum;
    }
    out.kd[i] = kd_sum;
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

double ContactWall::render(const ContactSurface &s, const ArmTrig &t, const DoubleVector &q,
                           const DoubleVector &w, double gain, JointImpedance &out, float max_stored)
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
    float a[5], cap[5], kd_cap[5];
    float lever = 0.0f;
    float into = 0.0f; /* a.w: the tool's speed into the wall, m/s */
    for (int i = 0; i < 5; i++) {
        a[i] = (float)((jx[i] + jy[i]) + jz[i]);
        lever += a[i] * a[i];
        into += a[i] * (float)finiteOr0(w[i]);
        cap[i] = (float)JointHold::kMaxKp - out.kp[i];
        kd_cap[i] = (float)JointHold::kMaxKd - out.kd[i];
    }
    if (!(lever > (float)kMinLever)) {
        return depth;
    }
    const float g = (float)(gain > 1.0 ? 1.0 : gain);
    float k[5], kd[5];
    const float K = s.stiffness > 0.0 ? share(a, cap, g * (float)s.stiffness, k) : 0.0f;
    if (!(K > 0.0f)) {
        for (int i = 0; i < 5; i++) {
            k[i] = 0.0f;
        }
    }
    damp(a, k, K, kd_cap, g * (float)s.damping, kd);
    const float d = (float)depth;
    float stretch[5], along[5];
    float stored = 0.0f;
    for (int i = 0; i < 5; i++) {
        /* m_i = K a_i / k_i: how the proxy's configuration moves per metre
         * the tool goes into the wall (the proxy stays on the surface); the
         * joint's motion besides is the slide. */
        const float m = k[i] > 0.0f ? K * a[i] / k[i] : 0.0f;
        along[i] = ((float)finiteOr0(w[i]) - m * into) * relief(k[i]);
        stretch[i] = m * d + along[i] * (float)kTargetLead;
        stored += k[i] * stretch[i] * stretch[i];
    }
    stored *= 0.5f;
    /* The stored energy goes as the stretch squared. */
    const float shorten = stored > max_stored ? sqrtf(max_stored > 0.0f ? max_stored / stored : 0.0f) : 1.0f;
    stored_ = stored > max_stored ? (max_stored > 0.0f ? max_stored : 0.0f) : stored;
    float top = 0.0f;
    for (int i = 0; i < 5; i++) {
        const float target = (float)q[i] + shorten * stretch[i];
        kp_[i] = k[i];
        rest_[i] = target;
        mergeJoint(i, target, along[i], k[i], kd[i], out);
        top = k[i] > top ? k[i] : top;
    }
    gain_ = top;
    stiffness_ = K;
    return depth;
}
