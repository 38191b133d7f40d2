#include "energy_watchdog.h"

#include <math.h>

namespace {
constexpr float kStep = 1.0f / (float)EnergyWatchdog::kFadeCycles;

/* Fastest of joints 1 to 5 (the sixth takes no force). */
float fastest(const DoubleVector &w)
{
    float top = 0.0f;
    for (int i = 0; i < 5; i++) {
        const float s = fabsf((float)w[i]);
        top = s > top ? s : top;
    }
    return isfinite(top) ? top : 0.0f;
}
} // namespace

EnergyWatchdog::EnergyWatchdog() { restart(); }

void EnergyWatchdog::restart()
{
    for (int i = 0; i < kWindow; i++) {
        energy_[i] = 0.0f;
        speed_[i] = 0.0f;
    }
    head_ = 0;
    sum_ = 0.0f;
    tripped_ = false;
    calm_ = 0;
    gain_ = 1.0f;
}

EnergyWatchdog::Event EnergyWatchdog::observe(float injected, const DoubleVector &w)
{
    const float speed = fastest(w);
    const float e = isfinite(injected) ? injected : 0.0f;
    /* The slot that leaves holds the cycle half a second ago. */
    const float then = speed_[head_];
    sum_ += e - energy_[head_];
    energy_[head_] = e;
    speed_[head_] = speed;
    head_ = head_ + 1 < kWindow ? head_ + 1 : 0;
    if (head_ == 0) {
        /* Once a window, the running sum afresh: its rounding does not pile up. */
        sum_ = 0.0f;
        for (int i = 0; i < kWindow; i++) {
            sum_ += energy_[i];
        }
    }

    Event event = kNothing;
    if (!tripped_) {
        if (sum_ > (float)kBoundJ && speed > then && speed >= (float)kSpeedFloor) {
            tripped_ = true;
            calm_ = 0;
            trip_energy_ = sum_;
            trip_speed_ = speed;
            event = kTripped;
        }
    } else {
        calm_ = speed < (float)kCalmSpeed ? calm_ + 1 : 0;
        if (calm_ >= kCalmCycles) {
            tripped_ = false;
            /* The window starts over: what was put in before the trip is
             * not held against the force path again. */
            for (int i = 0; i < kWindow; i++) {
                energy_[i] = 0.0f;
            }
            sum_ = 0.0f;
            event = kRecovered;
        }
    }
    gain_ += tripped_ ? -kStep : kStep;
    gain_ = gain_ < 0.0f ? 0.0f : (gain_ > 1.0f ? 1.0f : gain_);
    return event;
}
