/*
 * Produces a jerk-limited position command for one axis with a state machine that advances by
 * calls, not by a clock. Waiting calls latch start and target and echo the start; once requested,
 * one call goes to plan(), which fixes the phase end times and the distance reached at each. run()
 * then turns the sample count into a time and picks the phase, ending on the target. Keep
 * planEnable_ set until planDone_ is seen: if the request is already gone, the finishing call
 * clears planDone_ before returning.
 */
#include "sCurve_trajectory.h"

#include <math.h>

sCurve_trajectory::sCurve_trajectory()
    : planCnt_(0), planTime_(0.0f), vMax_(0.0f), aMax_(0.0f), sampleTime_(200.0f), s1_(0.0f), s2_(0.0f),
      s3_(0.0f), s4_(0.0f), s5_(0.0f), t1_(0.0f), t2_(0.0f), t3_(0.0f), t4_(0.0f), t5_(0.0f), v1_(0.0f),
      sa_(0.0f), sb_(0.0f), sv_(0.0f), sTotal_(0.0f), direction_(false), pStart_(0.0f), pTarget_(0.0f),
      planEnable_(false), planBusy_(false), planDone_(false), state_(kWaiting), vSet_(0.25f), jSet_(50.0f)
{
}

void sCurve_trajectory::reset()
{
    state_ = kWaiting;
    planEnable_ = false;
    planBusy_ = false;
    planDone_ = false;
    planCnt_ = 0;
}

void sCurve_trajectory::sCurvePlan(float starPos, float endPos, float &pcmd)
{
    switch (state_) {
    case kWaiting:
        // Both limits are divisors in plan(), so a zero or negative one keeps the planner waiting.
        if ((double)vSet_ > 1e-6 && (double)jSet_ > 1e-6 && planEnable_) {
            planBusy_ = true;
            planDone_ = false;
            state_ = kPlanning;
        }
        planCnt_ = 0;
        planTime_ = 0.0f;
        pStart_ = starPos;
        pTarget_ = endPos;
        vMax_ = 0.0f;
        aMax_ = 0.0f;
        pcmd = starPos;
        break;
    case kPlanning:
        plan();
        break;
    case kRunning:
        run(pcmd);
        break;
    case kFinished:
        planDone_ = true;
        planBusy_ = false;
        if (!planEnable_) {
            state_ = kWaiting;
            planDone_ = false;
        }
        break;
    default:
        break;
    }
}

void sCurve_trajectory::plan()
{
    // Jerk raises the acceleration for T and lowers it for T, ending at vSet_ = jSet_ * T^2. With
    // 0.25 and 50, T is 0.0707 and each ramp covers vSet_ * T = 0.0177, so only moves beyond
    // 0.0354 cruise.
    const float T = squareRoot(vSet_ / jSet_);
    planTime_ = T;
    aMax_ = T * jSet_;
    v1_ = aMax_ * 0.5f * T;
    sa_ = jSet_ * (1.0f / 6.0f) * T * T * T;
    sb_ = T * v1_ + T * (vSet_ - v1_) - sa_;
    sTotal_ = fabsf(pTarget_ - pStart_);

    if (sTotal_ > 2.0f * (sa_ + sb_)) {
        vMax_ = vSet_;
        t1_ = T;
        t2_ = 2.0f * T;
        sv_ = sTotal_ - 2.0f * (sa_ + sb_);
        t3_ = t2_ + sv_ / vSet_;
        t4_ = t3_ + T;
        t5_ = t4_ + T;
    } else {
        /* Peak velocity that covers the distance with the two ramps alone. */
        vMax_ = cubeRoot(jSet_ * sTotal_ * sTotal_ * 0.25f);
        // Two ramps cover 2 * vMax_ * planTime_, hence the cube root above: distance 0.01 at jerk
        // 50 gives vMax_ 0.108 and planTime_ 0.0464. Distance 0 makes all five times 0.
        planTime_ = squareRoot(vMax_ / jSet_);
        aMax_ = planTime_ * jSet_;
        t1_ = planTime_;
        t2_ = 2.0f * planTime_;
        t3_ = t2_;
        t4_ = t3_ + planTime_;
        t5_ = t4_ + planTime_;
    }
    state_ = kRunning;

    const float V = vMax_;
    const float Tp = planTime_;
    // J3 equals V * Tp in both branches, so s2_ comes to V * Tp and s5_ to the whole distance.
    const float J3 = jSet_ * Tp * Tp * Tp;
    s1_ = J3 / 6.0f;
    s2_ = s1_ + V * Tp / 2.0f + J3 / 2.0f - J3 / 6.0f;
    s3_ = s2_ + V * (t3_ - t2_);
    s4_ = s3_ + V * Tp - J3 / 6.0f;
    s5_ = s4_ + J3 / 6.0f;
    direction_ = (pTarget_ < pStart_);
}

void sCurve_trajectory::run(float &pcmd)
{
    // sampleTime_ is a rate: at 200, count 1 means 0.005 s. It and jSet_ are read at every sample,
    // so changing either during a run breaks the match with the planned times and distances.
    const float t = (float)planCnt_ / sampleTime_;
    const float V = vMax_;
    const float j = jSet_;
    const float T = planTime_;
    const double sign = direction_ ? -1.0 : 1.0;

    if (t <= t1_) {
        const double dist = (double)j * cube(t) / 6.0;
        pcmd = (float)((double)pStart_ + sign * dist);
    } else if (t <= t2_) {
        const float tau = t - t1_;
        const float lower = s1_ + (V / 2.0f) * tau + (j * T) * tau * tau / 2.0f;
        const double dist = (double)lower - (double)j * cube(tau) / 6.0;
        pcmd = (float)((double)pStart_ + sign * dist);
    } else if (t <= t3_) {
        const float tau = t - t2_;
        const float dist = s2_ + V * tau;
        pcmd = direction_ ? pStart_ - dist : pStart_ + dist;
    } else if (t <= t4_) {
        const float tau = t - t3_;
        const float lower = s3_ + V * tau;
        const double dist = (double)lower - (double)j * cube(tau) / 6.0;
        pcmd = (float)((double)pStart_ + sign * dist);
    } else if (t <= t5_) {
        const float tau = t - t4_;
        const float lower = s4_ + (V / 2.0f) * tau - (j * T) * tau * tau / 2.0f;
        const double dist = (double)lower + (double)j * cube(tau) / 6.0;
        pcmd = (float)((double)pStart_ + sign * dist);
    } else {
        state_ = kFinished;
        /* The last sample falls short of the target by up to one partial
         * step; end on the target itself in both directions. */
        pcmd = pTarget_;
    }
    planCnt_++;
}
