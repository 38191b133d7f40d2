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

#include <math.h>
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

    /* x cubed in double precision, as the running step forms its j * t^3 / 6
     * terms. The square of a single-precision value is exact in double
     * precision (24 + 24 bits of mantissa), so the product rounds only once,
     * the same result a power function gives (to within its own last-place
     * error) at a small part of the cost of a software pow on the board. */
    static double cube(float x)
    {
        const double d = x;
        return d * d * d;
    }

    /* The planning step's roots, rounded to single precision. The square
     * root of a single-precision value rounded once to single precision is
     * the double-precision root rounded to single precision (double has more
     * than twice the bits plus two), and the unit computes it in one
     * instruction. The cube root is the power 1/3 in double precision, by
     * the cheaper dedicated routine. */
    static float squareRoot(float x) { return sqrtf(x); }
    static float cubeRoot(float x) { return (float)cbrt((double)x); }

private:
    void plan();
    void run(float &pcmd);
};

#endif
