/*
 * Six joint motors as the cycle-budget program needs them: each answers every
 * frame addressed to it with one feedback frame (or a mode-register reply).
 * In position mode a motor is where it was last told to be; in torque mode
 * an operator's hand moves every joint on a slow sine, so the drag cycle
 * sees changing angles and velocities that cross the friction dead band.
 * The frame layouts are the motors' own, written here independently of the
 * driver.
 */
#include <math.h>
#include <string.h>

#include "bench_port.h"

namespace {

struct Motor {
    float v_max, t_max;      /* velocity and torque ranges (positions: +-12.5) */
    uint32_t reply_id;
    bool enabled;
    uint8_t mode;            /* 1 torque (MIT), 2 position-velocity */
    float pos, vel, tor;
};

Motor motors[6] = {
    {10.0f, 28.0f, 0x71, false, 2, 0, 0, 0}, {10.0f, 28.0f, 0x72, false, 2, 0, 0, 0},
    {10.0f, 28.0f, 0x73, false, 2, 0, 0, 0}, {30.0f, 10.0f, 0x74, false, 2, 0, 0, 0},
    {30.0f, 10.0f, 0x75, false, 2, 0, 0, 0}, {30.0f, 10.0f, 0x76, false, 2, 0, 0, 0},
};

/* The hand's motion in torque mode: amplitude (rad) and period (s) per joint. */
const float kHandAmp[6] = {0.6f, 0.5f, 0.4f, 0.8f, 0.7f, 1.0f};
const float kHandPeriod[6] = {4.0f, 5.0f, 3.0f, 6.0f, 2.5f, 3.5f};

unsigned toField(float x, float lo, float hi, int bits)
{
    if (x < lo)
        x = lo;
    if (x > hi)
        x = hi;
    return (unsigned)((x - lo) * (float)((1u << bits) - 1u) / (hi - lo));
}

float fromField(unsigned v, float lo, float hi, int bits)
{
    return (float)v * (hi - lo) / (float)((1u << bits) - 1u) + lo;
}

float getFloat(const uint8_t *p)
{
    uint32_t u = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
    float f;
    memcpy(&f, &u, sizeof(f));
    return f;
}

void sendFeedback(uint32_t node, const Motor &m)
{
    unsigned p = toField(m.pos, -12.5f, 12.5f, 16);
    unsigned v = toField(m.vel, -m.v_max, m.v_max, 12);
    unsigned t = toField(m.tor, -m.t_max, m.t_max, 12);
    uint8_t d[8];
    d[0] = (uint8_t)(((m.enabled ? 1u : 0u) << 4) | node);
    d[1] = (uint8_t)(p >> 8);
    d[2] = (uint8_t)p;
    d[3] = (uint8_t)(v >> 4);
    d[4] = (uint8_t)(((v & 0xFu) << 4) | (t >> 8));
    d[5] = (uint8_t)t;
    d[6] = 30; /* MOS temperature */
    d[7] = 31; /* coil temperature */
    bench_reply(m.reply_id, d);
}

void handMotion(uint32_t i, Motor &m)
{
    const float two_pi = 6.2831853f;
    float t = (float)bench_tick() * 0.001f;
    float w = two_pi / kHandPeriod[i];
    m.pos = kHandAmp[i] * sinf(w * t);
    m.vel = kHandAmp[i] * w * cosf(w * t);
}

} // namespace

extern "C" void bench_motor_frame(uint32_t can_id, const uint8_t *d, uint32_t len)
{
    if (can_id == 0x7FF) {
        /* Mode register write: node, 0, 0x55, register 0x0A, value. */
        uint32_t node = d[0];
        if (node < 1 || node > 6 || d[2] != 0x55 || d[3] != 0x0A)
            return;
        Motor &m = motors[node - 1];
        m.mode = d[4];
        uint8_t r[8] = {(uint8_t)node, 0, 0x55, 0x0A, m.mode, 0, 0, 0};
        bench_reply(m.reply_id, r);
        return;
    }
    uint32_t node = can_id & 0xFu;
    if (node < 1 || node > 6)
        return;
    Motor &m = motors[node - 1];
    uint32_t channel = can_id & ~0xFu;

    if (channel == 0x100 && len == 8) {
        bool command = true;
        for (int i = 0; i < 7; i++)
            command = command && d[i] == 0xFF;
        if (command) {
            if (d[7] == 0xFC)
                m.enabled = true;
            else if (d[7] == 0xFD)
                m.enabled = false;
            else if (d[7] == 0xFE)
                m.pos = 0.0f;
        } else if (m.enabled && m.mode == 2) {
            float target = getFloat(d);
            m.vel = (target - m.pos) / 0.005f;
            m.pos = target;
            m.tor = 0.2f * m.vel;
        }
    } else if (channel == 0 && len == 8) {
        /* MIT frame: the commanded torque is applied, the hand moves the joint. */
        unsigned t = ((unsigned)(d[6] & 0xFu) << 8) | d[7];
        if (m.enabled) {
            m.tor = fromField(t, -m.t_max, m.t_max, 12);
            handMotion(node - 1, m);
        }
    }
    sendFeedback(node, m);
}
