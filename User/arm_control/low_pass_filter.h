/*
 * First-order low-pass filters of the control cycle, bilinear at 5 ms with
 * fixed coefficients: 3 Hz for the joint torque vector, 0.5 Hz for a force
 * component. The first sample passes through and seeds the state, so there
 * is no transient from zero.
 */
#ifndef LOW_PASS_FILTER_H
#define LOW_PASS_FILTER_H

#include <stdint.h>

#include "joint_vector.h"

class LowPassFilter {
public:
    bool first_cycle_flag_;
    int32_t dim_;
    DoubleVector tor_out_;
    DoubleVector tor_out_d1_;
    DoubleVector tor_in_d1_;
    double pos_out_;
    double pos_out_d1_;
    double pos_in_d1_;

    explicit LowPassFilter(double dim);

    /* One step on elements 0 .. dim_-1 of a torque vector (3 Hz). */
    DoubleVector lowPass(const DoubleVector &tor_in);
    /* One step of the scalar form (0.5 Hz). */
    double lowPass(double pos);
    /* Forgets the history: the next sample passes through and seeds it. */
    void reset();
};

#endif
