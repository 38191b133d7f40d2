#include "arm_world.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <sstream>

#include "can_log_file.h"
#include "host_kernel.h"
#include "sim_hooks.h"

namespace world {
namespace {

constexpr hostk::TimeNs kStep = hostk::kNsPerMs;           // longest integration step
constexpr hostk::TimeNs kTick = 10 * hostk::kNsPerMs;      // at least this often brought up to date
constexpr hostk::TimeNs kReplyDelay = 100 * hostk::kNsPerUs; // a motor's turnaround
constexpr hostk::TimeNs kHandSettle = 200 * hostk::kNsPerMs; // hand holds after a move
constexpr double kHandStiffness = 300.0;                     // N·m/rad
constexpr double kHandDamping = 10.0;                        // N·m·s/rad
constexpr double kHandMax = 25.0;                            // N·m
constexpr int kDefaultModels[kJoints] = {4340, 4340, 4340, 4310, 4310, 4310};

struct Hand {
    enum Kind { None = 0, Push = 1, Move = 2 } kind = None;
    double torque = 0;                 // push
    double from = 0, to = 0;           // move, shaft frame
    hostk::TimeNs t0 = 0, t1 = 0;      // move start and end
};

class World;

class MotorNode : public CanNode {
public:
    MotorNode(World &w, int joint, uint32_t id, int model) : w_(w), joint_(joint), m(id, 0x70u + id, model)
    {
        listen_only({id, 0x100u | id, 0x200u | id, 0x7FFu});   // every frame addressed() may take
    }
    bool acks() const override { return m.acks(); }
    void on_frame(const Frame &f) override;

    World &w_;
    int joint_;
    ServoMotor m;
    hostk::TimeNs power_on_at = 0;     // pending power-up after a power cycle (0: none)
    std::deque<Frame> replies_;        // made, waiting for the turnaround
};

class World {
public:
    explicit World(const WorldOptions &o) : opt_(o)
    {
        ArmParams p;
        p.apply_model_error(o.model_error_percent / 100.0);
        arm_ = ArmDynamics(p);
        for (int j = 0; j < o.motors && j < kJoints; ++j) {
            motors_[j] = std::make_unique<MotorNode>(*this, j, (uint32_t)(j + 1), kDefaultModels[j]);
            bus_.add_node(motors_[j].get());
        }
        bus_.set_log(o.can_log, sim::epoch_ns());
        bus_.set_before_delivery([this] { sync(); });
        t_ = hostk::now();
        bus_.attach();
        schedule_tick();
    }

    // Integrates the arm up to the present in steps of at most kStep.
    void sync()
    {
        const hostk::TimeNs now = hostk::now();
        while (t_ < now) {
            hostk::TimeNs dt = now - t_;
            if (dt > kStep) dt = kStep;
            step(dt);
            t_ += dt;
        }
    }

    void step(hostk::TimeNs dt_ns)
    {
        const double dt = (double)dt_ns / 1e9;
        const hostk::TimeNs t_end = t_ + dt_ns;
        // The step's laws, written in full here (kept in the world, so a
        // step does not zero them first).
        TorqueLaw *ml = motor_laws_, *hl = hand_laws_;
        for (int j = 0; j < kJoints; ++j) {
            if (motors_[j])
                motors_[j]->m.law(arm_.pos(j), arm_.vel(j), dt, ml[j]);
            else
                ml[j] = TorqueLaw{};
            hand_law(j, t_end, hl[j]);
        }
        double mt[kJoints], ht[kJoints];
        arm_.step(dt, ml, hl, mt, ht);
        for (int j = 0; j < kJoints; ++j) {
            if (motors_[j]) motors_[j]->m.applied(mt[j]);
            hand_tau_[j] = ht[j];
        }
    }

    void hand_law(int j, hostk::TimeNs t, TorqueLaw &l)
    {
        l = TorqueLaw{};
        Hand &h = hand_[j];
        if (h.kind == Hand::Push) {
            l.c = h.torque;
        } else if (h.kind == Hand::Move) {
            if (t >= h.t1 + kHandSettle) {
                h.kind = Hand::None;
                return;
            }
            // A smooth (half-cosine) path from where the joint was to the target.
            double sp = h.to, sp_vel = 0;
            if (t < h.t1) {
                double T = (double)(h.t1 - h.t0) / 1e9;
                double x = (double)(t - h.t0) / 1e9 / T;
                sp = h.from + (h.to - h.from) * (1 - std::cos(M_PI * x)) / 2;
                sp_vel = (h.to - h.from) * M_PI / (2 * T) * std::sin(M_PI * x);
            }
            l.c = kHandStiffness * sp + kHandDamping * sp_vel;
            l.k = kHandStiffness;
            l.d = kHandDamping;
            l.limit = kHandMax;
        }
    }

    void schedule_tick()
    {
        // Every frame, command and trace sample brings the arm up to date
        // too; this keeps it moving while nothing else happens.
        hostk::TimeNs next = (hostk::now() / kTick + 1) * kTick;
        hostk::at(next, [this] {
            sync();
            schedule_tick();
        });
    }

    double zero_of(int j) const { return motors_[j] ? motors_[j]->m.zero() : 0.0; }

    JointView view(int j)
    {
        sync();
        JointView v;
        v.pos = arm_.pos(j) - zero_of(j);
        v.vel = arm_.vel(j);
        v.hand = hand_tau_[j];
        if (const MotorNode *n = motors_[j].get()) {
            v.has_motor = true;
            v.tau = n->m.torque();
            v.mode = (int)n->m.mode();
            v.enabled = n->m.enabled();
            v.state = n->m.state();
            v.cmd_pos = n->m.cmd_pos();
            v.cmd_tau = n->m.cmd_tau();
        }
        return v;
    }

    void place(int j, double pos, double vel)
    {
        sync();
        arm_.set(j, pos + zero_of(j), vel);
    }

    void push(int j, double nm)
    {
        sync();
        hand_[j] = Hand{};
        if (nm != 0) {
            hand_[j].kind = Hand::Push;
            hand_[j].torque = nm;
        }
    }

    void move(int j, double rad, double seconds)
    {
        sync();
        Hand &h = hand_[j];
        h = Hand{};
        h.kind = Hand::Move;
        h.from = arm_.pos(j);
        h.to = rad + zero_of(j);
        h.t0 = hostk::now();
        h.t1 = h.t0 + (hostk::TimeNs)std::llround(seconds * 1e9);
        if (h.t1 <= h.t0) h.t1 = h.t0 + 1;
    }

    void power_cycle(MotorNode &n, double seconds)
    {
        sync();
        n.m.power_off();
        n.power_on_at = hostk::now() + (hostk::TimeNs)std::llround(seconds * 1e9);
        schedule_power_on(n);
    }

    void schedule_power_on(MotorNode &n)
    {
        const hostk::TimeNs when = n.power_on_at;
        hostk::at(when > hostk::now() ? when : hostk::now(), [this, &n, when] {
            if (n.power_on_at != when) return;   // a later power cycle took over
            sync();
            n.power_on_at = 0;
            n.m.power_on();
        });
    }

    std::string save_motors() const
    {
        std::string out;
        for (int j = 0; j < kJoints; ++j) {
            if (!motors_[j]) continue;
            if (!out.empty()) out += " | ";
            out += std::to_string(motors_[j]->power_on_at) + " " + motors_[j]->m.save();
        }
        return out;
    }

    void restore_motors(const std::string &line)
    {
        std::istringstream in(line);
        std::string part;
        int j = 0;
        while (std::getline(in, part, '|') && j < kJoints) {
            while (j < kJoints && !motors_[j]) ++j;
            if (j >= kJoints) break;
            std::istringstream p(part);
            unsigned long long at = 0;
            p >> at;
            std::string rest;
            std::getline(p, rest);
            MotorNode &n = *motors_[j];
            if (n.m.restore(rest)) {
                n.power_on_at = at;
                if (at) schedule_power_on(n);
            }
            ++j;
        }
    }

    std::string save_hand() const
    {
        std::ostringstream out;
        out.precision(17);
        for (int j = 0; j < kJoints; ++j) {
            const Hand &h = hand_[j];
            out << (j ? " " : "") << (int)h.kind << " " << h.torque << " " << h.from << " " << h.to << " " << h.t0
                << " " << h.t1 << " " << hand_tau_[j];
        }
        return out.str();
    }

    void restore_hand(const std::string &line)
    {
        std::istringstream in(line);
        for (int j = 0; j < kJoints; ++j) {
            int kind;
            Hand h;
            double tau;
            in >> kind >> h.torque >> h.from >> h.to >> h.t0 >> h.t1 >> tau;
            if (!in || kind < 0 || kind > 2) return;
            h.kind = (Hand::Kind)kind;
            hand_[j] = h;
            hand_tau_[j] = tau;
        }
    }

    void restore_arm(const std::string &line)
    {
        arm_.restore(line);
        t_ = hostk::now();
    }

    WorldOptions opt_;
    ArmDynamics arm_;
    CanBus bus_;
    std::unique_ptr<MotorNode> motors_[kJoints];
    Hand hand_[kJoints];
    double hand_tau_[kJoints] = {};
    TorqueLaw motor_laws_[kJoints], hand_laws_[kJoints];   // of the step being made
    hostk::TimeNs t_ = 0;
};

void MotorNode::on_frame(const Frame &f)
{
    if (!m.addressed(f)) return;
    Frame reply;
    if (!m.handle(f, w_.arm_.pos(joint_), w_.arm_.vel(joint_), reply)) return;
    // Every reply comes the same delay after its frame, so they leave in the
    // order they were made (kept here: a capture this small needs no heap).
    replies_.push_back(reply);
    hostk::after(kReplyDelay, [this] {
        Frame r = replies_.front();
        replies_.pop_front();
        if (m.powered() && !m.silent()) w_.bus_.send(this, r);
    });
}

World *g_world = nullptr;

// ---- scenario commands -------------------------------------------------------

bool parse_int(const std::string &s, long lo, long hi, long &out)
{
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    if (errno || *end || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool parse_num(const std::string &s, double &out)
{
    if (s.empty()) return false;
    char *end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (*end || !std::isfinite(v)) return false;
    out = v;
    return true;
}

bool need_world(std::string &err)
{
    if (g_world) return true;
    err = "the arm is not built";
    return false;
}

// motor ID fault CODE | motor ID silent | answer | powercycle [SECONDS]
bool motor_cmd(const std::vector<std::string> &a, bool run, std::string &err)
{
    long id = 0, code = 0;
    double secs = 0.5;
    if (a.size() < 3 || !parse_int(a[1], 1, kJoints, id)) {
        err = "motor ID must be 1..6";
        return false;
    }
    const std::string &what = a[2];
    if (what == "fault") {
        if (a.size() != 4 || !parse_int(a[3], 0, 14, code) || (code != 0 && code < 8)) {
            err = "fault CODE must be 8..14 (0 clears)";
            return false;
        }
    } else if (what == "silent" || what == "answer") {
        if (a.size() != 3) return false;
    } else if (what == "powercycle") {
        if (a.size() > 4 || (a.size() == 4 && (!parse_num(a[3], secs) || secs < 0 || secs > 3600))) {
            err = "powercycle takes an off time in seconds";
            return false;
        }
    } else {
        err = "unknown motor action '" + what + "'";
        return false;
    }
    if (!run) return true;
    if (!need_world(err)) return false;
    MotorNode *n = g_world->motors_[id - 1].get();
    if (!n) {
        err = "no motor " + a[1] + " on the bus";
        return false;
    }
    g_world->sync();
    if (what == "fault")
        n->m.set_fault((int)code);
    else if (what == "silent")
        n->m.set_silent(true);
    else if (what == "answer")
        n->m.set_silent(false);
    else
        g_world->power_cycle(*n, secs);
    return true;
}

bool bus_cmd(const std::vector<std::string> &a, bool run, std::string &err)
{
    if (a.size() != 2 || (a[1] != "stuck" && a[1] != "ok")) {
        err = "the bus is stuck or ok";
        return false;
    }
    if (!run) return true;
    if (!need_world(err)) return false;
    g_world->bus_.set_stuck(a[1] == "stuck");
    return true;
}

bool push_cmd(const std::vector<std::string> &a, bool run, std::string &err)
{
    long j = 0;
    double nm = 0;
    if (a.size() != 3 || !parse_int(a[1], 1, kJoints, j) || !parse_num(a[2], nm) || std::fabs(nm) > 100) {
        err = "joint must be 1..6 and |NM| at most 100";
        return false;
    }
    if (!run) return true;
    if (!need_world(err)) return false;
    g_world->push((int)j - 1, nm);
    return true;
}

bool move_cmd(const std::vector<std::string> &a, bool run, std::string &err)
{
    long j = 0;
    double rad = 0, secs = 1.0;
    if (a.size() < 3 || a.size() > 4 || !parse_int(a[1], 1, kJoints, j) || !parse_num(a[2], rad) ||
        std::fabs(rad) > 12.5 || (a.size() == 4 && (!parse_num(a[3], secs) || secs < 0 || secs > 3600))) {
        err = "joint must be 1..6, |RAD| at most 12.5 and SECONDS 0..3600";
        return false;
    }
    if (!run) return true;
    if (!need_world(err)) return false;
    g_world->move((int)j - 1, rad, secs);
    return true;
}

// ---- the simulator's component -------------------------------------------------------

WorldOptions g_opt;
std::string g_can_log_path;

void declare()
{
    sim::add_option({"motors", "N|none", "motors on the CAN bus, ids 1..N (default 6)",
                     [](const std::string &v, std::string &err) {
                         long n = 0;
                         if (v == "none") {
                             g_opt.motors = 0;
                             return true;
                         }
                         if (!parse_int(v, 0, kJoints, n)) {
                             err = "--motors takes 0..6 or none";
                             return false;
                         }
                         g_opt.motors = (int)n;
                         return true;
                     }});
    sim::add_option({"model-error", "PERCENT",
                     "the simulated arm's gravity differs from the nominal arm by PERCENT (default 0)",
                     [](const std::string &v, std::string &err) {
                         double p = 0;
                         if (!parse_num(v, p) || p < -90 || p > 200) {
                             err = "--model-error takes a percentage from -90 to 200";
                             return false;
                         }
                         g_opt.model_error_percent = p;
                         return true;
                     }});
    sim::add_option({"can-log", "FILE", "every CAN frame in candump -L form, stamped epoch + world time",
                     [](const std::string &v, std::string &err) {
                         if (v.empty()) {
                             err = "--can-log takes a file name";
                             return false;
                         }
                         g_can_log_path = v;
                         return true;
                     }});

    auto run_of = [](bool (*fn)(const std::vector<std::string> &, bool, std::string &)) {
        return std::make_pair(
            sim::CommandFn([fn](const std::vector<std::string> &a, std::string &e) { return fn(a, true, e); }),
            sim::CommandFn([fn](const std::vector<std::string> &a, std::string &e) { return fn(a, false, e); }));
    };
    auto m = run_of(motor_cmd);
    sim::add_command("motor", "motor ID fault CODE|silent|answer|powercycle [SECONDS]", m.first, m.second);
    auto b = run_of(bus_cmd);
    sim::add_command("bus", "bus stuck|ok", b.first, b.second);
    auto p = run_of(push_cmd);
    sim::add_command("push", "push JOINT NM  (hand torque on a joint; 0 lets go)", p.first, p.second);
    auto mv = run_of(move_cmd);
    sim::add_command("move", "move JOINT RAD [SECONDS]  (hand takes the joint there, default 1 s, and lets go)",
                     mv.first, mv.second);

    std::vector<sim::TraceColumn> cols;
    for (int j = 1; j <= kJoints; ++j) {
        const std::string s = std::to_string(j);
        auto get = [j](double (*f)(const JointView &)) {
            return [j, f]() { return g_world ? f(joint_view(j)) : 0.0; };
        };
        cols.push_back({"pos" + s, get([](const JointView &v) { return v.pos; })});
        cols.push_back({"vel" + s, get([](const JointView &v) { return v.vel; })});
        cols.push_back({"tau" + s, get([](const JointView &v) { return v.tau; })});
        cols.push_back({"mode" + s, get([](const JointView &v) { return (double)v.mode; })});
        cols.push_back({"enabled" + s, get([](const JointView &v) { return v.enabled ? 1.0 : 0.0; })});
        cols.push_back({"hand" + s, get([](const JointView &v) { return v.hand; })});
        cols.push_back({"cmd_pos" + s, get([](const JointView &v) { return v.cmd_pos; })});
        cols.push_back({"cmd_tau" + s, get([](const JointView &v) { return v.cmd_tau; })});
    }
    sim::add_trace_columns(100, std::move(cols));

    sim::add_state(
        "arm",
        [] {
            if (!g_world) return std::string();
            g_world->sync();
            return g_world->arm_.save();
        },
        [](const std::string &l) {
            if (g_world) g_world->restore_arm(l);
        });
    sim::add_state(
        "motors", [] { return g_world ? g_world->save_motors() : std::string(); },
        [](const std::string &l) {
            if (g_world) g_world->restore_motors(l);
        });
    sim::add_state(
        "hand", [] { return g_world ? g_world->save_hand() : std::string(); },
        [](const std::string &l) {
            if (g_world) g_world->restore_hand(l);
        });
    sim::add_state(
        "bus", [] { return std::string(g_world && g_world->bus_.stuck() ? "stuck" : "ok"); },
        [](const std::string &l) {
            if (g_world) g_world->bus_.set_stuck(l == "stuck");
        });
}

std::string motor_status(const ServoMotor &m)
{
    std::string s = !m.powered() ? "unpowered" : m.state() == 1 ? "enabled" : m.state() == 0 ? "disabled"
                                                                                              : "fault " + std::to_string(m.state());
    if (m.silent()) s += ", silent";
    return s;
}

void start()
{
    if (!g_can_log_path.empty()) {
        std::string err;
        g_opt.can_log = can_log_open(g_can_log_path, sim::resuming(), err);
        if (!g_opt.can_log) {
            std::fprintf(stderr, "quorbilant-sim: %s; give a writable path to --can-log\n", err.c_str());
            std::exit(2);
        }
    }
    arm_world_start(g_opt);
    sim::add_status("bus", [] { return std::string(bus() && bus()->stuck() ? "stuck" : "ok"); });
    sim::add_status("motors", [] { return std::to_string(g_opt.motors); });
    for (int id = 1; id <= g_opt.motors; ++id)
        sim::add_status("motor" + std::to_string(id), [id] {
            const ServoMotor *m = motor(id);
            return m ? motor_status(*m) : std::string("none");
        });
}

sim::ComponentRegistrar registrar({"arm", declare, start});

} // namespace

bool arm_world_start(const WorldOptions &opt)
{
    if (g_world) return false;
    g_world = new World(opt);   // lives for the rest of the process
    return true;
}

bool arm_world_running() { return g_world != nullptr; }

JointView joint_view(int joint)
{
    if (!g_world || joint < 1 || joint > kJoints) return JointView{};
    return g_world->view(joint - 1);
}

void place_joint(int joint, double pos, double vel)
{
    if (g_world && joint >= 1 && joint <= kJoints) g_world->place(joint - 1, pos, vel);
}

ServoMotor *motor(int id)
{
    if (!g_world || id < 1 || id > kJoints || !g_world->motors_[id - 1]) return nullptr;
    return &g_world->motors_[id - 1]->m;
}

CanBus *bus() { return g_world ? &g_world->bus_ : nullptr; }
ArmDynamics *arm() { return g_world ? &g_world->arm_ : nullptr; }

bool world_command(const std::vector<std::string> &args, std::string &err)
{
    if (args.empty()) {
        err = "empty command";
        return false;
    }
    const std::string &w = args[0];
    if (w == "motor") return motor_cmd(args, true, err);
    if (w == "bus") return bus_cmd(args, true, err);
    if (w == "push") return push_cmd(args, true, err);
    if (w == "move") return move_cmd(args, true, err);
    err = "unknown command '" + w + "'";
    return false;
}

} // namespace world
