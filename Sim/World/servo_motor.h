// One joint servo motor as the bus sees it: the frames it understands, the
// reply it gives to each, its states (disabled, enabled, faults 8 to 14), its
// control modes and the torque its own controller puts on the shaft.
//
// The motor knows nothing of time or the bus: the bus hands it frames, the
// arm asks it for the torque law of the next integration step. Angles here
// are the shaft's physical angle in the motor's own direction; what the
// motor reports is that angle less its saved zero.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "board_fdcan.h"

namespace world {

using board_fdcan::Frame;

// Symmetric ranges of a model's MIT and feedback fields.
struct ServoRanges {
    double p_max; // rad
    double v_max; // rad/s
    double kp_max;
    double kd_max;
    double t_max; // N·m, also the motor's torque limit
};
// Ranges of the models 4310, 4340 and 6006; false for any other model.
bool servo_ranges(int model, ServoRanges &out);

enum class ServoMode : int { Mit = 1, PosVel = 2, Vel = 3 };

// Affine torque law for one step: tau = c - k*theta - d*omega, limited to
// +-limit (theta, omega at the end of the step; the arm solves it
// implicitly so stiff gains stay stable at millisecond steps).
struct TorqueLaw {
    double c = 0, k = 0, d = 0;
    double limit = 0;
};
static_assert(sizeof(TorqueLaw) == 4 * sizeof(double), "a law is four doubles, no padding");

// Puts l in out and tells whether out held another law, to the bit (a
// zero's sign counts): the world keeps each law from step to step, and a
// step whose laws all stay as they were costs the arm almost nothing.
inline bool update_law(TorqueLaw &out, const TorqueLaw &l)
{
    auto bits = [](double x) {
        uint64_t u;
        std::memcpy(&u, &x, sizeof u);
        return u;
    };
    const uint64_t diff = (bits(out.c) ^ bits(l.c)) | (bits(out.k) ^ bits(l.k)) | (bits(out.d) ^ bits(l.d)) |
                          (bits(out.limit) ^ bits(l.limit));
    out = l;
    return diff != 0;
}

class ServoMotor {
public:
    // Identifiers: commands on node_id, 0x100|node_id and 0x200|node_id,
    // register access on 0x7FF, replies on master_id.
    ServoMotor(uint32_t node_id, uint32_t master_id, int model);

    uint32_t node_id() const { return node_; }
    uint32_t master_id() const { return master_; }
    int model() const { return model_; }
    const ServoRanges &ranges() const { return r_; }

    // Whether a frame on the bus is meant for this motor (inline: the bus
    // asks for every frame).
    bool addressed(const Frame &f) const
    {
        if (f.id == 0x7FF) return f.len >= 2 && ((uint32_t)f.data[0] | ((uint32_t)f.data[1] << 8)) == node_;
        return f.id == node_ || f.id == (0x100u | node_) || f.id == (0x200u | node_);
    }
    // Handles a frame addressed to the motor with the shaft at (theta,
    // omega). Returns true with the reply filled when the motor answers.
    bool handle(const Frame &f, double theta, double omega, Frame &reply);

    // Torque law for a step of dt seconds from (theta, omega), put in out;
    // advances the motor's own controller (setpoint ramp, integrators,
    // temperature). Returns whether the law differs from the one out held
    // (update_law). Inline for a motor disabled or in MIT mode, the
    // commonest: one law each of six motors on every step.
    bool law(double theta, double omega, double dt, TorqueLaw &out)
    {
        // Copper losses warm the rotor; it cools with a two-minute time constant.
        heat_ += dt * (0.04 * tau_ * tau_ - heat_) / 120.0;
        if (!enabled()) return update_law(out, TorqueLaw{});
        if (mode_ != ServoMode::Mit) return loop_law(theta, omega, dt, out);
        if (loop_.rate > 0) return update_law(out, TorqueLaw{loop_.out, 0, 0, r_.t_max});
        return update_law(out, TorqueLaw{mit_kp_ * mit_p_ + mit_kd_ * mit_v_ + mit_t_, mit_kp_, mit_kd_, r_.t_max});
    }
    TorqueLaw law(double theta, double omega, double dt)
    {
        TorqueLaw l;
        law(theta, omega, dt, l);
        return l;
    }
    // The torque the shaft actually got over the step (after limiting).
    void applied(double tau) { tau_ = tau; }

    // The MIT law as the motor's own loop runs it: evaluated once a tick
    // of 1/rate_hz seconds from the angle as its reply quantises it (16
    // bits over the position range) and the shaft's speed, put out a tick
    // later and held for a tick, its torque changing no faster than
    // slew N·m/s (the current loop). rate_hz 0: the law acts continuously,
    // solved with the arm's step (the default).
    void set_loop(double rate_hz, double slew);
    double loop_rate() const { return loop_.rate; }
    // Whether ticks matter now: enabled in MIT mode with a sampled loop.
    bool ticking() const { return loop_.rate > 0 && enabled() && mode_ == ServoMode::Mit; }
    // One tick of the loop with the shaft at (theta, omega).
    void tick(double theta, double omega);
    // Whether another tick with the shaft at (theta, omega) would leave
    // the loop as it is (so ticks need not be run while that lasts).
    // Inline: the world asks it of every motor on every bus frame.
    bool tick_settled(double theta, double omega) const
    {
        auto bits = [](double x) {
            uint64_t u;
            std::memcpy(&u, &x, sizeof u);
            return u;
        };
        return !loop_.fresh && loop_.out == loop_.next && (mit_kp_ == 0 || bits(theta) == bits(loop_.theta)) &&
               (mit_kd_ == 0 || bits(omega) == bits(loop_.omega));
    }

    // Fault injection and power.
    void set_fault(int code); // 8..14; 0 clears to disabled
    void set_silent(bool silent) { silent_ = silent; }
    void power_off();
    void power_on();
    bool powered() const { return powered_; }
    bool silent() const { return silent_; }
    // Acknowledges frames on the bus (its controller is powered).
    bool acks() const { return powered_; }

    // What the motor reports and what it was last told.
    int state() const; // 0 disabled, 1 enabled, 8..14 fault
    bool enabled() const { return powered_ && enabled_ && fault_ == 0; }
    ServoMode mode() const { return mode_; }
    double torque() const { return tau_; }
    double zero() const { return zero_; }
    double cmd_pos() const { return cmd_pos_; }
    double cmd_tau() const { return cmd_tau_; }
    int rotor_temp() const;
    uint64_t frames_handled() const { return handled_; }

    // One line of text (no newline) and back, for a system reset.
    std::string save() const;
    bool restore(const std::string &line);

private:
    // A feedback field's last encoding: every input in [lo, hi] encodes as
    // value (empty while lo > hi). An encoding only ever rises with its
    // input (each rounded step of it is monotonic), so an interval whose two
    // ends were encoded as value holds nothing else.
    struct Encoded {
        double lo = 1, hi = 0;
        long value = 0;
    };
    template <typename Encode, typename Guess> static long encode(Encoded &e, double x, Encode enc, Guess guess);
    // The fields of the last MIT frame, decoded (the controller sends the
    // same one over and over while its command holds).
    struct MitFields {
        bool valid = false;
        uint64_t bytes = 0;
        double p, v, kp, kd, t;
    };
    const MitFields &mit_fields(const Frame &f);
    void feedback(double theta, double omega, Frame &reply);
    // The law of the motor's own loops (position-velocity and velocity), as
    // law() puts it in out.
    bool loop_law(double theta, double omega, double dt, TorqueLaw &out);
    void hold_here(double theta);
    bool is_command(const Frame &f, uint8_t &cmd) const;

    uint32_t node_, master_;
    int model_;
    ServoRanges r_{};

    bool powered_ = true;
    bool silent_ = false;
    bool enabled_ = false;
    int fault_ = 0;
    bool fresh_power_ = false; // first reply after power-up carries the marker
    ServoMode mode_ = ServoMode::PosVel;
    double zero_ = 0; // shaft angle that reads as 0

    // MIT command (shaft frame)
    double mit_p_ = 0, mit_v_ = 0, mit_kp_ = 0, mit_kd_ = 0, mit_t_ = 0;
    // Position-velocity: target, speed and the ramped setpoint (shaft frame).
    double pv_target_ = 0, pv_speed_ = 0, pv_sp_ = 0;
    bool pv_hold_ = false; // setpoint known (set on enable/mode change)
    double vel_cmd_ = 0;
    double integ_ = 0;

    double tau_ = 0;
    double heat_ = 0; // rotor temperature rise, K
    double cmd_pos_ = 0, cmd_tau_ = 0;
    uint64_t handled_ = 0;
    Encoded enc_p_, enc_v_, enc_t_, enc_mos_, enc_rotor_; // feedback fields (not state)
    MitFields mit_in_;

    // The sampled loop (set_loop): the torque put out, the one the last
    // tick computed, and the shaft it read then.
    struct Loop {
        double rate = 0, slew = 0;
        double out = 0, next = 0;
        double theta = 0, omega = 0;
        bool fresh = true; // the command changed since the last tick
    } loop_;
    void loop_reset();
};

} // namespace world
