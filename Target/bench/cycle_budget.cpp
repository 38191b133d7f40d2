/*
 * Cycle budget of the arm's control cycle on the board's instruction set.
 *
 * Runs on QEMU's mps2-an500 (a Cortex-M7) with -icount shift=0, where
 * SysTick counts one tick per 40 instructions (checked below with a loop of
 * known length). The real Interpolator and Robot drive six ArmMotor drivers;
 * the motor service sends their frames through the CAN dispatch and the
 * motors' replies come back through the receive interrupt path. Each
 * scenario prints min / median / max instructions per interpolatorCallback
 * and the share of the 5 ms period at 550 MHz for a CPI of 1 (bounds 0.5
 * and 2). Speed is reported, never judged: the program fails only when the
 * counter does not calibrate or a scenario does not run its course.
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "arm_motor.h"
#include "bench_port.h"
#include "can_interface.h"
#include "driver_can.h"
#include "elog.h"
#include "fdcan.h"
#include "icount.h"
#include "interpolator.h"
#include "motor_thread.h"
#include "robot.h"
#include "robot_para.h"
#include "sCurve_trajectory.h"
#include "semihost.h"
#include "torque_model.h"

#ifndef BENCH_FPU
#define BENCH_FPU "?"
#endif

namespace {

constexpr uint32_t kPeriodMs = 5;
constexpr double kCoreHz = 550e6;
constexpr double kPeriodS = 0.005;
constexpr uint32_t kMaxSamples = 80000;

uint32_t samples[kMaxSamples];
uint32_t service_samples[kMaxSamples];
uint32_t total_samples[kMaxSamples]; /* cycle + service pass + its interrupts */
uint32_t sorted[kMaxSamples];
uint32_t overhead_ticks; /* cost of the two counter reads themselves */

Robot *robot;
RobotPara *para;
Interpolator *ip;
uint32_t next_cycle_ms;

int cmp_u32(const void *a, const void *b)
{
    uint32_t x = *(const uint32_t *)a, y = *(const uint32_t *)b;
    return x < y ? -1 : (x > y ? 1 : 0);
}

uint32_t measured(uint32_t t0, uint32_t t1)
{
    uint32_t ticks = icount_ticks(t0, t1);
    ticks = ticks > overhead_ticks ? ticks - overhead_ticks : 0;
    return ticks * ICOUNT_PER_TICK;
}

/* One 5 ms period: the control cycle (measured), then one motor service
 * pass (measured separately; it runs in the timer thread on the board). */
void period(uint32_t *cycle_out, uint32_t *service_out, uint32_t *total_out = nullptr)
{
    bench_advance_to(next_cycle_ms);
    next_cycle_ms = bench_tick() + kPeriodMs;

    uint32_t t0 = icount_now();
    ip->interpolatorCallback();
    uint32_t t1 = icount_now();

    uint64_t isr_before = bench_isr_instructions;
    uint32_t t2 = icount_now();
    MotorThreadCallBack(nullptr);
    uint32_t t3 = icount_now();
    /* The replies' interrupts fall inside the pass; they are counted apart. */
    uint32_t isr = (uint32_t)(bench_isr_instructions - isr_before);
    uint32_t service = measured(t2, t3);

    const uint32_t cycle = measured(t0, t1);
    if (cycle_out)
        *cycle_out = cycle;
    if (service_out)
        *service_out = service > isr ? service - isr : 0;
    if (total_out)
        *total_out = cycle + service;
}

void run(uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        period(nullptr, nullptr);
}

struct Stats {
    uint32_t n, min, median, max;
};

Stats stats(const uint32_t *v, uint32_t n)
{
    memcpy(sorted, v, n * sizeof(v[0]));
    qsort(sorted, n, sizeof(sorted[0]), cmp_u32);
    return Stats{n, sorted[0], sorted[n / 2], sorted[n - 1]};
}

double share(uint32_t instructions, double cpi)
{
    return 100.0 * (double)instructions * cpi / (kCoreHz * kPeriodS);
}

/* The dearest cycle of any scenario so far, against the goal of 2 % of the
 * period at CPI 1 (reported, never judged). */
constexpr double kGoalShare = 2.0;
uint32_t worst_cycle;
const char *worst_name = "";

uint32_t report(const char *name, uint32_t n)
{
    Stats s = stats(samples, n);
    if (s.max > worst_cycle) {
        worst_cycle = s.max;
        worst_name = name;
    }
    Stats sv = stats(service_samples, n);
    Stats st = stats(total_samples, n);
    printf("%-28s %6lu %8lu %8lu %8lu   %6.3f %%  (%.3f .. %.3f %%)  max %6.3f %%   service %6lu  period %6lu "
           "(%.3f %%)\n",
           name, (unsigned long)s.n, (unsigned long)s.min, (unsigned long)s.median, (unsigned long)s.max,
           share(s.median, 1.0), share(s.median, 0.5), share(s.median, 2.0), share(s.max, 1.0),
           (unsigned long)sv.median, (unsigned long)st.median, share(st.median, 1.0));
    return s.median;
}

[[noreturn]] void fail(const char *why)
{
    printf("cycle budget: FAILED: %s\n", why);
    fflush(stdout);
    sh_exit(1);
}

/* ---- the counter --------------------------------------------------------- */

void calibrate()
{
    uint32_t t0 = icount_now();
    uint32_t t1 = icount_now();
    overhead_ticks = icount_ticks(t0, t1);

    const uint32_t n1 = 100000, n2 = 1100000;
    t0 = icount_now();
    icount_spin(n1);
    t1 = icount_now();
    uint32_t a = icount_ticks(t0, t1);
    t0 = icount_now();
    icount_spin(n2);
    t1 = icount_now();
    uint32_t b = icount_ticks(t0, t1);
    /* The loop runs 2 instructions per pass, so the difference is known. */
    double per_tick = 2.0 * (double)(n2 - n1) / (double)(b - a);
    printf("calibration: %lu loop instructions in %lu SysTick ticks: %.3f instructions a tick "
           "(read overhead %lu ticks)\n",
           (unsigned long)(2 * (n2 - n1)), (unsigned long)(b - a), per_tick, (unsigned long)overhead_ticks);
    if (per_tick < ICOUNT_PER_TICK * 0.99 || per_tick > ICOUNT_PER_TICK * 1.01)
        fail("SysTick does not count 40 instructions a tick (run with -icount shift=0)");
}

/* ---- cost of the arithmetic itself ------------------------------------------ */

template <typename F>
uint32_t per_call(F f, uint32_t reps)
{
    uint32_t t0 = icount_now();
    for (uint32_t i = 0; i < reps; i++)
        f();
    uint32_t t1 = icount_now();
    return measured(t0, t1) / reps;
}

/* Operands of the single-operation timings: 64 values spread over
 * [-3, 3) rad, read as volatile so nothing is folded or hoisted. */
volatile double args_d[64];
volatile float args_f[64];
volatile double vr;
volatile float vf;

template <typename F>
uint32_t per_call_i(F f, uint32_t reps)
{
    uint32_t t0 = icount_now();
    for (uint32_t i = 0; i < reps; i++)
        f(i & 63u, (i + 7u) & 63u);
    uint32_t t1 = icount_now();
    return measured(t0, t1) / reps;
}

void primitives()
{
    for (int i = 0; i < 64; i++) {
        args_d[i] = -3.0 + 6.0 * (double)i / 64.0 + 0.01;
        args_f[i] = (float)args_d[i];
    }
    const uint32_t r = 2048;
    /* What each timing carries besides the operation: the loop, the
     * operand loads and the store. */
    const uint32_t d1 = per_call_i([](uint32_t a, uint32_t) { vr = args_d[a]; }, r);
    const uint32_t d2 = per_call_i([](uint32_t a, uint32_t b) { vr = args_d[a]; (void)args_d[b]; }, r);
    const uint32_t f1 = per_call_i([](uint32_t a, uint32_t) { vf = args_f[a]; }, r);
    const uint32_t f2 = per_call_i([](uint32_t a, uint32_t b) { vf = args_f[a]; (void)args_f[b]; }, r);
    auto net = [](uint32_t n, uint32_t base) { return (unsigned long)(n > base ? n - base : 0); };

    printf("\nper operation, instructions (operands spread over [-3, 3); loop, loads and store taken off):\n");
    printf("  double add %lu, mul %lu, div %lu, sqrt %lu, sin %lu, cos %lu\n",
           net(per_call_i([](uint32_t a, uint32_t b) { vr = args_d[a] + args_d[b]; }, r), d2),
           net(per_call_i([](uint32_t a, uint32_t b) { vr = args_d[a] * args_d[b]; }, r), d2),
           net(per_call_i([](uint32_t a, uint32_t b) { vr = args_d[a] / args_d[b]; }, r), d2),
           net(per_call_i([](uint32_t a, uint32_t) { vr = sqrt(args_d[a] + 3.0); }, r), d1),
           net(per_call_i([](uint32_t a, uint32_t) { vr = sin(args_d[a]); }, r), d1),
           net(per_call_i([](uint32_t a, uint32_t) { vr = cos(args_d[a]); }, r), d1));
    printf("  float  add %lu, mul %lu, div %lu, sinf %lu\n",
           net(per_call_i([](uint32_t a, uint32_t b) { vf = args_f[a] + args_f[b]; }, r), f2),
           net(per_call_i([](uint32_t a, uint32_t b) { vf = args_f[a] * args_f[b]; }, r), f2),
           net(per_call_i([](uint32_t a, uint32_t b) { vf = args_f[a] / args_f[b]; }, r), f2),
           net(per_call_i([](uint32_t a, uint32_t) { vf = sinf(args_f[a]); }, r), f1));
}

/* Where a drag cycle's instructions go: its steps one by one, on the arm's
 * present state (the same calls updateCurrentRobotStatus makes), against
 * the whole cycle's median measured above. */
uint32_t step_sum;

void step(const char *name, uint32_t n, uint32_t times = 1)
{
    printf("  %-44s %7lu", name, (unsigned long)n);
    if (times > 1)
        printf("  x %lu", (unsigned long)times);
    printf("\n");
    step_sum += n * times;
}

void breakdown(uint32_t drag_median)
{
    const uint32_t r = 200;
    DoubleVector q, v, t, g, fr, jx, jy, jz, tor;
    bool en = false;
    robot->getMotorsPosition(q);
    robot->getMotorsVelocity(v);
    robot->getMotorsTorque(t);
    LowPassFilter lp(6), lpx(6);
    double fx = 0, fy = 0, fz = 0;
    printf("\ndrag cycle (feedback, force_type 1) by step, instructions per call:\n");
    step_sum = 0;
    step("read enable, positions, velocities, torques", per_call([&] {
             robot->getEnableStatus(en);
             robot->getMotorsPosition(q);
             robot->getMotorsVelocity(v);
             robot->getMotorsTorque(t);
         }, r));
    step("torque low-pass (6 joints)", per_call([&] { t = lp.lowPass(t); }, r));
    step("force low-pass (one component)", per_call([&] { fx = lpx.lowPass(15.0); }, r), 3);
    step("sines and cosines of the posture (12 calls)", per_call([&] { ArmTrig a(q); (void)a; }, r));
    ArmTrig trig(q);
    step("gravity", per_call([&] { TorqueModel::gravity(trig, g); }, r));
    step("friction", per_call([&] { TorqueModel::friction(v, fr); }, r));
    step("force frame (force_type 1)", per_call([&] { TorqueModel::forceFrame(trig, 15.0, -25.0, 40.0, fx, fy, fz); }, r));
    step("force onto the joints", per_call([&] { TorqueModel::feedbackTorques(trig, fx, fy, fz, jx, jy, jz); }, r));
    step("compose and limit", per_call([&] {
             TorqueModel::compose(g, fr, jx, jy, jz, true, 0.2, tor);
             TorqueModel::limit(tor);
         }, r));
    step("torque targets to the drivers", per_call([&] { robot->setMotorsTorque(tor); }, r));
    printf("  %-44s %7lu\n", "sum of the steps", (unsigned long)step_sum);
    printf("  %-44s %7lu\n", "rest of the cycle (copies, machines, checks)",
           (unsigned long)(drag_median > step_sum ? drag_median - step_sum : 0));

    /* A joint move's dearest cycle is the one that plans its profiles. */
    sCurve_trajectory p;
    p.vSet_ = 0.8f;
    float cmd = 0.0f;
    uint32_t plan_max = 0, run_max = 0;
    p.planEnable_ = true;
    for (int i = 0; i < 400 && !p.planDone_; i++) {
        const int32_t before = p.state_;
        uint32_t t0 = icount_now();
        p.sCurvePlan(0.0f, 1.0f, cmd);
        uint32_t t1 = icount_now();
        uint32_t n = measured(t0, t1);
        if (before == sCurve_trajectory::kPlanning && n > plan_max)
            plan_max = n;
        if (before == sCurve_trajectory::kRunning && n > run_max)
            run_max = n;
    }
    printf("\nS-curve profile of one joint (1 rad): planning step %lu, running step at most %lu\n",
           (unsigned long)plan_max, (unsigned long)run_max);
}

/* ---- scenarios -------------------------------------------------------------- */

void setup()
{
    elog_init();
    elog_start();
    CanStart(&hfdcan1);
    CanRegisterFifo0CallBack(&hfdcan1, DriverCanCallback);

    /* The parameters as the robot's own constructor makes them when the
     * flash holds none: defaults, then one driver per axis. */
    para = new RobotPara();
    para->axis_num = ROBOT_AXIS_MAX;
    para->loadDefault();
    for (int i = 0; i < ROBOT_AXIS_MAX; i++) {
        const ServoInit_TypeDef &m = para->motor_paras[i];
        para->axis_paras[i].ctr_motor_ptr =
            new ArmMotor((int32_t)m.model, m.id, m.mode, m.master_id, m.inverse, (float)m.kp, (float)m.kd);
    }
    robot = new Robot(para);
    if (robot->robotInit() != 0)
        fail("the motors did not initialise");
    ip = new Interpolator(robot);

    /* What the arm service's initialisation does, without its sleeps. */
    ip->setMotorMode(2);
    run(4);
    ip->serve_on_flag_ = true;
    robot->setEnableStatus(ip->serve_on_flag_);
    run(20);
    if (!ip->enable_flag_)
        fail("the motors did not enable");
}

void idle()
{
    const uint32_t n = 400;
    for (uint32_t i = 0; i < n; i++)
        period(&samples[i], &service_samples[i], &total_samples[i]);
    report("idle hold", n);
}

/* A contact whose surface the tool is 3 mm past (host axes: board x, y, z
 * are host y, -x, -z), renewed with every force. */
void pressWall()
{
    double p[3];
    ContactWall::toolPoint(ArmTrig(ip->cur_act_joint_.pos), p);
    const double point[3] = {-p[1], p[0], -(p[2] + 0.003)};
    const double normal[3] = {0.0, 0.0, -1.0};
    if (ip->contact_cmd(point, normal, 2000.0, 10.0, 100) != nullptr)
        fail("the contact was refused");
}

/* Drag with the grip pressed, force feedback on; force_type as given; with
 * wall, a contact the tool is in as well as the force. */
uint32_t drag(const char *name, int32_t force_type, bool feedback, bool wall = false)
{
    para->force_type = force_type;
    ip->force_open(feedback);
    ip->setGraspButtonInfo(false); /* pressed */
    ip->setDragMotion(true);
    for (uint32_t i = 0; i < 50 && ip->drag_state_ != 20; i++)
        period(nullptr, nullptr);
    if (ip->drag_state_ != 20)
        fail("drag mode was not entered");
    DoubleVector force;
    force[0] = 15.0;
    force[1] = -25.0;
    force[2] = 40.0;
    ip->force_feedback_cmd(force);
    if (wall)
        pressWall();

    /* The host renews the force every 20 ms, as a force loop does, so every
     * cycle renders it (a force left alone fades out after 200 ms). The
     * request runs outside the measured cycle, in its own thread on the
     * board. */
    const uint32_t n = 800;
    for (uint32_t i = 0; i < n; i++) {
        if (i % 4 == 3) {
            ip->force_feedback_cmd(force);
            if (wall)
                pressWall();
        }
        /* The bench's hand moves the joints on its sines, with the 49 N
         * force as often as against it: by what the board sees, the force
         * path drives the arm, and the watchdog would fade it out. What is
         * measured here is the cost of the whole path, so it stays on (its
         * books still run every cycle). */
        ip->watchdog_.restart();
        period(&samples[i], &service_samples[i], &total_samples[i]);
    }
    if (ip->drag_state_ != 20)
        fail("drag mode was left on its own");
    if (wall && !(ip->contact_depth_ > 0.0))
        fail("the tool was not in the wall");
    const uint32_t median = report(name, n);

    ip->setDragMotion(false);
    for (uint32_t i = 0; i < 50 && (ip->drag_state_ != 1 || ip->armDragBusy_); i++)
        period(nullptr, nullptr);
    if (ip->drag_state_ != 1)
        fail("drag mode did not end");
    ip->force_open(false);
    run(10);
    return median;
}

void move_joints()
{
    DoubleVector target;
    const double to[6] = {0.5, -0.4, 0.3, 0.6, -0.5, 0.8};
    for (int i = 0; i < 6; i++)
        target[i] = to[i];
    ip->setArmMovJMotion(target, Interpolator::kFollowSpeed);
    uint32_t n = 0;
    bool started = false;
    while (n < kMaxSamples) {
        period(&samples[n], &service_samples[n], &total_samples[n]);
        n++;
        started = started || ip->moveJBusy_;
        if (started && !ip->moveJBusy_)
            break;
    }
    if (!started || ip->moveJBusy_)
        fail("the joint move did not complete");
    report("joint move (speed 0.8)", n);
    /* The busy flags the cycle reads settle one cycle later. */
    run(10);
}

void identify()
{
    if (!ip->requestIdentify())
        fail("identification refused");
    uint32_t n = 0;
    bool started = false;
    while (n < kMaxSamples) {
        period(&samples[n], &service_samples[n], &total_samples[n]);
        n++;
        started = started || ip->identifyBusy_;
        if (started && !ip->identifyBusy_)
            break;
    }
    if (!started || ip->identifyBusy_)
        fail("the identification motion did not complete");
    report("identification motion", n);
}

} // namespace

int main()
{
    icount_init();
    printf("cycle budget: Cortex-M7, FPU %s, double precision %s\n", BENCH_FPU,
           strcmp(BENCH_FPU, "fpv5-d16") == 0 ? "in hardware" : "in software");
    calibrate();

    bench_log_echo = 1;
    setup();
    bench_log_echo = 0; /* lines in measured cycles are counted, not shown */
    uint32_t lines_before = bench_log_lines;

    printf("\ninstructions per interpolatorCallback; share of the 5 ms period at 550 MHz, CPI 1 "
           "(CPI 0.5 .. 2);\nservice = motor service pass without its receive interrupts; period = cycle, "
           "service pass and interrupts together (median, share at CPI 1)\n");
    printf("%-28s %6s %8s %8s %8s   %s\n", "scenario", "cycles", "min", "median", "max", "median share");
    idle();
    const uint32_t drag_median = drag("drag, feedback, force_type 1", 1, true);
    drag("drag, feedback, force_type 0", 0, true);
    drag("drag, no force feedback", 1, false);
    drag("drag, in a contact's wall", 0, true, true);
    move_joints();
    identify();
    printf("receive interrupt (one reply frame): %lu instructions on average over %lu frames\n",
           (unsigned long)(bench_isr_instructions / (bench_isr_count ? bench_isr_count : 1)),
           (unsigned long)bench_isr_count);
    printf("log lines written during the scenarios: %lu\n", (unsigned long)(bench_log_lines - lines_before));
    printf("worst cycle of all scenarios: %lu instructions (%s), %.3f %% of the period at CPI 1: %s the %.0f %% goal\n",
           (unsigned long)worst_cycle, worst_name, share(worst_cycle, 1.0),
           share(worst_cycle, 1.0) < kGoalShare ? "within" : "OVER", kGoalShare);

    breakdown(drag_median);
    primitives();
    printf("\ncycle budget: done\n");
    fflush(stdout);
    return 0;
}
