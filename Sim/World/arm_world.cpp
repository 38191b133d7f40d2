// The world assembly: the motors on the CAN bus, the arm they turn, the
// operator's hand on it, the steps that keep them up to date with the
// virtual clock, and the state a system reset carries. The scenario
// commands and options are in arm_commands.cpp, the hand's model in
// operator_hand.cpp.
#include "arm_world.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "arm_world_control.h"
#include "host_kernel.h"
#include "operator_hand.h"
#include "sim_hooks.h"

namespace world {
namespace {

constexpr hostk::TimeNs kStep = hostk::kNsPerMs;             // longest integration step
constexpr hostk::TimeNs kTick = 10 * hostk::kNsPerMs;        // at least this often brought up to date
constexpr hostk::TimeNs kReplyDelay = 100 * hostk::kNsPerUs; // a motor's turnaround
constexpr int kDefaultModels[kJoints] = {4340, 4340, 4340, 4310, 4310, 4310};

class World;

class MotorNode : public CanNode {
public:
    MotorNode(World &w, int joint, uint32_t id, int model) : w_(w), joint_(joint), m(id, 0x70u + id, model)
    {
        listen_only({id, 0x100u | id, 0x200u | id, 0x7FFu}); // every frame addressed() may take
    }
    bool acks() const override { return m.acks(); }
    void on_frame(const Frame &f) override;

    World &w_;
    int joint_;
    ServoMotor m;
    hostk::TimeNs power_on_at = 0; // pending power-up after a power cycle (0: none)

private:
    void reply_due();

    // Replies made, waiting for the turnaround, oldest first: a ring (its
    // size a power of two) that doubles when full (frames end at least a
    // frame time apart, so a few wait at a time).
    std::vector<Frame> replies_ = std::vector<Frame>(4);
    size_t reply_head_ = 0, reply_count_ = 0;
};

class World {
public:
    explicit World(const WorldOptions &o) : opt_(o)
    {
        ArmParams p;
        p.apply_model_error(o.model_error_percent / 100.0);
        p.scale_friction(o.friction_scale);
        arm_ = ArmDynamics(p);
        if (o.motor_rate > 0) tick_ = (hostk::TimeNs)std::llround(1e9 / o.motor_rate);
        operator_arm_.set_params(o.operator_arm);
        for (int j = 0; j < o.motors && j < kJoints; ++j) {
            motors_[j] = std::make_unique<MotorNode>(*this, j, (uint32_t)(j + 1), kDefaultModels[j]);
            ServoMotor &m = motors_[j]->m;
            m.set_loop(o.motor_rate, m.ranges().t_max / WorldOptions::kMotorSlewSeconds);
            bus_.add_node(motors_[j].get());
            n_motors_ = j + 1;
        }
        bus_.set_log(o.can_log, sim::epoch_ns());
        bus_.set_before_delivery([this] { sync(); });
        t_ = hostk::now();
        bus_.attach();
        schedule_tick();
    }

    // Integrates the arm up to the present in steps of at most kStep. While
    // a motor runs its sampled loop, steps end on its ticks (every motor
    // ticks on the same grid of world time) and the motors read the arm
    // there.
    void sync()
    {
        const hostk::TimeNs now = hostk::now();
        // Set once a tick has left every motor's loop as the next would and
        // the arm at rest with nobody's hand on it: up to the next event
        // nothing changes, so the ticks need not be run.
        // A frame that changed a motor, or a command, undoes it.
        bool idle = idle_ && (!touched_ || (quiet() && settled()));
        touched_ = false;
        // Which motors tick changes only in events, never within a sync.
        const bool ticking_now = tick_ > 0 && ticking();
        while (t_ < now) {
            hostk::TimeNs end = now - t_ > kStep ? t_ + kStep : now;
            const bool ticks = !idle && ticking_now;
            if (ticks) {
                const hostk::TimeNs next = (t_ / tick_ + 1) * tick_;
                if (next < end) end = next;
            }
            const bool still = step(end - t_);
            t_ = end;
            if (ticks && t_ % tick_ == 0) idle = tick_motors() && still && quiet();
            if (!still) idle = false;
        }
        idle_ = idle;
    }

    // Brings the arm up to date before a command changes the world.
    void prepare()
    {
        sync();
        idle_ = false;
    }

    // Nothing acts on the arm whose law changes over time by itself: no
    // hand, and every motor either off or running its sampled loop.
    bool quiet() const
    {
        if (hand_.acting() || operator_arm_.holding()) return false;
        for (int j = 0; j < n_motors_; ++j) {
            const ServoMotor &m = motors_[j]->m;
            if (m.enabled() && !m.ticking()) return false;
        }
        return true;
    }

    bool settled() const
    {
        for (int j = 0; j < n_motors_; ++j) {
            const ServoMotor &m = motors_[j]->m;
            if (m.ticking() && !m.tick_settled(arm_.pos(j), arm_.vel(j))) return false;
        }
        return true;
    }

    bool ticking() const
    {
        for (int j = 0; j < n_motors_; ++j)
            if (motors_[j]->m.ticking()) return true;
        return false;
    }

    // Ticks every motor that runs its loop; true when each is then settled.
    bool tick_motors()
    {
        for (int j = 0; j < n_motors_; ++j)
            if (motors_[j]->m.ticking()) motors_[j]->m.tick(arm_.pos(j), arm_.vel(j));
        return settled();
    }

    // One step; true when it left the arm's state as it was, to the bit
    // (false when that is not known).
    bool step(hostk::TimeNs dt_ns)
    {
        const double dt = (double)dt_ns / 1e9;
        const hostk::TimeNs t_end = t_ + dt_ns;
        // The laws stay in the world from step to step, so the step can tell
        // the arm whether any changed: at rest under unchanged laws (holding,
        // a drag nobody pushes) the arm then repeats its last step without
        // comparing them. Joints without a motor keep a zero law.
        bool changed = false;
        for (int j = 0; j < n_motors_; ++j) changed |= motors_[j]->m.law(arm_.pos(j), arm_.vel(j), dt, motor_laws_[j]);
        // A hand that holds no joint gives zero laws: while none is held,
        // the laws of the step before are still the hand's.
        if (!hand_laws_zero_ || hand_.acting()) {
            for (int j = 0; j < kJoints; ++j) changed |= hand_.law(j, t_end, hand_laws_[j]);
            hand_laws_zero_ = !hand_.acting();
        }
        const TorqueLaw *hand = hand_laws_;
        TorqueLaw held[kJoints];
        if (operator_arm_.holding()) {
            // The grip's law adds to the hand's on each joint (limited as
            // that is, when it holds the joint itself).
            double th[kJoints], w[kJoints];
            for (int j = 0; j < kJoints; ++j) {
                th[j] = arm_.pos(j);
                w[j] = arm_.vel(j);
            }
            operator_arm_.step(dt, t_end, th, w, held);
            for (int j = 0; j < kJoints; ++j) {
                held[j].c += hand_laws_[j].c;
                held[j].k += hand_laws_[j].k;
                held[j].d += hand_laws_[j].d;
                held[j].limit = hand_laws_[j].limit;
            }
            hand = held;
            changed = true;
        }
        double mt[kJoints], ht[kJoints];
        arm_.step(dt, motor_laws_, hand, mt, ht, !changed);
        for (int j = 0; j < n_motors_; ++j) motors_[j]->m.applied(mt[j]);
        for (int j = 0; j < kJoints; ++j) hand_.applied(j, ht[j]);
        return arm_.resting();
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
        v.hand = hand_.torque(j);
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
        prepare();
        arm_.set(j, pos + zero_of(j), vel);
    }

    void push(int j, double nm)
    {
        prepare();
        hand_.push(j, nm);
    }

    void move(int j, double rad, double seconds)
    {
        prepare();
        hand_.move(j, arm_.pos(j), rad + zero_of(j), hostk::now(), seconds);
    }

    void flick(int j, double vel, double seconds)
    {
        prepare();
        hand_.flick(j, arm_.pos(j), vel, hostk::now(), seconds);
    }

    void shafts(double th[kJoints], double w[kJoints]) const
    {
        for (int j = 0; j < kJoints; ++j) {
            th[j] = arm_.pos(j);
            w[j] = arm_.vel(j);
        }
    }

    void take_tool()
    {
        prepare();
        double th[kJoints], w[kJoints], v[3];
        shafts(th, w);
        ToolPoint tp;
        tool_point(th, tp);
        tool_velocity(tp, w, v);
        operator_arm_.take(tp, v);
    }

    ToolView tool()
    {
        sync();
        ToolView v;
        double th[kJoints], w[kJoints];
        shafts(th, w);
        ToolPoint tp;
        tool_point(th, tp);
        operator_arm_.grip_force(th, w, v.grip);
        for (int i = 0; i < 3; ++i) {
            v.p[i] = tp.p[i];
            v.hand[i] = operator_arm_.holding() ? operator_arm_.hand_point()[i] : tp.p[i];
        }
        v.held = operator_arm_.holding();
        return v;
    }

    void power_cycle(MotorNode &n, double seconds)
    {
        prepare();
        n.m.power_off();
        n.power_on_at = hostk::now() + (hostk::TimeNs)std::llround(seconds * 1e9);
        schedule_power_on(n);
    }

    void schedule_power_on(MotorNode &n)
    {
        const hostk::TimeNs when = n.power_on_at;
        hostk::at(when > hostk::now() ? when : hostk::now(), [this, &n, when] {
            if (n.power_on_at != when) return; // a later power cycle took over
            prepare();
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
        idle_ = false;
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

    void restore_arm(const std::string &line)
    {
        idle_ = false;
        arm_.restore(line);
        t_ = hostk::now();
    }

    WorldOptions opt_;
    ArmDynamics arm_;
    CanBus bus_;
    std::unique_ptr<MotorNode> motors_[kJoints];
    int n_motors_ = 0; // on joints 0 .. n_motors_ - 1
    OperatorHand hand_;
    OperatorArm operator_arm_;
    hostk::TimeNs tick_ = 0; // the motors' loop period (0: continuous laws)
    bool idle_ = false;      // the last sync ended with nothing to tick (sync())
    bool touched_ = false;   // a frame since the last sync changed a motor's loop
    TorqueLaw motor_laws_[kJoints], hand_laws_[kJoints]; // of the last step
    bool hand_laws_zero_ = true;                         // every one of hand_laws_
    hostk::TimeNs t_ = 0;
};

void MotorNode::on_frame(const Frame &f)
{
    if (!m.addressed(f)) return;
    if (reply_count_ == replies_.size()) {
        std::vector<Frame> grown(2 * replies_.size());
        for (size_t i = 0; i < reply_count_; ++i) grown[i] = replies_[(reply_head_ + i) & (replies_.size() - 1)];
        replies_.swap(grown);
        reply_head_ = 0;
    }
    Frame &reply = replies_[(reply_head_ + reply_count_) & (replies_.size() - 1)];
    // Whether the frame gives the motor's loop work (the world's idle
    // state then needs looking at again): most frames repeat a command.
    const double theta = w_.arm_.pos(joint_), omega = w_.arm_.vel(joint_);
    const bool was_on = m.enabled(), was_ticking = m.ticking();
    const bool answers = m.handle(f, theta, omega, reply);
    if (m.enabled() != was_on || m.ticking() != was_ticking || (m.ticking() && !m.tick_settled(theta, omega)))
        w_.touched_ = true;
    if (!answers) return;
    // Every reply comes the same delay after its frame, so they leave in the
    // order they were made (kept here: a capture this small needs no heap).
    ++reply_count_;
    hostk::after(kReplyDelay, [this] { reply_due(); });
}

void MotorNode::reply_due()
{
    const Frame r = replies_[reply_head_];
    reply_head_ = (reply_head_ + 1) & (replies_.size() - 1);
    --reply_count_;
    if (m.powered() && !m.silent()) w_.bus_.send(this, r);
}

World *g_world = nullptr;

} // namespace

bool arm_world_start(const WorldOptions &opt)
{
    if (g_world) return false;
    g_world = new World(opt); // lives for the rest of the process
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

void sync_arm()
{
    if (g_world) g_world->prepare(); // a command on a motor follows
}

void power_cycle_motor(int id, double seconds)
{
    if (g_world && id >= 1 && id <= kJoints && g_world->motors_[id - 1])
        g_world->power_cycle(*g_world->motors_[id - 1], seconds);
}

void push_joint(int joint, double nm)
{
    if (g_world && joint >= 1 && joint <= kJoints) g_world->push(joint - 1, nm);
}

void move_joint(int joint, double rad, double seconds)
{
    if (g_world && joint >= 1 && joint <= kJoints) g_world->move(joint - 1, rad, seconds);
}

void flick_joint(int joint, double vel, double seconds)
{
    if (g_world && joint >= 1 && joint <= kJoints) g_world->flick(joint - 1, vel, seconds);
}

std::string save_arm()
{
    if (!g_world) return std::string();
    g_world->sync();
    return g_world->arm_.save();
}

void restore_arm(const std::string &line)
{
    if (g_world) g_world->restore_arm(line);
}

std::string save_motors() { return g_world ? g_world->save_motors() : std::string(); }

void restore_motors(const std::string &line)
{
    if (g_world) g_world->restore_motors(line);
}

ToolView tool_view() { return g_world ? g_world->tool() : ToolView{}; }

bool operator_takes_tool(const OperatorArmParams &p)
{
    if (!g_world) return false;
    g_world->operator_arm_.set_params(p);
    g_world->take_tool();
    return true;
}

bool operator_pushes(const double f[3], double seconds)
{
    if (!g_world || !g_world->operator_arm_.holding()) return false;
    g_world->prepare();
    g_world->operator_arm_.push(f, hostk::now(), seconds);
    return true;
}

bool operator_carries(const double d[3], double seconds)
{
    if (!g_world || !g_world->operator_arm_.holding()) return false;
    g_world->prepare();
    g_world->operator_arm_.carry(d, hostk::now(), seconds);
    return true;
}

void operator_lets_go()
{
    if (!g_world) return;
    g_world->prepare();
    g_world->operator_arm_.let_go();
}

const OperatorArmParams *operator_arm_params() { return g_world ? &g_world->operator_arm_.params() : nullptr; }

std::string save_operator_arm() { return g_world ? g_world->operator_arm_.save() : std::string(); }

void restore_operator_arm(const std::string &line)
{
    if (g_world) {
        g_world->idle_ = false;
        g_world->operator_arm_.restore(line);
    }
}

std::string save_hand() { return g_world ? g_world->hand_.save() : std::string(); }

void restore_hand(const std::string &line)
{
    if (g_world) {
        g_world->idle_ = false;
        g_world->hand_.restore(line);
    }
}

} // namespace world
