/*
 * Turns push, move and flick requests into one torque law per joint, recomputed on every call to
 * law(). The request methods only fill the joint's Hand record; law() reads it against the step's
 * end time and also ends timed holds, so a move or flick lets go only when law() is called.
 * set_kind() keeps the held_ bit that acting() reads in line with each record's kind.
 */
#include "operator_hand.h"

#include <cmath>
#include <sstream>

namespace world {
namespace {

constexpr hostk::TimeNs kHandSettle = 200 * hostk::kNsPerMs; // hand holds after a move
constexpr double kHandStiffness = 300.0;                     // N·m/rad
constexpr double kHandDamping = 10.0;                        // N·m·s/rad
// Reached at a standing error of 25/300 = 0.083 rad, beyond which the joint lags the setpoint.
constexpr double kHandMax = 25.0;                            // N·m

} // namespace

bool OperatorHand::law(int j, hostk::TimeNs t, TorqueLaw &out)
{
    TorqueLaw l;
    Hand &h = hand_[j];
    if (h.kind == Hand::Push) {
        l.c = h.torque;
    } else if (h.kind == Hand::Move) {
        if (t >= h.t1 + kHandSettle) {
            set_kind(j, Hand::None);
            return update_law(out, l);
        }
        // A smooth (half-cosine) path from where the joint was to the target.
        double sp = h.to, sp_vel = 0;
        if (t < h.t1) {
            double T = (double)(h.t1 - h.t0) / 1e9;
            double x = (double)(t - h.t0) / 1e9 / T;
            // Speed is zero at both ends. From 0 to 1 rad over 2 s, halfway gives sp = 0.5 rad and
            // sp_vel = pi/4 = 0.785 rad/s.
            sp = h.from + (h.to - h.from) * (1 - std::cos(M_PI * x)) / 2;
            sp_vel = (h.to - h.from) * M_PI / (2 * T) * std::sin(M_PI * x);
        }
        // The setpoint's share of the spring and damper; k and d carry the share that depends on
        // the joint's own angle and speed.
        l.c = kHandStiffness * sp + kHandDamping * sp_vel;
        l.k = kHandStiffness;
        l.d = kHandDamping;
        l.limit = kHandMax;
    } else if (h.kind == Hand::Flick) {
        // No settle time here, unlike a move: holding on would brake the joint.
        if (t >= h.t1) {
            set_kind(j, Hand::None);
            return update_law(out, l);
        }
        // A setpoint that runs at the speed from the start: the hand takes
        // the joint up to it and lets go on time, the joint still running.
        const double sp = h.from + h.torque * (double)(t - h.t0) / 1e9;
        l.c = kHandStiffness * sp + kHandDamping * h.torque;
        l.k = kHandStiffness;
        l.d = kHandDamping;
        l.limit = kHandMax;
    }
    return update_law(out, l);
}

void OperatorHand::set_kind(int j, Hand::Kind kind)
{
    hand_[j].kind = kind;
    if (kind == Hand::None)
        held_ &= ~(1u << j);
    else
        held_ |= 1u << j;
}

void OperatorHand::push(int j, double nm)
{
    hand_[j] = Hand{};
    // Resetting the record leaves the held_ bit of an earlier hold set, so it is cleared here.
    set_kind(j, Hand::None);
    if (nm != 0) {
        set_kind(j, Hand::Push);
        hand_[j].torque = nm;
    }
}

// A timed hold of joint j from `from`, lasting `seconds` (at least 1 ns).
OperatorHand::Hand &OperatorHand::take(int j, Hand::Kind kind, double from, hostk::TimeNs t0, double seconds)
{
    Hand &h = hand_[j];
    h = Hand{};
    set_kind(j, kind);
    h.from = from;
    h.t0 = t0;
    h.t1 = h.t0 + (hostk::TimeNs)std::llround(seconds * 1e9);
    // Keeps law() from dividing by a zero duration.
    if (h.t1 <= h.t0) h.t1 = h.t0 + 1;
    return h;
}

void OperatorHand::move(int j, double from, double to, hostk::TimeNs t0, double seconds)
{
    take(j, Hand::Move, from, t0, seconds).to = to;
}

void OperatorHand::flick(int j, double from, double vel, hostk::TimeNs t0, double seconds)
{
    take(j, Hand::Flick, from, t0, seconds).torque = vel;
}

std::string OperatorHand::save() const
{
    std::ostringstream out;
    // 17 digits bring each double back exactly.
    out.precision(17);
    for (int j = 0; j < kJoints; ++j) {
        const Hand &h = hand_[j];
        out << (j ? " " : "") << (int)h.kind << " " << h.torque << " " << h.from << " " << h.to << " " << h.t0 << " "
            << h.t1 << " " << hand_tau_[j];
    }
    return out.str();
}

void OperatorHand::restore(const std::string &line)
{
    std::istringstream in(line);
    for (int j = 0; j < kJoints; ++j) {
        int kind;
        Hand h;
        double tau;
        in >> kind >> h.torque >> h.from >> h.to >> h.t0 >> h.t1 >> tau;
        // A bad entry stops here: earlier joints stay restored, this and later ones keep their
        // state.
        if (!in || kind < 0 || kind > 3) return;
        hand_[j] = h;
        // After the copy, which would reset the kind to None.
        set_kind(j, (Hand::Kind)kind);
        hand_tau_[j] = tau;
    }
}

} // namespace world
