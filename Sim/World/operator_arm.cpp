#include "operator_arm.h"

#include <sstream>

namespace world {

void OperatorArm::take(const ToolPoint &tp, const double v[3])
{
    holding_ = true;
    for (int i = 0; i < 3; ++i) {
        rest_[i] = x_[i] = tp.p[i];
        v_[i] = v[i];
        f0_[i] = f1_[i] = carry_[i] = 0;
    }
    t0_ = t1_ = c0_ = c1_ = 0;
}

void OperatorArm::carry(const double d[3], hostk::TimeNs t0, double seconds)
{
    // Whatever carry ran before ends where it is now.
    double r[3], v[3];
    rest_at(t0, r, v);
    for (int i = 0; i < 3; ++i) {
        rest_[i] = r[i];
        carry_[i] = d[i];
    }
    c0_ = t0;
    c1_ = t0 + (hostk::TimeNs)(seconds * 1e9 + 0.5);
}

void OperatorArm::rest_at(hostk::TimeNs t, double r[3], double v[3]) const
{
    const bool moving = c1_ > c0_ && t > c0_ && t < c1_;
    const double x = c1_ <= c0_ || t >= c1_ ? 1 : t <= c0_ ? 0 : (double)(t - c0_) / (double)(c1_ - c0_);
    const double per_s = c1_ > c0_ ? 1e9 / (double)(c1_ - c0_) : 0;
    for (int i = 0; i < 3; ++i) {
        r[i] = rest_[i] + carry_[i] * x;
        v[i] = moving ? carry_[i] * per_s : 0;
    }
}

void OperatorArm::let_go()
{
    holding_ = false;
    for (int i = 0; i < 3; ++i) f0_[i] = f1_[i] = v_[i] = 0;
}

void OperatorArm::push_at(hostk::TimeNs t, double f[3]) const
{
    double x = 1;
    if (t < t1_) x = t <= t0_ ? 0 : (double)(t - t0_) / (double)(t1_ - t0_);
    for (int i = 0; i < 3; ++i) f[i] = f0_[i] + (f1_[i] - f0_[i]) * x;
}

void OperatorArm::push(const double f[3], hostk::TimeNs t0, double seconds)
{
    push_at(t0, f0_);
    for (int i = 0; i < 3; ++i) f1_[i] = f[i];
    t0_ = t0;
    t1_ = t0 + (hostk::TimeNs)(seconds * 1e9 + 0.5);
}

void OperatorArm::step(double dt, hostk::TimeNs t_end, const double th[kJoints], const double w[kJoints],
                       TorqueLaw out[kJoints])
{
    if (!holding_) {
        for (int j = 0; j < kJoints; ++j) out[j] = TorqueLaw{};
        return;
    }
    ToolPoint tp;
    tool_point(th, tp);
    double vt[3], f[3];
    tool_velocity(tp, w, vt);
    push_at(t_end, f);
    double rest[3], vr[3];
    rest_at(t_end, rest, vr);
    // The hand, implicitly: m (v' - v)/dt = f + K (rest - x') + B (vr - v')
    //   + Kg (p - x') + Bg (vt - v'), with x' = x + dt v' (vr: the rest
    // point's speed, so a carried hand's own damping does not resist it).
    const double K = p_.stiffness, B = p_.damping, m = p_.mass;
    const double den = m / dt + B + kGripDamping + dt * (K + kGripStiffness);
    double grip[3]; // Kg (x' - p) + Bg v': the grip's force on the tool, less its share of the tool's motion
    for (int i = 0; i < 3; ++i) {
        const double num = m * v_[i] / dt + f[i] + K * (rest[i] - x_[i]) + B * vr[i] +
                           kGripStiffness * (tp.p[i] - x_[i]) + kGripDamping * vt[i];
        v_[i] = num / den;
        x_[i] += dt * v_[i];
        grip[i] = kGripStiffness * (x_[i] - tp.p[i]) + kGripDamping * v_[i];
    }
    // On shaft j: J_j . (grip - (Kg dt + Bg) sum_i J_i w'_i), its own w'_j
    // in the law, the others' from the start.
    const double kd = kGripStiffness * dt + kGripDamping;
    for (int j = 0; j < kJoints; ++j) {
        double jj = 0, c = 0, cross = 0;
        for (int i = 0; i < 3; ++i) {
            const double a = tp.J[i][j];
            jj += a * a;
            c += a * grip[i];
            cross += a * (vt[i] - a * w[j]); // J_j . (sum over the other shafts of J_i w_i)
        }
        TorqueLaw l;
        l.k = kGripStiffness * jj;
        l.d = kGripDamping * jj;
        l.c = c - kd * cross + l.k * th[j];
        out[j] = l;
    }
}

void OperatorArm::grip_force(const double th[kJoints], const double w[kJoints], double f[3]) const
{
    if (!holding_) {
        f[0] = f[1] = f[2] = 0;
        return;
    }
    ToolPoint tp;
    tool_point(th, tp);
    double vt[3];
    tool_velocity(tp, w, vt);
    for (int i = 0; i < 3; ++i) f[i] = kGripStiffness * (x_[i] - tp.p[i]) + kGripDamping * (v_[i] - vt[i]);
}

std::string OperatorArm::save() const
{
    std::ostringstream out;
    out.precision(17);
    out << holding_ << " " << p_.mass << " " << p_.stiffness << " " << p_.damping << " " << t0_ << " " << t1_;
    for (const double *a : {rest_, x_, v_, f0_, f1_})
        for (int i = 0; i < 3; ++i) out << " " << a[i];
    // The carry last: a line written before it existed restores without one.
    out << " " << c0_ << " " << c1_;
    for (int i = 0; i < 3; ++i) out << " " << carry_[i];
    return out.str();
}

void OperatorArm::restore(const std::string &line)
{
    std::istringstream in(line);
    OperatorArm r;
    in >> r.holding_ >> r.p_.mass >> r.p_.stiffness >> r.p_.damping >> r.t0_ >> r.t1_;
    for (double *a : {r.rest_, r.x_, r.v_, r.f0_, r.f1_})
        for (int i = 0; i < 3; ++i) in >> a[i];
    if (!in) return;
    OperatorArm c = r;
    in >> c.c0_ >> c.c1_;
    for (int i = 0; i < 3; ++i) in >> c.carry_[i];
    *this = in ? c : r;
}

} // namespace world
