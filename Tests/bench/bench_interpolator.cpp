// One control cycle (state refresh, torque composition, the machines) on the
// host, against an axis set that answers at once: the arithmetic of the cycle
// without the bus. Drag mode in torque state with force feedback on, so the
// whole torque model runs each cycle.
#include <benchmark/benchmark.h>

#include <cmath>

#include "interpolator.h"

namespace {

class QuietRobot final : public RobotInterface {
public:
    int32_t setMotorsPosition(DoubleVector &) override { return 0; }
    int32_t getMotorsPosition(DoubleVector &p) override
    {
        for (int i = 0; i < 6; i++) {
            p[i] = 0.1 * i + drift;
        }
        return 0;
    }
    int32_t getMotorsVelocity(DoubleVector &v) override
    {
        for (int i = 0; i < 6; i++) {
            v[i] = 0.15 * (i % 3 - 1);
        }
        return 0;
    }
    int32_t setMotorsTorque(DoubleVector &t) override
    {
        sink += t[1];
        return 0;
    }
    int32_t getMotorsTorque(DoubleVector &t) override
    {
        for (int i = 0; i < 6; i++) {
            t[i] = 0.5;
        }
        return 0;
    }
    int32_t setMotorsMode(int) override { return 0; }
    int32_t setEnableStatus(bool &) override { return 0; }
    int32_t getEnableStatus(bool &e) override
    {
        e = true;
        return 0;
    }
    int32_t setHome(uint32_t) override { return 0; }
    bool cycleDebugEnabled() const override { return false; }
    bool forceFeedbackFlag() const override { return true; }
    void setForceFeedbackFlag(bool) override {}
    double forceScale() const override { return 0.2; }
    int32_t forceType() const override { return 1; }

    double drift = 0.0;
    double sink = 0.0;
};

void BM_ControlCycleInDrag(benchmark::State &state)
{
    static QuietRobot robot;
    static Interpolator ip(&robot);
    ip.setGraspButtonInfo(false);
    ip.setDragMotion(true);
    ip.enable_drag_teaching_flag_ = true;
    for (int k = 0; k < 10; k++) {
        ip.interpolatorCallback();
    }
    DoubleVector force(6, 0.0);
    force[2] = 20.0;
    ip.force_feedback_cmd(force);
    for (auto _ : state) {
        robot.drift += 1e-6;
        ip.interpolatorCallback();
    }
    benchmark::DoNotOptimize(robot.sink);
}
BENCHMARK(BM_ControlCycleInDrag);

} // namespace

BENCHMARK_MAIN();
