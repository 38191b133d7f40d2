#include "arm_dynamics.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace world {

void ArmParams::apply_model_error(double fraction)
{
    double s = 1.0 + fraction;
    m2 *= s;
    m3 *= s;
    w_axis *= s;
    w_off *= s;
    w_tilt *= s;
}

void ArmParams::scale_friction(double factor)
{
    for (int j = 0; j < kJoints; ++j) {
        viscous[j] *= factor;
        coulomb[j] *= factor;
    }
}

void ArmDynamics::set(int j, double pos, double vel)
{
    rest_here_ = false;
    pos_[j] = pos;
    vel_[j] = vel;
}

void ArmDynamics::gravity(const double th[kJoints], double out[kJoints]) const
{
    double q[kJoints];
    for (int j = 0; j < kJoints; ++j) q[j] = p_.direction[j] * th[j];
    const double s2 = std::sin(q[1]);
    const double u = q[1] - q[2];
    const double su = std::sin(u), cu = std::cos(u);
    const double s4 = std::sin(q[3]), c4 = std::cos(q[3]);
    const double s5 = std::sin(q[4]), c5 = std::cos(q[4]);
    // dV/du, dV/dq of the potential in ArmParams; gravity is -grad V.
    const double dv_du = -p_.m3 * su - p_.w_axis * su * c5 - p_.w_off * cu * s4 + p_.w_tilt * cu * c4 * s5;
    double grad[kJoints];
    grad[0] = 0;
    grad[1] = -p_.m2 * s2 + dv_du;
    grad[2] = -dv_du;
    grad[3] = -p_.w_off * su * c4 - p_.w_tilt * su * s4 * s5;
    grad[4] = -p_.w_axis * cu * s5 + p_.w_tilt * su * c4 * c5;
    grad[5] = 0;
    for (int j = 0; j < kJoints; ++j) out[j] = -p_.direction[j] * grad[j];
}

namespace {

// Whether two arrays of n doubles are the same to the bit (inline: it runs
// every step, and a library call costs more than the compare).
bool same_bits(const double *a, const double *b, int n)
{
    uint64_t diff = 0;
    for (int i = 0; i < n; ++i) {
        uint64_t x, y;
        std::memcpy(&x, &a[i], sizeof x);
        std::memcpy(&y, &b[i], sizeof y);
        diff |= x ^ y;
    }
    return diff == 0;
}
bool same_bits(const double a[kJoints], const double b[kJoints]) { return same_bits(a, b, kJoints); }

bool same_laws(const TorqueLaw a[kJoints], const TorqueLaw b[kJoints])
{
    return same_bits(&a[0].c, &b[0].c, 4 * kJoints);
}

// One joint's implicit step: J (w' - w)/dt = a - b w' + f, with the laws
// linear in (theta', w') and theta' = theta + dt w'. A law that would exceed
// its limit is replaced by its limit and the step solved again. The laws are
// the caller's (read in place: a step runs for every frame on the bus).
struct Solver {
    double J, dt, theta, w, base; // base: gravity + viscous-free constant terms
    double visc;
    const TorqueLaw *law[2];
    bool sat[2] = {false, false};
    double sat_tau[2] = {0, 0};

    double solve(double f) const
    {
        double a = base + f, b = visc;
        for (int i = 0; i < 2; ++i) {
            if (sat[i]) {
                a += sat_tau[i];
            } else {
                a += law[i]->c - law[i]->k * theta;
                b += law[i]->k * dt + law[i]->d;
            }
        }
        return (J * w / dt + a) / (J / dt + b);
    }
    double torque(int i, double w1) const
    {
        if (sat[i]) return sat_tau[i];
        return law[i]->c - law[i]->k * (theta + dt * w1) - law[i]->d * w1;
    }
    // Solves with the limits applied; returns w'. A law is held at its limit
    // while, evaluated at the solution, it lies beyond it on that side: one
    // limited from the first (unlimited) guess is let go again, or turned,
    // once the solution shows it on the other side (a hand that pulls a held
    // joint past its own setpoint pulls back).
    double run(double f)
    {
        double w1 = solve(f);
        for (int pass = 0; pass < 4; ++pass) {
            bool changed = false;
            for (int i = 0; i < 2; ++i) {
                if (law[i]->limit <= 0) continue;
                const double t = law[i]->c - law[i]->k * (theta + dt * w1) - law[i]->d * w1;
                const bool over = std::fabs(t) > law[i]->limit;
                const double at = t > 0 ? law[i]->limit : -law[i]->limit;
                if (over && (!sat[i] || sat_tau[i] != at)) {
                    sat[i] = true;
                    sat_tau[i] = at;
                    changed = true;
                } else if (!over && sat[i] && pass > 0) {
                    sat[i] = false;
                    changed = true;
                }
            }
            if (!changed) break;
            w1 = solve(f);
        }
        return w1;
    }
    // Torque friction must cancel for the joint to be at rest at the end of
    // the step (the laws evaluated there, the momentum to lose included).
    // Which laws are at their limit there goes to rest_sat and rest_tau.
    double stop_torque(bool rest_sat[2], double rest_tau[2]) const
    {
        // At rest the momentum term is a zero (of w's sign): no division.
        double a = base + (w == 0 ? J * w : J * w / dt);
        for (int i = 0; i < 2; ++i) {
            double t = law[i]->c - law[i]->k * theta;
            rest_sat[i] = law[i]->limit > 0 && std::fabs(t) > law[i]->limit;
            if (rest_sat[i]) t = t > 0 ? law[i]->limit : -law[i]->limit;
            rest_tau[i] = t;
            a += t;
        }
        return a;
    }
};

} // namespace

bool ArmDynamics::repeat_rest(const TorqueLaw motor[kJoints], const TorqueLaw hand[kJoints], double motor_tau[kJoints],
                              double hand_tau[kJoints])
{
    if (!rest_.valid || !same_bits(rest_.pos, pos_) || !same_bits(rest_.vel, vel_) || !same_laws(rest_.motor, motor) ||
        !same_laws(rest_.hand, hand))
        return false;
    std::memcpy(pos_, rest_.pos_after, sizeof pos_);
    for (int j = 0; j < kJoints; ++j) vel_[j] = 0;
    std::memcpy(motor_tau, rest_.motor_tau, sizeof rest_.motor_tau);
    std::memcpy(hand_tau, rest_.hand_tau, sizeof rest_.hand_tau);
    rest_here_ = rest_.fixed;
    return true;
}

void ArmDynamics::step_from(double dt, const TorqueLaw motor[kJoints], const TorqueLaw hand[kJoints],
                            double motor_tau[kJoints], double hand_tau[kJoints])
{
    // At rest under unchanged laws (holding, or a drag nobody pushes) a step
    // repeats the one before whatever its length: with dt > 0, every term dt
    // enters is dt times a zero velocity, a +0 whatever dt is. step() repeats
    // without comparing when the caller knows the laws unchanged and the
    // repeat left the state as it was.
    const bool dt_ok = dt > 0 && dt < HUGE_VAL;
    if (dt_ok && repeat_rest(motor, hand, motor_tau, hand_tau)) return;
    rest_here_ = false;
    bool at_rest = dt_ok;
    double pos0[kJoints], vel0[kJoints];
    std::memcpy(pos0, pos_, sizeof pos_);
    std::memcpy(vel0, vel_, sizeof vel_);
    // Gravity depends on the angles alone: while the arm stands still
    // (holding, or a drag at rest) it is the one of the step before.
    if (!gravity_valid_ || !same_bits(gravity_at_, pos_)) {
        std::memcpy(gravity_at_, pos_, sizeof pos_);
        gravity(pos_, gravity_);
        gravity_valid_ = true;
    }
    const double *g = gravity_;
    for (int j = 0; j < kJoints; ++j) {
        Solver s;
        s.J = p_.inertia[j];
        s.dt = dt;
        s.theta = pos_[j];
        s.w = vel_[j];
        s.base = g[j];
        s.visc = p_.viscous[j];
        s.law[0] = &motor[j];
        s.law[1] = &hand[j];
        // A law with limit 0 is not limited (the hand's push is a plain torque).
        const double mu_k = p_.coulomb[j], mu_s = p_.coulomb[j] * p_.static_ratio;

        double w1 = 0;
        bool held = false; // from rest, static friction holds the joint
        bool moving = std::fabs(vel_[j]) > p_.stuck_speed;
        if (moving) {
            w1 = s.run(vel_[j] > 0 ? -mu_k : mu_k);
            moving = w1 * vel_[j] > 0;
        }
        if (!moving) {
            // At rest, or friction would reverse the motion: the joint stays
            // unless the torque on it beats static friction. The solver
            // starts again from no limit reached (solved in place: copying
            // it costs more than the arithmetic).
            s.sat[0] = s.sat[1] = false;
            bool rest_sat[2];
            double rest_tau[2];
            double n = s.stop_torque(rest_sat, rest_tau);
            if (std::fabs(n) <= mu_s) {
                w1 = 0;
                held = vel_[j] == 0;
                // The laws at rest are the ones stop_torque evaluated.
                for (int i = 0; i < 2; ++i) {
                    if (rest_sat[i]) {
                        s.sat[i] = true;
                        s.sat_tau[i] = rest_tau[i];
                    }
                }
            } else {
                w1 = s.run(n > 0 ? -mu_k : mu_k);
                if (w1 * n < 0) w1 = 0;
            }
        }

        double th1 = pos_[j] + dt * w1;
        if (th1 > p_.stop) {
            th1 = p_.stop;
            if (w1 > 0) w1 = 0;
            if (pos_[j] < p_.stop) ++stop_hits_;
        } else if (th1 < -p_.stop) {
            th1 = -p_.stop;
            if (w1 < 0) w1 = 0;
            if (pos_[j] > -p_.stop) ++stop_hits_;
        }
        motor_tau[j] = s.torque(0, w1);
        hand_tau[j] = s.torque(1, w1);
        pos_[j] = th1;
        vel_[j] = w1;
        at_rest = at_rest && held;
    }
    rest_.valid = at_rest;
    if (at_rest) {
        std::memcpy(rest_.pos, pos0, sizeof pos0);
        std::memcpy(rest_.vel, vel0, sizeof vel0);
        std::memcpy(rest_.motor, motor, sizeof rest_.motor);
        std::memcpy(rest_.hand, hand, sizeof rest_.hand);
        std::memcpy(rest_.pos_after, pos_, sizeof pos_);
        std::memcpy(rest_.motor_tau, motor_tau, sizeof rest_.motor_tau);
        std::memcpy(rest_.hand_tau, hand_tau, sizeof rest_.hand_tau);
        // Held joints keep their angles and velocities, unless a -0 turned +0.
        rest_.fixed = same_bits(pos0, pos_) && same_bits(vel0, vel_);
        rest_here_ = rest_.fixed;
    }
}

std::string ArmDynamics::save() const
{
    std::string out;
    char buf[64];
    for (int j = 0; j < kJoints; ++j) {
        std::snprintf(buf, sizeof buf, "%s%.17g %.17g", j ? " " : "", pos_[j], vel_[j]);
        out += buf;
    }
    out += " " + std::to_string(stop_hits_);
    return out;
}

bool ArmDynamics::restore(const std::string &line)
{
    std::istringstream in(line);
    double p[kJoints], v[kJoints];
    for (int j = 0; j < kJoints; ++j) in >> p[j] >> v[j];
    if (!in) return false;
    for (int j = 0; j < kJoints; ++j) set(j, p[j], v[j]);
    long hits = 0;
    if (in >> hits) stop_hits_ = hits; // lines saved before the count have none
    return true;
}

} // namespace world
