// Received CAN frames of any identifier, length code and content through
// the dispatcher into the motor drivers (every model, and one the driver has
// no ranges for); afterwards the driver's getters and frame builders must
// still give defined values.
#include <cmath>
#include <cstring>

#include "arm_motor.h"
#include "driver_can.h"
#include "motor_thread.h"

namespace {

ArmMotor *drivers[7];

void setUp()
{
    const int32_t models[7] = {MOTOR_MODEL_4340, MOTOR_MODEL_4340, MOTOR_MODEL_4340, MOTOR_MODEL_4310,
                               MOTOR_MODEL_4310, MOTOR_MODEL_6006, 1234};
    for (uint32_t i = 0; i < 7; i++) {
        // Reply identifiers 0x70..0x76 fill all seven slots.
        drivers[i] = new ArmMotor(models[i], i + 1, MOTOR_CHANNEL_POS_VEL, 0x70 + i, i % 2 == 0, 500.0f, 3.0f);
        DriverCan::registerConsumer(drivers[i], (uint16_t)(0x70 + i));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        setUp();
        ready = true;
    }
    // Each 13-byte record: identifier (2 bytes, kept near the reply ids or
    // anywhere), length code (2 bytes), 8 data bytes, one byte selecting a
    // setter to mix commands with replies.
    while (size >= 13) {
        FDCAN_RxHeaderTypeDef h = {};
        uint16_t raw_id = (uint16_t)(data[0] | (data[1] << 8));
        h.Identifier = (raw_id & 0x8000) ? raw_id & 0x7FF : 0x70u + (raw_id % 8);
        h.DataLength = (uint32_t)(data[2] | (data[3] << 8));
        uint8_t bytes[8];
        memcpy(bytes, data + 4, 8);
        DriverCanCallback(&h, bytes);

        ArmMotor &m = *drivers[data[12] % 7];
        double v = ((int)data[4] - 128) * 0.25;
        switch ((data[12] >> 3) % 4) {
        case 0: m.setMotorPosition(v, v); break;
        case 1: m.setTorque(v * 10); break;
        case 2: m.setMotorMode(data[5] % 4); break;
        default: break;
        }
        data += 13;
        size -= 13;
    }

    for (ArmMotor *m : drivers) {
        double pos = 0, vel = 0, tor = 0;
        bool en = false;
        m->getMotorPosition(pos);
        m->getVelocity(vel);
        m->getTorque(tor);
        (void)m->getEnableStatus(en);
        if (!std::isfinite(pos) || !std::isfinite(vel) || !std::isfinite(tor)) __builtin_trap();
        const motor_base_parameter &r = m->ranges();
        if (r.P_MAX > 0 && (std::fabs(pos) > r.P_MAX + 1e-3 || std::fabs(tor) > r.T_MAX + 1e-3)) __builtin_trap();
        uint8_t out[8];
        const ServoDriveInfo &d = m->driveInfo();
        ArmMotor::packMitFrame(r, d.Pos_f, d.Speed_f, 500.0f, 3.0f, d.torque_f, out);
        (void)MotorThread::chooseOperation(*m);
    }
    return 0;
}
