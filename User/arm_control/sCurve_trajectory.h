/*
 * One-axis jerk-limited position profile, sampled once per control period.
 * Five phases (jerk +j, -j, cruise, -j, +j); short moves skip the cruise and
 * peak below vSet_. The caller sets planEnable_ and calls sCurvePlan every
 * period; when planDone_ shows, it clears planEnable_ and the next call
 * returns the planner to waiting.
 *
 * Values are single precision as the board's FPU computes them; the few
 * steps that need the range or accuracy (roots, powers, cubic terms and the
 * final sums) are formed in double precision and rounded back.
 */
#ifndef SCURVE_TRAJECTORY_H
#define SCURVE_TRAJECTORY_H

#include <stdint.h>

class sCurve_trajectory {
public:
    enum : int32_t { kWaiting = 1, kPlanning = 2, kRunning = 10, kFinished = 60 };

    int32_t planCnt_;
    float planTime_;
    float vMax_;
    float aMax_;
    float sampleTime_;
    float s1_, s2_, s3_, s4_, s5_;
    float t1_, t2_, t3_, t4_, t5_;
    float v1_;
    float sa_, sb_;
    float sv_;
    float sTotal_;
    bool direction_;
    float pStart_, pTarget_;
    bool planEnable_;
    bool planBusy_;
    bool planDone_;
    int32_t state_;
    float vSet_;
    float jSet_;

    sCurve_trajectory();

    /* One sample. starPos/endPos are latched only while waiting; pcmd is
     * written while waiting and while running, left alone otherwise. */
    void sCurvePlan(float starPos, float endPos, float &pcmd);

    /* Abandons any profile and returns to waiting with the request cleared;
     * vSet_, jSet_ and sampleTime_ are kept. */
    void reset();

private:
    void plan();
    void run(float &pcmd);
};

#endif
