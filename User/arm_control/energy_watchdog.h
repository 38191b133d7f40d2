/*
 * The force path's last line: by what the board sees alone. When the force
 * path has put more than kBoundJ into the arm over the last half second
 * (the host's work and what the board added to the contact's spring, net)
 * while the fastest joint is faster than half a second before and at least
 * kSpeedFloor, the force path fades out over kFadeCycles. It fades back in
 * once every joint has stayed below kCalmSpeed for kCalmCycles. Nothing
 * here allocates; one cycle's update is a few additions.
 */
#ifndef ENERGY_WATCHDOG_H
#define ENERGY_WATCHDOG_H

#include <stdint.h>

#include "joint_vector.h"

class EnergyWatchdog {
public:
    static constexpr int kWindow = 100;         /* cycles: 0.5 s */
    static constexpr double kBoundJ = 0.5;
    static constexpr double kSpeedFloor = 0.5;  /* rad/s */
    static constexpr double kCalmSpeed = 0.1;   /* rad/s */
    static constexpr int kCalmCycles = 200;     /* 1 s */
    static constexpr int kFadeCycles = 20;      /* 100 ms */

    enum Event : uint8_t { kNothing, kTripped, kRecovered };

    EnergyWatchdog();
    /* Drag (re)starts: an empty window, the force path on. */
    void restart();
    /* One cycle: the energy the force path put in over it and the joints'
     * speeds now. */
    Event observe(float injected, const DoubleVector &w);
    /* 1 on, falling to 0 once tripped and back once calm. */
    float gain() const { return gain_; }
    bool tripped() const { return tripped_; }
    /* The window's energy and the fastest joint's speed at the last trip. */
    float tripEnergy() const { return trip_energy_; }
    float tripSpeed() const { return trip_speed_; }

private:
    float energy_[kWindow];
    float speed_[kWindow];
    int head_ = 0;
    float sum_ = 0.0f;
    bool tripped_ = false;
    int calm_ = 0;
    float gain_ = 1.0f;
    float trip_energy_ = 0.0f;
    float trip_speed_ = 0.0f;
};

#endif
