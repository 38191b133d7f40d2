// One control cycle (state refresh, torque composition, the machines) on the
// host, against an axis set that answers at once: the arithmetic of the cycle
// without the bus. Drag mode in torque state with force feedback on, so the
// whole torque model runs each cycle.
#include <benchmark/benchmark.h>

#include <cmath>

#include "fake_axes.h"
#include "interpolator.h"

namespace {

// Joints spread out and moving, each loaded; force feedback on, rotated into
// the arm's frame.
fixtures::FakeAxes dragAxes()
{
    fixtures::FakeAxes a;
    for (int i = 0; i < 6; i++) {
        a.pos[i] = 0.1 * i;
        a.vel[i] = 0.15 * (i % 3 - 1);
        a.tor[i] = 0.5;
    }
    a.ff = true;
    a.scale = 0.2;
    a.type = 1;
    return a;
}

void BM_ControlCycleInDrag(benchmark::State &state)
{
    static fixtures::FakeAxes robot = dragAxes();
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
        for (double &p : robot.pos) {
            p += 1e-6;
        }
        ip.interpolatorCallback();
    }
    benchmark::DoNotOptimize(robot.last_torque[1]);
}
BENCHMARK(BM_ControlCycleInDrag);

} // namespace

BENCHMARK_MAIN();
