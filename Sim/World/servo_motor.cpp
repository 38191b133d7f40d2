#include "servo_motor.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace world {
namespace {

// The motor's own loops. Position-velocity: PID on a setpoint that ramps to
// the target at the commanded speed; velocity: PI. Gains per model, sized
// for the joint each model drives in this arm.
struct InnerGains {
    double kp, kd, ki; // position-velocity
    double kv, kiv;    // velocity
};

InnerGains inner_gains(int model)
{
    if (model == 4340) return {150.0, 5.0, 150.0, 4.0, 20.0};
    return {25.0, 0.6, 25.0, 0.6, 4.0};
}

// A NaN fails both comparisons and comes back unchanged, so handle() tests isfinite() before it
// clamps a received float.
double clampd(double x, double lo, double hi) { return x < lo ? lo : (x > hi ? hi : x); }

// std::lround without the library call for the values a reply carries (five
// a reply): below 2^52 the integer part and the fraction left are both exact,
// and a half goes away from zero.
long round_half_away(double x)
{
    // Written as a negation so that a NaN also takes the library path instead of the cast below.
    if (!(std::fabs(x) < 4503599627370496.0)) return std::lround(x);
    long i = (long)x;
    const double frac = x - (double)i;
    if (frac >= 0.5)
        ++i;
    else if (frac <= -0.5)
        --i;
    return i;
}

// Maps [-max, max] onto 0..2^bits-1 and saturates outside it. With max 12.5 and 16 bits, 0 gives
// 32767.5, which rounds to 32768.
uint32_t to_uint(double x, double max, int bits)
{
    double span = (double)((1u << bits) - 1u);
    double u = (clampd(x, -max, max) + max) / (2.0 * max) * span;
    return (uint32_t)round_half_away(u);
}

// Inverse of to_uint() to within half a step: 32768 comes back as about 0.00019 for max 12.5,
// since zero has no exact code.
double to_double(uint32_t u, double max, int bits)
{
    return (double)u * (2.0 * max) / (double)((1u << bits) - 1u) - max;
}

// Assembles the bytes by shifts, so the host's byte order does not matter: 00 00 80 3F reads as
// 1.0.
float le_float(const uint8_t *p)
{
    uint32_t u = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// The interval a field of the given range encodes as u: around u's own
// input, less than half a step either way.
void field_interval(long u, double max, int bits, double &lo, double &hi)
{
    const double span = (double)((1u << bits) - 1u);
    const double mid = to_double((uint32_t)u, max, bits);
    const double half = max / span * (1.0 - 1e-6);
    lo = mid - half;
    hi = mid + half;
}

} // namespace

bool servo_ranges(int model, ServoRanges &out)
{
    switch (model) {
    case 4310: out = {12.5, 30.0, 500.0, 5.0, 10.0}; return true;
    case 4340: out = {12.5, 10.0, 500.0, 5.0, 28.0}; return true;
    case 6006: out = {12.5, 45.0, 500.0, 5.0, 10.0}; return true;
    default: return false;
    }
}

ServoMotor::ServoMotor(uint32_t node_id, uint32_t master_id, int model)
    : node_(node_id), master_(master_id), model_(model)
{
    // An unknown model runs with the 4310 ranges, though model_ keeps the number given.
    if (!servo_ranges(model, r_)) servo_ranges(4310, r_);
}

// A command is seven 0xFF bytes and then 0xFB to 0xFE. The node is not compared here, so the
// caller must pass only frames that addressed() accepts. cmd is written only on success.
bool ServoMotor::is_command(const Frame &f, uint8_t &cmd) const
{
    if (f.id == 0x7FF || f.len != 8) return false;
    for (int i = 0; i < 7; ++i)
        if (f.data[i] != 0xFF) return false;
    if (f.data[7] < 0xFB || f.data[7] > 0xFE) return false;
    cmd = f.data[7];
    return true;
}

int ServoMotor::state() const
{
    if (fault_) return fault_;
    return enabled_ ? 1 : 0;
}

int ServoMotor::rotor_temp() const { return (int)round_half_away(28.0 + heat_); }

void ServoMotor::hold_here(double theta)
{
    pv_target_ = pv_sp_ = theta;
    pv_speed_ = 0;
    pv_hold_ = true;
    mit_p_ = theta;
    mit_v_ = mit_kp_ = mit_kd_ = mit_t_ = 0;
    vel_cmd_ = 0;
    integ_ = 0;
    loop_reset();
}

void ServoMotor::loop_reset()
{
    loop_.out = loop_.next = 0;
    loop_.fresh = true;
}

void ServoMotor::set_loop(double rate_hz, double slew)
{
    loop_.rate = rate_hz > 0 ? rate_hz : 0;
    loop_.slew = slew;
    loop_reset();
}

void ServoMotor::tick(double theta, double omega)
{
    // What the last tick computed goes out now, as fast as the current
    // loop lets the torque change.
    const double room = loop_.slew / loop_.rate;
    loop_.out += clampd(loop_.next - loop_.out, -room, room);
    // The angle as the motor reads it: the reply's 16-bit field.
    const double q = to_double(to_uint(theta - zero_, r_.p_max, 16), r_.p_max, 16) + zero_;
    const double tau = mit_kp_ * (mit_p_ - q) + mit_kd_ * (mit_v_ - omega) + mit_t_;
    loop_.next = clampd(tau, -r_.t_max, r_.t_max);
    loop_.theta = theta;
    loop_.omega = omega;
    loop_.fresh = false;
}


const ServoMotor::MitFields &ServoMotor::mit_fields(const Frame &f)
{
    uint64_t bytes;
    std::memcpy(&bytes, f.data, 8);
    if (mit_in_.valid && mit_in_.bytes == bytes) return mit_in_;
    uint32_t p = ((uint32_t)f.data[0] << 8) | f.data[1];
    uint32_t v = ((uint32_t)f.data[2] << 4) | (f.data[3] >> 4);
    uint32_t kp = ((uint32_t)(f.data[3] & 0x0F) << 8) | f.data[4];
    uint32_t kd = ((uint32_t)f.data[5] << 4) | (f.data[6] >> 4);
    uint32_t t = ((uint32_t)(f.data[6] & 0x0F) << 8) | f.data[7];
    mit_in_.valid = true;
    mit_in_.bytes = bytes;
    mit_in_.p = to_double(p, r_.p_max, 16);
    mit_in_.t = to_double(t, r_.t_max, 12);
    mit_in_.v = to_double(v, r_.v_max, 12);
    // Gains are unsigned fields over [0, max].
    mit_in_.kp = (double)kp * r_.kp_max / 4095.0;
    mit_in_.kd = (double)kd * r_.kd_max / 4095.0;
    return mit_in_;
}

bool ServoMotor::handle(const Frame &f, double theta, double omega, Frame &reply)
{
    if (!powered_) return false;
    ++handled_;
    bool register_reply = false;
    uint8_t cmd = 0;
    bool active = enabled();

    if (f.id == 0x7FF) {
        // Register access: node (2 bytes), 0x55 write / 0x33 read, register,
        // value (little-endian). Only the control-mode register (0x0A) exists.
        uint8_t op = f.len > 2 ? f.data[2] : 0;
        uint8_t reg = f.len > 3 ? f.data[3] : 0;
        uint32_t value = 0;
        if (reg == 0x0A) {
            if (op == 0x55 && f.len > 4 && f.data[4] >= 1 && f.data[4] <= 3) {
                ServoMode m = (ServoMode)f.data[4];
                if (m != mode_) {
                    mode_ = m;
                    hold_here(theta);
                }
            }
            value = (uint32_t)mode_;
        }
        reply = Frame{};
        reply.id = master_;
        reply.len = 8;
        reply.data[0] = (uint8_t)(node_ & 0xFF);
        reply.data[1] = (uint8_t)(node_ >> 8);
        reply.data[2] = op;
        reply.data[3] = reg;
        for (int i = 0; i < 4; ++i) reply.data[4 + i] = (uint8_t)(value >> (8 * i));
        register_reply = true;
    } else if (is_command(f, cmd)) {
        switch (cmd) {
        case 0xFC:
            if (!fault_ && !enabled_) {
                enabled_ = true;
                hold_here(theta);
            }
            break;
        case 0xFD: enabled_ = false; break;
        case 0xFE: zero_ = theta; break;
        case 0xFB: fault_ = 0; break;
        }
    } else if (f.id == node_ && f.len == 8) {
        const MitFields &in = mit_fields(f);
        cmd_pos_ = in.p;
        cmd_tau_ = in.t;
        if (active && mode_ == ServoMode::Mit) {
            // The loop's next tick has work only when the command changed
            // (the controller repeats one while it holds).
            const double p = in.p + zero_;
            loop_.fresh = loop_.fresh || p != mit_p_ || in.v != mit_v_ || in.kp != mit_kp_ || in.kd != mit_kd_ ||
                          in.t != mit_t_;
            mit_p_ = p;
            mit_v_ = in.v;
            mit_kp_ = in.kp;
            mit_kd_ = in.kd;
            mit_t_ = in.t;
        }
    } else if (f.id == (0x100u | node_) && f.len == 8) {
        double p = le_float(f.data), v = le_float(f.data + 4);
        if (std::isfinite(p) && std::isfinite(v)) {
            cmd_pos_ = p;
            cmd_tau_ = 0;
            if (active && mode_ == ServoMode::PosVel) {
                if (!pv_hold_) hold_here(theta);
                pv_target_ = clampd(p, -r_.p_max, r_.p_max) + zero_;
                pv_speed_ = clampd(std::fabs(v), 0.0, r_.v_max);
            }
        }
    } else if (f.id == (0x200u | node_) && f.len >= 4) {
        double v = le_float(f.data);
        if (std::isfinite(v)) {
            cmd_tau_ = 0;
            if (active && mode_ == ServoMode::Vel) vel_cmd_ = clampd(v, -r_.v_max, r_.v_max);
        }
    }

    if (silent_) return false;
    if (register_reply) return true;
    if (fresh_power_) {
        // Freshly powered: the angle is not known yet, and the motor says so.
        fresh_power_ = false;
        reply = Frame{};
        reply.id = master_;
        reply.len = 8;
        reply.data[0] = (uint8_t)(node_ & 0x0F);
        std::memset(reply.data + 1, 0xFF, 7);
        return true;
    }
    feedback(theta, omega, reply);
    return true;
}

// guess(value, lo, hi) gives an interval that should encode as value
// (a little inside the true one); only ends that check out are kept. Past
// 2^52 in size a rounding could overflow a long and not be monotonic, so
// no interval reaches there.
template <typename Encode, typename Guess> long ServoMotor::encode(Encoded &e, double x, Encode enc, Guess guess)
{
    if (x >= e.lo && x <= e.hi) return e.value;
    const long value = enc(x);
    e = Encoded{};
    constexpr double kFar = 4503599627370496.0;
    if (!(std::fabs(x) < kFar)) return value;
    double lo, hi;
    guess(value, lo, hi);
    if (!(lo < x && std::fabs(lo) < kFar && enc(lo) == value)) lo = x;
    if (!(hi > x && std::fabs(hi) < kFar && enc(hi) == value)) hi = x;
    e.lo = lo;
    e.hi = hi;
    e.value = value;
    return value;
}

void ServoMotor::feedback(double theta, double omega, Frame &reply)
{
    // A field's input mostly stays within the interval of its last
    // encoding (the arm stands still or creeps): the field is then known
    // without rounding again, and is exactly what rounding would give.
    // (Each encoding is whole, before any narrowing that could wrap.)
    const ServoRanges &r = r_;
    const uint32_t p = (uint32_t)encode(
        enc_p_, theta - zero_, [&r](double x) { return (long)to_uint(x, r.p_max, 16); },
        [&r](long u, double &lo, double &hi) { field_interval(u, r.p_max, 16, lo, hi); });
    const uint32_t v = (uint32_t)encode(
        enc_v_, omega, [&r](double x) { return (long)to_uint(x, r.v_max, 12); },
        [&r](long u, double &lo, double &hi) { field_interval(u, r.v_max, 12, lo, hi); });
    const uint32_t t = (uint32_t)encode(
        enc_t_, tau_, [&r](double x) { return (long)to_uint(x, r.t_max, 12); },
        [&r](long u, double &lo, double &hi) { field_interval(u, r.t_max, 12, lo, hi); });
    // The temperatures: 30 + rise/2 (driver) and 28 + rise (rotor_temp()).
    const long mos = encode(
        enc_mos_, heat_, [](double h) { return round_half_away(30.0 + h / 2); },
        [](long k, double &lo, double &hi) {
            lo = 2.0 * ((double)k - 30.0) - (1.0 - 1e-9);
            hi = 2.0 * ((double)k - 30.0) + (1.0 - 1e-9);
        });
    const long rotor = encode(
        enc_rotor_, heat_, [](double h) { return round_half_away(28.0 + h); },
        [](long k, double &lo, double &hi) {
            lo = ((double)k - 28.0) - (0.5 - 1e-9);
            hi = ((double)k - 28.0) + (0.5 - 1e-9);
        });
    reply = Frame{};
    reply.id = master_;
    reply.len = 8;
    reply.data[0] = (uint8_t)(((uint32_t)state() << 4) | (node_ & 0x0F));
    reply.data[1] = (uint8_t)(p >> 8);
    reply.data[2] = (uint8_t)p;
    reply.data[3] = (uint8_t)(v >> 4);
    reply.data[4] = (uint8_t)(((v & 0x0F) << 4) | (t >> 8));
    reply.data[5] = (uint8_t)t;
    reply.data[6] = (uint8_t)mos;
    reply.data[7] = (uint8_t)(int)rotor;
}

bool ServoMotor::loop_law(double theta, double omega, double dt, TorqueLaw &out)
{
    TorqueLaw l;
    l.limit = r_.t_max;
    const InnerGains g = inner_gains(model_);
    switch (mode_) {
    case ServoMode::Mit: break; // inline in law()
    case ServoMode::PosVel: {
        if (!pv_hold_) hold_here(theta);
        double step = pv_speed_ * dt;
        double gap = pv_target_ - pv_sp_;
        double sp_vel = 0;
        if (std::fabs(gap) <= step) {
            pv_sp_ = pv_target_;
        } else {
            pv_sp_ += gap > 0 ? step : -step;
            sp_vel = gap > 0 ? pv_speed_ : -pv_speed_;
        }
        double lim = r_.t_max / 2;
        integ_ = clampd(integ_ + g.ki * (pv_sp_ - theta) * dt, -lim, lim);
        l.c = g.kp * pv_sp_ + g.kd * sp_vel + integ_;
        l.k = g.kp;
        l.d = g.kd;
        break;
    }
    case ServoMode::Vel: {
        double lim = r_.t_max / 2;
        integ_ = clampd(integ_ + g.kiv * (vel_cmd_ - omega) * dt, -lim, lim);
        l.c = g.kv * vel_cmd_ + integ_;
        l.d = g.kv;
        break;
    }
    }
    return update_law(out, l);
}

void ServoMotor::set_fault(int code)
{
    // Codes outside 8 to 14 count as 0. Clearing a fault does not enable the motor again.
    fault_ = (code >= 8 && code <= 14) ? code : 0;
    if (fault_) enabled_ = false;
}

void ServoMotor::power_off()
{
    powered_ = false;
    enabled_ = false;
    tau_ = 0;
    loop_reset();
}

void ServoMotor::power_on()
{
    // A motor already on must not lose its enable or show the power-up marker again. Zero, mode
    // and heat survive a power cycle.
    if (powered_) return;
    powered_ = true;
    enabled_ = false;
    fault_ = 0;
    fresh_power_ = true;
    pv_hold_ = false;
    integ_ = 0;
}

std::string ServoMotor::save() const
{
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "%d %d %d %d %d %d %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %d %.17g %.17g %.17g "
                  "%.17g %.17g %.17g %.17g %.17g %.17g %.17g %d",
                  powered_, silent_, enabled_, fault_, fresh_power_, (int)mode_, zero_, mit_p_, mit_v_, mit_kp_,
                  mit_kd_, mit_t_, pv_target_, pv_speed_, pv_sp_, pv_hold_, vel_cmd_, integ_, tau_, heat_, cmd_pos_,
                  cmd_tau_, loop_.out, loop_.next, loop_.theta, loop_.omega, loop_.fresh);
    return buf;
}

bool ServoMotor::restore(const std::string &line)
{
    std::istringstream in(line);
    int pw, si, en, fa, fr, mo, ho;
    in >> pw >> si >> en >> fa >> fr >> mo >> zero_ >> mit_p_ >> mit_v_ >> mit_kp_ >> mit_kd_ >> mit_t_ >>
        pv_target_ >> pv_speed_ >> pv_sp_ >> ho >> vel_cmd_ >> integ_ >> tau_ >> heat_ >> cmd_pos_ >> cmd_tau_;
    if (!in || mo < 1 || mo > 3) return false;
    // The sampled loop's state (lines saved without it start it afresh).
    int fresh = 1;
    Loop l = loop_;
    if (in >> l.out >> l.next >> l.theta >> l.omega >> fresh) {
        l.fresh = fresh;
        loop_ = l;
    } else {
        loop_reset();
    }
    powered_ = pw;
    silent_ = si;
    enabled_ = en;
    fault_ = fa;
    fresh_power_ = fr;
    mode_ = (ServoMode)mo;
    pv_hold_ = ho;
    return true;
}

} // namespace world
