// The motor layer's arithmetic on the host: one MIT frame encoded, one
// feedback frame decoded, and the computation of one service pass over six
// drivers (choice of operation and frame building, without the bus).
#include <benchmark/benchmark.h>

#include <chrono>

#include "arm_motor.h"
#include "arm_world.h"
#include "cmsis_os2.h"
#include "device_map.h"
#include "fdcan.h"
#include "host_kernel.h"
#include "motor_task.h"
#include "motor_thread.h"

namespace {

ArmMotor &motor4340()
{
    static ArmMotor m(MOTOR_MODEL_4340, 1, MOTOR_CHANNEL_POS_VEL, 0x71, true, 500.0f, 3.0f);
    return m;
}

void BM_EncodeMitFrame(benchmark::State &state)
{
    const motor_base_parameter &r = motor4340().ranges();
    uint8_t out[8];
    float pos = 0.1f;
    for (auto _ : state) {
        ArmMotor::packMitFrame(r, pos, 0.5f, 500.0f, 3.0f, -1.25f, out);
        benchmark::DoNotOptimize(out);
        pos += 1e-6f;
    }
}
BENCHMARK(BM_EncodeMitFrame);

void BM_DecodeFeedbackFrame(benchmark::State &state)
{
    ArmMotor &m = motor4340();
    CanFrame f = {{0x11, 0x80, 0x12, 0x7F, 0xF8, 0x05, 25, 31}, 8, 0x71};
    for (auto _ : state) {
        m.Consume(f);
        benchmark::DoNotOptimize(m.motorInfo());
        f.data[2]++;
    }
}
BENCHMARK(BM_DecodeFeedbackFrame);

void BM_ServicePassComputation(benchmark::State &state)
{
    static ArmMotor *drivers[6];
    for (int i = 0; i < 6; i++) {
        drivers[i] = new ArmMotor(i < 3 ? MOTOR_MODEL_4340 : MOTOR_MODEL_4310, (uint32_t)(i + 1),
                                  MOTOR_CHANNEL_POS_VEL, 0x71u + i, true, 500.0f, 3.0f);
        // Enabled and in torque control, as in drag mode.
        CanFrame f = {{(uint8_t)(0x10 | (i + 1)), 0x80, 0x00, 0x80, 0x08, 0x00, 25, 30}, 8, 0x71u + i};
        drivers[i]->Consume(f);
        drivers[i]->setEnableStatus(true);
        drivers[i]->setTorque(0.5 * i);
    }
    uint8_t out[8];
    for (auto _ : state) {
        for (ArmMotor *m : drivers) {
            if (MotorThread::chooseOperation(*m) == MotorThread::Operation::SetTargetTor) {
                const ServoDriveInfo &d = m->driveInfo();
                ArmMotor::packMitFrame(m->ranges(), d.Pos_f, d.Speed_f, 0.0f, 0.0f, d.torque_f, out);
                benchmark::DoNotOptimize(out);
            }
        }
    }
    for (ArmMotor *m : drivers) delete m;
}
BENCHMARK(BM_ServicePassComputation);

// The whole board in free pacing: six motors in the simulated world, each
// initialised, then served by "MotorTimer" for ten simulated seconds. Reports
// simulated seconds per wall second. The board is brought up once per
// process (one kernel, one world); every repetition runs it on.
void start_six_motor_board()
{
    static bool started = false;
    if (started) return;
    started = true;
    hostk::configure(hostk::Options());
    osKernelInitialize();
    MX_FDCAN1_Init();
    world::WorldOptions o;
    world::arm_world_start(o);
    osThreadAttr_t a = {};
    a.name = "bench";
    a.priority = osPriorityRealtime;
    a.stack_size = 8192;
    osThreadNew(
        [](void *) {
            AllDeviceInit();
            for (uint32_t i = 0; i < 6; i++) {
                ArmMotor *m = new ArmMotor(i < 3 ? MOTOR_MODEL_4340 : MOTOR_MODEL_4310, i + 1, MOTOR_CHANNEL_POS_VEL,
                                           0x71 + i, true, 500.0f, 3.0f);
                (void)m->init();
                m->setEnableStatus(true);
            }
            StartMotorTask();
            for (;;) osDelay(1000);
        },
        nullptr, &a);
    hostk::run_for(hostk::kNsPerSec); // start-up
}

void BM_SixMotorServiceInTheWorld(benchmark::State &state)
{
    start_six_motor_board();
    const double sim_s = 10.0;
    for (auto _ : state) {
        const uint64_t frames0 = world::bus()->frames();
        auto t0 = std::chrono::steady_clock::now();
        hostk::run_for((hostk::TimeNs)(sim_s * hostk::kNsPerSec));
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(wall);
        state.counters["sim_s_per_wall_s"] = sim_s / wall;
        state.counters["frames"] = (double)(world::bus()->frames() - frames0);
    }
}
BENCHMARK(BM_SixMotorServiceInTheWorld)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
