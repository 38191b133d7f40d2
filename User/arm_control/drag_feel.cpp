#include "drag_feel.h"

#include <math.h>

#include "torque_model.h"

namespace {

float clamp01(float x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }

/* Joints 1, 4 and 6 turn the other way in the host's convention. */
bool flipped(int i) { return i == 0 || i == 3 || i == 5; }

constexpr float kPerZone = (float)(1.0 / DragFeel::kLimitZone);
constexpr float kPerFade = (float)(1.0 / DragFeel::kStaticFade);
constexpr float kSpan = (float)DragFeel::kStaticSpan;
constexpr float kMaxKd = (float)JointHold::kMaxKd;
constexpr float kLimit = (float)TorqueModel::kDragTorqueLimit;

} // namespace

DragFeel::DragFeel() : vmax_(0.0f), brake_from_(0.0f), per_brake_(0.0f), per_hold_speed_(0.0f)
{
    for (int i = 0; i < 6; i++) {
        lo_[i] = (float)-kBuiltInRange;
        hi_[i] = (float)kBuiltInRange;
        damping_[i] = 0.0f;
        rest_[i] = 0.0f;
        host_[i] = 0.0f;
    }
    setSpeedLimit(1.5);
}

void DragFeel::setLimits(int i, double a, double b)
{
    if (i < 0 || i >= 6) {
        return;
    }
    if (!isfinite(a) || !isfinite(b)) {
        a = -kBuiltInRange;
        b = kBuiltInRange;
    }
    double lo = a < b ? a : b;
    double hi = a < b ? b : a;
    if (flipped(i)) {
        const double t = lo;
        lo = -hi;
        hi = -t;
    }
    lo = lo > -kBuiltInRange ? lo : -kBuiltInRange;
    hi = hi < kBuiltInRange ? hi : kBuiltInRange;
    if (!(lo < hi)) {
        /* Not a range: the built-in one. */
        lo = -kBuiltInRange;
        hi = kBuiltInRange;
    }
    lo_[i] = (float)lo;
    hi_[i] = (float)hi;
}

void DragFeel::setDamping(int i, double kd)
{
    if (i >= 0 && i < 6) {
        damping_[i] = (float)(kd > 0.0 ? (kd < JointHold::kMaxKd ? kd : JointHold::kMaxKd) : 0.0);
    }
}

void DragFeel::setSpeedLimit(double v)
{
    /* Only a speed the parameters could hold; anything else is the default. */
    const float vmax = (float)(v >= 0.1 && v <= 10.0 ? v : 1.5);
    if (vmax == vmax_) {
        return;
    }
    vmax_ = vmax;
    brake_from_ = (float)kBrakeFrom * vmax;
    per_brake_ = 1.0f / (vmax - brake_from_);
    per_hold_speed_ = 1.0f / vmax;
}

void DragFeel::restart(const DoubleVector &q)
{
    for (int i = 0; i < 6; i++) {
        rest_[i] = (float)q[i];
    }
}

void DragFeel::command(const DoubleVector &q, const DoubleVector &w, const DoubleVector &gravity,
                       const DoubleVector &friction, const DoubleVector &model, const JointHold &hold,
                       JointImpedance &out)
{
    for (int i = 0; i < 6; i++) {
        const float qi = (float)q[i];
        const float wi = (float)w[i];
        const float mi = (float)model[i];
        const float gi = (float)gravity[i];
        out.vel[i] = 0.0f;
        if (!isfinite(qi) || !isfinite(wi)) {
            /* Nothing to go by but the model torque (always finite). */
            out.pos[i] = isfinite(rest_[i]) ? rest_[i] : 0.0f;
            out.kp[i] = 0.0f;
            out.kd[i] = damping_[i];
            out.torque[i] = mi;
            host_[i] = 0.0f;
            continue;
        }
        if (!isfinite(rest_[i])) {
            rest_[i] = qi;
        }
        if (qi > hi_[i] || qi < lo_[i]) {
            /* Past an edge: caught there by the hold, with all the damping
             * the field gives, so a joint pushed in and let go returns
             * without being flung. */
            hold.holdJoint(i, qi > hi_[i] ? hi_[i] : lo_[i], gi, out);
            out.kd[i] = kMaxKd;
            rest_[i] = qi;
            host_[i] = 0.0f;
            continue;
        }
        /* How deep into the zone before an edge, 0 to 1, and which way. */
        const float into_hi = clamp01((qi - (hi_[i] - (float)kLimitZone)) * kPerZone);
        const float into_lo = clamp01(((lo_[i] + (float)kLimitZone) - qi) * kPerZone);
        const float speed = fabsf(wi);
        const float over = clamp01((speed - brake_from_) * per_brake_);

        /* The host's part, less what drives into an edge or past the speed
         * limit. */
        float host = mi - gi - (float)friction[i];
        host = isfinite(host) ? host : 0.0f;
        float keep = 1.0f;
        if (host > 0.0f) {
            keep -= into_hi;
        } else if (host < 0.0f) {
            keep -= into_lo;
        }
        if (host * wi > 0.0f && 1.0f - over < keep) {
            keep = 1.0f - over;
        }
        keep = clamp01(keep);
        const float tau = mi - host * (1.0f - keep);
        /* The edge's spring keeps its share of the clamp. */
        const float limit = (float)limitTorque(i) * (into_lo - into_hi);
        const float room = kLimit - fabsf(limit);
        const float rest_of = tau > room ? room : (tau < -room ? -room : tau);
        out.torque[i] = rest_of + limit;
        host_[i] = rest_of == tau ? host * keep : rest_of - (gi + (float)friction[i]);

        /* Static friction: the rest point trails the joint by at most
         * B / k. */
        if (qi - rest_[i] > kSpan) {
            rest_[i] = qi - kSpan;
        } else if (rest_[i] - qi > kSpan) {
            rest_[i] = qi + kSpan;
        }
        out.pos[i] = rest_[i];
        out.kp[i] = (float)(breakaway(i) / kStaticSpan) * clamp01(1.0f - speed * kPerFade);

        /* Damping, up to the field's top towards an edge or the speed
         * limit. */
        const float outward = wi > 0.0f ? into_hi : (wi < 0.0f ? into_lo : 0.0f);
        const float up = over > outward ? over : outward;
        float kd = damping_[i] + (kMaxKd - damping_[i]) * up;
        /* The host's torque may not drive a free joint faster than the
         * speed limit even between two cycles: the damping that goes with
         * it, in the same frame, holds its speed there. */
        const float hold_speed = fabsf(host * keep) * per_hold_speed_;
        kd = kd > hold_speed ? kd : hold_speed;
        out.kd[i] = kd < kMaxKd ? kd : kMaxKd;
    }
    out.mask = JointHold::kAllJoints;
}
