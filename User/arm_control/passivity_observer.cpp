#include "passivity_observer.h"

#include <math.h>

namespace {
constexpr float kTank = (float)PassivityObserver::kTankJ;
constexpr float kMaxKd = (float)JointHold::kMaxKd;
/* Below this sum of squared speeds (rad^2/s^2) the arm is at rest: the
 * deficit cannot be dissipated this cycle, and the damping is the field's. */
constexpr float kRestSpeed2 = 1e-6f;
constexpr float kReserve = (float)PassivityObserver::kReserveJ;
constexpr float kPerReserve = 1.0f / kReserve;
} // namespace

PassivityObserver::PassivityObserver(double dt) : dt_((float)dt), tank_(kTank)
{
    restart();
}

void PassivityObserver::restart()
{
    tank_ = kTank;
    valid_ = false;
    still_ = 0;
    drawn_ = false;
    quiet_ = 0;
    for (int i = 0; i < kJoints; i++) {
        q_[i] = 0.0f;
        added_kd_[i] = 0.0f;
        for (int k = 0; k < kLag; k++) {
            torque_[k][i] = 0.0f;
        }
    }
}

float PassivityObserver::account(const DoubleVector &q, const DoubleVector &w)
{
    float work[kLag] = {};
    bool finite = true;
    bool rest = true;
    for (int i = 0; i < kJoints; i++) {
        const float qi = (float)q[i];
        rest = rest && fabsf((float)w[i]) < (float)kRestSpeed;
        if (!isfinite(qi)) {
            finite = false;
            continue;
        }
        const float step = qi - q_[i];
        for (int k = 0; k < kLag; k++) {
            work[k] += torque_[k][i] * step;
        }
        q_[i] = qi;
    }
    float most = work[0];
    for (int k = 1; k < kLag; k++) {
        most = work[k] > most ? work[k] : most;
    }
    if (!valid_ || !finite) {
        /* No interval behind (drag just started, or an angle went wrong):
         * nothing to count. */
        valid_ = finite;
        return 0.0f;
    }
    /* At rest for a while, not in a swing's turn; once the damping has
     * come in, with the host's torques quiet as long too. */
    still_ = rest ? (still_ < kStillCycles ? still_ + 1 : kStillCycles) : 0;
    quiet_ = hostQuiet() ? (quiet_ < kStillCycles ? quiet_ + 1 : kStillCycles) : 0;
    drawn_ = (drawn_ || tank_ < kReserve) && quiet_ < kStillCycles;
    const bool refill = still_ >= kStillCycles && !drawn_;
    tank_ += -most + (refill ? (float)kRefillW * dt_ : 0.0f);
    tank_ = tank_ < kTank ? tank_ : kTank;
    return most;
}

bool PassivityObserver::hostQuiet() const
{
    for (int i = 0; i < kJoints; i++) {
        if (!(fabsf(torque_[0][i]) < (float)kQuietTorque)) {
            return false;
        }
    }
    return true;
}

float PassivityObserver::contactBudget(float stored_now) const
{
    const float rate = (float)kContactRateW * dt_;
    const float room = tank_ < rate ? tank_ : rate;
    return stored_now + (room > 0.0f ? room : 0.0f);
}

float PassivityObserver::contactRendered(float stored_now, float stored)
{
    const float added = stored - stored_now;
    if (isfinite(added)) {
        tank_ -= added;
        tank_ = tank_ < kTank ? tank_ : kTank;
        return added;
    }
    return 0.0f;
}

void PassivityObserver::bleed(const DoubleVector &w, const float host[kJoints], JointImpedance &out)
{
    float speed2 = 0.0f;
    for (int i = 0; i < kJoints; i++) {
        const float wi = (float)w[i];
        speed2 += isfinite(wi) ? wi * wi : 0.0f;
    }
    /* Damping that grows as the tank runs low, up to the field's top when
     * it is empty: a loop that keeps taking from the tank meets more and
     * more of it, without an on-off edge a loop could lock onto. Below
     * empty, at least what takes the deficit out in one cycle at these
     * speeds. */
    float want = 0.0f;
    if (tank_ < kReserve) {
        want = kMaxKd * (kReserve - tank_) * kPerReserve;
        if (tank_ < 0.0f && speed2 > kRestSpeed2) {
            const float deficit = -tank_ / (speed2 * dt_);
            want = deficit > want ? deficit : want;
        }
    }
    for (int i = 0; i < kJoints; i++) {
        const float room = kMaxKd - out.kd[i];
        const float add = want < room ? want : (room > 0.0f ? room : 0.0f);
        out.kd[i] += add;
        added_kd_[i] = add;
        const float tau = isfinite(host[i]) ? host[i] : 0.0f;
        for (int k = kLag - 1; k > 0; k--) {
            torque_[k][i] = torque_[k - 1][i];
        }
        torque_[0][i] = tau;
    }
}
