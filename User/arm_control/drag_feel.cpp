#include "drag_feel.h"

#include <math.h>

#include "torque_model.h"

namespace {

double clamp01(double x) { return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x); }

/* Joints 1, 4 and 6 turn the other way in the host's convention. */
bool flipped(int i) { return i == 0 || i == 3 || i == 5; }

} // namespace

DragFeel::DragFeel() : vmax_(1.5)
{
    for (int i = 0; i < 6; i++) {
        lo_[i] = -kBuiltInRange;
        hi_[i] = kBuiltInRange;
        damping_[i] = 0.0;
        rest_[i] = 0.0;
    }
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
        /* Not a range (or not numbers): the built-in one. */
        lo = -kBuiltInRange;
        hi = kBuiltInRange;
    }
    lo_[i] = lo;
    hi_[i] = hi;
}

void DragFeel::setDamping(int i, double kd)
{
    if (i >= 0 && i < 6) {
        damping_[i] = kd > 0.0 ? (kd < JointHold::kMaxKd ? kd : JointHold::kMaxKd) : 0.0;
    }
}

void DragFeel::setSpeedLimit(double v) { vmax_ = v > 0.0 ? v : 1.5; }

void DragFeel::restart(const DoubleVector &q)
{
    for (int i = 0; i < 6; i++) {
        rest_[i] = q[i];
    }
}

void DragFeel::command(const DoubleVector &q, const DoubleVector &w, const DoubleVector &gravity,
                       const DoubleVector &friction, const DoubleVector &model, const JointHold &hold,
                       JointImpedance &out)
{
    const double brake_from = kBrakeFrom * vmax_;
    for (int i = 0; i < 6; i++) {
        const double qi = q[i];
        const double wi = w[i];
        if (!isfinite(qi) || !isfinite(wi)) {
            /* Nothing to go by but the model torque (always finite). */
            out.pos[i] = isfinite(rest_[i]) ? rest_[i] : 0.0;
            out.kp[i] = 0.0;
            out.kd[i] = damping_[i];
            out.torque[i] = model[i];
            continue;
        }
        if (!isfinite(rest_[i])) {
            rest_[i] = qi;
        }
        if (qi > hi_[i] || qi < lo_[i]) {
            /* Past an edge: caught there by the hold, with all the damping
             * the field gives, so a joint pushed in and let go returns
             * without being flung. */
            hold.holdJoint(i, qi > hi_[i] ? hi_[i] : lo_[i], gravity[i], out);
            out.kd[i] = JointHold::kMaxKd;
            rest_[i] = qi;
            continue;
        }
        /* How deep into the zone before an edge, 0 to 1, and which way. */
        const double into_hi = clamp01((qi - (hi_[i] - kLimitZone)) / kLimitZone);
        const double into_lo = clamp01(((lo_[i] + kLimitZone) - qi) / kLimitZone);
        const double over = clamp01((fabs(wi) - brake_from) / (vmax_ - brake_from));

        /* The host's part, less what drives into an edge or past the speed
         * limit. */
        double host = model[i] - gravity[i] - friction[i];
        host = isfinite(host) ? host : 0.0;
        double keep = 1.0;
        if (host > 0.0) {
            keep -= into_hi;
        } else if (host < 0.0) {
            keep -= into_lo;
        }
        if (host * wi > 0.0 && 1.0 - over < keep) {
            keep = 1.0 - over;
        }
        keep = clamp01(keep);
        const double tau = model[i] - host * (1.0 - keep);
        /* The edge's spring keeps its share of the clamp. */
        const double limit = limitTorque(i) * (into_lo - into_hi);
        const double room = TorqueModel::kDragTorqueLimit - fabs(limit);
        const double rest_of = tau > room ? room : (tau < -room ? -room : tau);
        out.torque[i] = rest_of + limit;

        /* Static friction: the rest point trails the joint by at most
         * B / k. */
        const double b = breakaway(i);
        const double k = b / kStaticSpan;
        if (qi - rest_[i] > kStaticSpan) {
            rest_[i] = qi - kStaticSpan;
        } else if (rest_[i] - qi > kStaticSpan) {
            rest_[i] = qi + kStaticSpan;
        }
        out.pos[i] = rest_[i];
        out.kp[i] = k * clamp01(1.0 - fabs(wi) / kStaticFade);

        /* Damping, up to the field's top towards an edge or the speed
         * limit. */
        const double outward = wi > 0.0 ? into_hi : (wi < 0.0 ? into_lo : 0.0);
        const double up = over > outward ? over : outward;
        double kd = damping_[i] + (JointHold::kMaxKd - damping_[i]) * up;
        /* The host's torque may not drive a free joint faster than the
         * speed limit even between two cycles: the damping that goes with
         * it, in the same frame, holds its speed there. */
        const double hold_speed = fabs(host * keep) / vmax_;
        kd = kd > hold_speed ? kd : hold_speed;
        out.kd[i] = kd < JointHold::kMaxKd ? kd : JointHold::kMaxKd;
    }
    out.mask = JointHold::kAllJoints;
}
