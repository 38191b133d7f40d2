/*
 * Runs a recursive filter in two forms, vector and scalar, each output built from the previous
 * output plus the current and previous inputs. Both forms share first_cycle_flag_, so one object
 * should serve one form: whichever runs second would skip seeding and start from zeros.
 */
#include "low_pass_filter.h"

namespace {
/* 3 Hz and 0.5 Hz at 200 Hz sampling; used as given, never recomputed. */
constexpr double kTorA = 0.909993668824279;
// A + 2B is 1 in both pairs, so a constant input is reproduced without gain error.
constexpr double kTorB = 0.04500316558786;
constexpr double kPosA = 0.9844144453917;
constexpr double kPosB = 0.00779277730415;
} // namespace

LowPassFilter::LowPassFilter(double dim)
    : first_cycle_flag_(true), dim_((int32_t)dim), pos_out_(0.0), pos_out_d1_(0.0), pos_in_d1_(0.0)
{
    // Bounds the loops below to the vectors' capacity.
    if (dim_ < 0) {
        dim_ = 0;
    } else if (dim_ > (int32_t)JOINT_VECTOR_CAPACITY) {
        dim_ = (int32_t)JOINT_VECTOR_CAPACITY;
    }
}

DoubleVector LowPassFilter::lowPass(const DoubleVector &tor_in)
{
    if (first_cycle_flag_) {
        for (int32_t i = 0; i < dim_; i++) {
            tor_out_[i] = tor_in[i];
            tor_out_d1_[i] = tor_in[i];
            tor_in_d1_[i] = tor_in[i];
        }
        first_cycle_flag_ = false;
    } else {
        for (int32_t i = 0; i < dim_; i++) {
            tor_out_[i] = kTorA * tor_out_d1_[i] + kTorB * tor_in[i] + kTorB * tor_in_d1_[i];
            tor_out_d1_[i] = tor_out_[i];
            tor_in_d1_[i] = tor_in[i];
        }
    }
    return tor_out_;
}

double LowPassFilter::lowPass(double pos)
{
    if (first_cycle_flag_) {
        pos_out_ = pos;
        pos_out_d1_ = pos;
        pos_in_d1_ = pos;
        first_cycle_flag_ = false;
    } else {
        // Seeded at 0, an input step to 10 N gives about 0.078, then 0.233.
        pos_out_ = kPosA * pos_out_d1_ + kPosB * pos + kPosB * pos_in_d1_;
        pos_out_d1_ = pos_out_;
        pos_in_d1_ = pos;
    }
    return pos_out_;
}

void LowPassFilter::reset()
{
    // Also clears a NaN, which would otherwise recirculate through the previous output
    // indefinitely.
    first_cycle_flag_ = true;
    for (int32_t i = 0; i < dim_; i++) {
        tor_out_[i] = 0.0;
        tor_out_d1_[i] = 0.0;
        tor_in_d1_[i] = 0.0;
    }
    pos_out_ = 0.0;
    pos_out_d1_ = 0.0;
    pos_in_d1_ = 0.0;
}
