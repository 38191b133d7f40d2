/*
 * The force path's energy books: what the host's torques and the contact's
 * spring put into the arm, from the measured joint angles each cycle, and
 * the damping that bleeds the arm once they have put in more than they took
 * out. Motors' sign convention; SI units (J, W); joints 1 to 5 (the sixth
 * takes no force). Single precision: energies of a few joules to the
 * microjoule. Nothing here allocates.
 *
 * The tank holds what the force path may still give the arm beyond what it
 * has taken from it. It starts full (kTankJ, the allowance). It fills by
 * the work the arm does against the host's torques and by the energy the
 * board throws away from the contact's spring (a proxy moved back towards
 * the tool, a gain that fades), and refills by kRefillW once the arm has
 * been at rest for kStillCycles (every joint below kRestSpeed: a swing,
 * turns included, never earns new credit). Once the force path has drawn
 * it into the reserve (below kReserveJ, where the damping comes in), the
 * refill waits until the host's torques have also been quiet (each below
 * kQuietTorque) for kStillCycles: a loop that pumped and was brought to
 * rest still pushes the arm, and given its allowance back it would swing up
 * again at the next small disturbance. It drains by the work the host's
 * torques do on the arm and by any energy a new proxy or gain adds to the
 * spring. What the damping below takes out is not credited back: the tank
 * counts the force path alone, so a loop that only breaks even against the
 * damping still runs it down.
 *
 * Work is counted from positions, not sampled speeds: a torque held over a
 * cycle does exactly tau (q_new - q_old) of work, and a spring with a fixed
 * rest point gives back exactly the change of its stored energy, so the
 * books do not depend on how the motion went within the cycle. Which
 * cycle's torque acted over the step a cycle measures depends on where the
 * motor service's pass falls between two cycles (its frame goes out after
 * the cycle, the reply that measures the motion comes one or more passes
 * later): the work is counted with whichever of the last kLag cycles'
 * torques did the most.
 *
 * Below kReserveJ every joint gets damping in its kd field, growing as the
 * tank runs low to the field's top when it is empty, and below empty at
 * least enough to dissipate the deficit in one cycle at the measured
 * speeds. Damping only takes energy out, so it never pushes against the
 * hold or the soft limits; where the field's top cannot take out what the
 * force path puts in, the watchdog (energy_watchdog.h) fades the path out.
 * The contact's spring runs in the motors and is not
 * scaled; its stored energy may grow from one cycle to the next by
 * kContactRateW at most, and only out of the tank.
 */
#ifndef PASSIVITY_OBSERVER_H
#define PASSIVITY_OBSERVER_H

#include <stdint.h>

#include "joint_hold.h"
#include "joint_vector.h"

class PassivityObserver {
public:
    static constexpr int kJoints = 5;
    static constexpr int kLag = 4; /* cycles of torque that may act over one measured step */
    static constexpr double kTankJ = 0.5;        /* the allowance, and the tank's top */
    static constexpr double kRefillW = 0.1;      /* the allowance's return, at rest */
    static constexpr double kRestSpeed = 0.05;   /* rad/s */
    static constexpr double kReserveJ = 0.25;    /* below this the damping comes in */
    static constexpr int kStillCycles = 100;     /* at rest this long (0.5 s) before it refills */
    static constexpr double kQuietTorque = 0.05; /* N·m: the host has let go */
    static constexpr double kContactRateW = 1.0; /* a spring's stored energy may grow at most this fast */

    explicit PassivityObserver(double dt);

    /* Drag (re)starts: a full tank and no interval behind. */
    void restart();
    /* The interval that ends at q (speeds w): the host's torques' work.
     * Returns it (J, on the arm). */
    float account(const DoubleVector &q, const DoubleVector &w);
    /* Most the contact's spring may store this cycle, given what its last
     * rest point and gains store at the present angles. */
    float contactBudget(float stored_now) const;
    /* The contact now stores stored (its spring before: stored_now).
     * Returns the energy the change added (below zero: thrown away). */
    float contactRendered(float stored_now, float stored);
    /* The damping for the tank's level, into out's kd; notes the host's
     * torques (host[i], their share of out's torque) for the next
     * intervals. */
    void bleed(const DoubleVector &w, const float host[kJoints], JointImpedance &out);

    float tank() const { return tank_; }
    /* Damping added to joint i this cycle. */
    float damping(int i) const { return added_kd_[i]; }

private:
    bool hostQuiet() const;

    float dt_;
    float tank_;
    bool valid_ = false;
    int still_ = 0;
    bool drawn_ = false; /* drawn into the reserve: refills once the host lets go */
    int quiet_ = 0;
    float q_[kJoints];
    /* [0]: the last cycle's, then older. */
    float torque_[kLag][kJoints];
    float added_kd_[kJoints];
};

#endif
