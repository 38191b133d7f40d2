// The arm as a part of the simulator: its options (--motors, --model-error,
// --friction-scale, --can-log), its scenario commands (motor, bus, push,
// move, flick), the joint columns of --trace (and the end-stop count), the
// state a system reset carries, and its lines of the control socket's
// status.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "arm_world.h"
#include "arm_world_control.h"
#include "can_log_file.h"
#include "host_kernel.h"
#include "sim_hooks.h"

namespace world {
namespace {

// ---- scenario commands -------------------------------------------------------

bool need_world(std::string &err)
{
    // Asked for after the syntax check and only when a command is to run, so a script can be
    // checked before the arm exists.
    if (arm_world_running()) return true;
    err = "the arm is not built";
    return false;
}

// motor ID fault CODE | motor ID silent | motor ID answer | motor ID powercycle [SECONDS]
bool motor_cmd(const std::vector<std::string> &a, bool run, std::string &err)
{
    long long id = 0, code = 0;
    // The off time used when powercycle is given without SECONDS: "motor 2 powercycle" has three
    // words, a[3] is never read and 0.5 s stays.
    double secs = 0.5;
    // The size test comes first because || stops there: a[1] here and a[2] below exist only from
    // three words on.
    if (a.size() < 3 || !sim::parse_number(a[1], 1, kJoints, id)) {
        err = "motor ID must be 1..6";
        return false;
    }
    const std::string &what = a[2];
    if (what == "fault") {
        if (a.size() != 4) {
            err = "fault takes one CODE, 8..14 (0 clears); only powercycle takes SECONDS";
            return false;
        }
        // parse_number can hold only one range, so the gap is cut out afterwards: 5 lies within
        // 0..14 and parses, then fails code < 8, while 0 passes as the value that clears.
        if (!sim::parse_number(a[3], 0, 14, code) || (code != 0 && code < 8)) {
            err = "fault CODE must be 8..14 (0 clears)";
            return false;
        }
    } else if (what == "silent" || what == "answer") {
        if (a.size() != 3) {
            err = what + " takes nothing after it";
            return false;
        }
    } else if (what == "powercycle") {
        if (a.size() > 4 || (a.size() == 4 && !sim::parse_number(a[3], 0, 3600, secs))) {
            err = "powercycle takes an off time in seconds";
            return false;
        }
    } else {
        err = "unknown motor action '" + what + "'";
        return false;
    }
    // With run false the command has only been checked: nothing before this point touches the
    // world, and err is set only on a refusal.
    if (!run) return true;
    if (!need_world(err)) return false;
    // The id was checked against kJoints, not against the number of motors chosen with --motors,
    // so an id in range may still have no motor behind it.
    ServoMotor *m = motor((int)id);
    if (!m) {
        err = "no motor " + a[1] + " on the bus";
        return false;
    }
    // Runs before whichever of the four actions follows, so none of them changes the motor ahead
    // of it.
    sync_arm();
    if (what == "fault")
        m->set_fault((int)code);
    else if (what == "silent")
        m->set_silent(true);
    else if (what == "answer")
        m->set_silent(false);
    else
        power_cycle_motor((int)id, secs);
    return true;
}

// Exactly one word may follow. As the check lets only "stuck" and "ok" through, comparing with
// "stuck" alone is enough to choose the state below.
bool bus_cmd(const std::vector<std::string> &a, bool run, std::string &err)
{
    if (a.size() != 2 || (a[1] != "stuck" && a[1] != "ok")) {
        err = "the bus is stuck or ok";
        return false;
    }
    if (!run) return true;
    if (!need_world(err)) return false;
    bus()->set_stuck(a[1] == "stuck");
    return true;
}

// Both numbers are required. A torque of 0 is valid input, being the way to let go, and negative
// values push the other way.
bool push_cmd(const std::vector<std::string> &a, bool run, std::string &err)
{
    long long j = 0;
    double nm = 0;
    if (a.size() != 3 || !sim::parse_number(a[1], 1, kJoints, j) || !sim::parse_number(a[2], -100, 100, nm)) {
        err = "joint must be 1..6 and |NM| at most 100";
        return false;
    }
    if (!run) return true;
    if (!need_world(err)) return false;
    push_joint((int)j, nm);
    return true;
}

// SECONDS is parsed only when a fourth word is there: "move 2 0.5" gives joint 2, 0.5 rad and the
// preset 1.0 s. Unlike flick, it accepts a time of 0.
bool move_cmd(const std::vector<std::string> &a, bool run, std::string &err)
{
    long long j = 0;
    double rad = 0, secs = 1.0;
    if (a.size() < 3 || a.size() > 4 || !sim::parse_number(a[1], 1, kJoints, j) ||
        !sim::parse_number(a[2], -12.5, 12.5, rad) || (a.size() == 4 && !sim::parse_number(a[3], 0, 3600, secs))) {
        err = "joint must be 1..6, |RAD| at most 12.5 and SECONDS 0..3600";
        return false;
    }
    if (!run) return true;
    if (!need_world(err)) return false;
    move_joint((int)j, rad, secs);
    return true;
}

// flick JOINT RAD_PER_S [SECONDS]
bool flick_cmd(const std::vector<std::string> &a, bool run, std::string &err)
{
    long long j = 0;
    // The 0.3 s holds when SECONDS is left out. A given time must be at least 0.01, so a flick
    // always has a duration.
    double vel = 0, secs = 0.3;
    if (a.size() < 3 || a.size() > 4 || !sim::parse_number(a[1], 1, kJoints, j) ||
        !sim::parse_number(a[2], -30, 30, vel) || (a.size() == 4 && !sim::parse_number(a[3], 0.01, 10, secs))) {
        err = "joint must be 1..6, |RAD_PER_S| at most 30 and SECONDS 0.01..10";
        return false;
    }
    if (!run) return true;
    if (!need_world(err)) return false;
    flick_joint((int)j, vel, secs);
    return true;
}

// hand hold [KG N_PER_M NS_PER_M] | hand force FX FY FZ [SECONDS] | hand move DX DY DZ SECONDS | hand free
bool hand_cmd(const std::vector<std::string> &a, bool run, std::string &err, const OperatorArmParams &defaults)
{
    // A bare "hand" leaves this empty, which matches no action and ends in the usage error of the
    // last branch.
    const std::string what = a.size() > 1 ? a[1] : "";
    // A copy, so that numbers given to one hold replace the option values for that hold only, and
    // a half-parsed, refused command leaves the defaults as they were.
    OperatorArmParams p = defaults;
    double f[3] = {0, 0, 0}, secs = 0;
    if (what == "hold") {
        // Either no number or all three: "hand hold 2 600" has four words and is refused, so given
        // values are never mixed with defaults.
        if ((a.size() != 2 && a.size() != 5) ||
            (a.size() == 5 && (!sim::parse_number(a[2], kOperatorMass[0], kOperatorMass[1], p.mass) ||
                               !sim::parse_number(a[3], kOperatorStiffness[0], kOperatorStiffness[1], p.stiffness) ||
                               !sim::parse_number(a[4], kOperatorDamping[0], kOperatorDamping[1], p.damping)))) {
            err = "hand hold takes nothing or KG (1..3) N_PER_M (200..1000) NS_PER_M (5..30)";
            return false;
        }
    } else if (what == "force") {
        // ok starts as the size test and is also the loop condition, so a[2] to a[4] are read only
        // if they exist, and the first bad number ends the loop. Without a sixth word secs stays
        // 0: no ramp.
        bool ok = a.size() == 5 || a.size() == 6;
        for (int i = 0; ok && i < 3; ++i) ok = sim::parse_number(a[2 + i], -200, 200, f[i]);
        if (!ok || (a.size() == 6 && !sim::parse_number(a[5], 0, 3600, secs))) {
            err = "hand force takes FX FY FZ (N, base frame, each within 200) and a ramp's SECONDS (0..3600)";
            return false;
        }
    } else if (what == "move") {
        // Here SECONDS is required and may not be 0, since the displacement is covered at a steady
        // speed and needs a time to be spread over.
        bool ok = a.size() == 6;
        for (int i = 0; ok && i < 3; ++i) ok = sim::parse_number(a[2 + i], -2, 2, f[i]);
        if (!ok || !sim::parse_number(a[5], 0.001, 3600, secs)) {
            err = "hand move takes DX DY DZ (m, base frame, each within 2) and SECONDS (0.001..3600)";
            return false;
        }
    } else if (what != "free" || a.size() != 2) {
        // Also reached by "free" with words after it, not just by an unknown action.
        err = "hand hold|force|free|move: the operator's arm takes the tool, pushes it, lets go, carries it";
        return false;
    }
    if (!run) return true;
    if (!need_world(err)) return false;
    if (what == "hold") return operator_takes_tool(p);
    if (what == "free") {
        operator_lets_go();
        return true;
    }
    // f carries newtons for force and metres for move. A false from either call is reported as a
    // hand that has not taken the tool.
    if (!(what == "move" ? operator_carries(f, secs) : operator_pushes(f, secs))) {
        err = "the hand holds no tool: hand hold first";
        return false;
    }
    return true;
}

// ---- the simulator's component -------------------------------------------------------

// A joint as a trace row sees it: the row reads its eight columns at one
// instant, so the joint is brought up to date and looked at once a row.
const JointView &row_view(int j)
{
    // Joints are numbered from 1, so element 0 of the three arrays goes unused.
    static JointView views[kJoints + 1];
    static hostk::TimeNs seen_at[kJoints + 1];
    static bool seen[kJoints + 1];
    const hostk::TimeNs now = hostk::now();
    // seen is needed besides the time: seen_at starts at zero, so at world time 0 the time test
    // alone would take an unread, zeroed view for a current one. Within one instant later calls
    // return the first reading, even if something changed the joint in between.
    if (!seen[j] || seen_at[j] != now) {
        views[j] = joint_view(j);
        seen_at[j] = now;
        seen[j] = true;
    }
    return views[j];
}

// Filled by the option handlers that declare() registers, then read by start(). The operator_arm
// part is also read at each hand command, as the defaults of a hold.
WorldOptions g_opt;
// Empty means that no CAN log was asked for.
std::string g_can_log_path;

// Builds an option that stores a number within range (low, high) in out. The handler runs after
// this function has returned and keeps name and range as pointers and out as a reference, so all
// three must outlive it; the callers pass string literals for the name and fields of the global
// g_opt for out.
sim::OptionSpec range_option(const char *name, const char *metavar, const char *help, const double range[2],
                         double &out)
{
    return {name, metavar, help, [name, range, &out](const std::string &v, std::string &err) {
                if (sim::parse_number(v, range[0], range[1], out)) return true;
                char buf[128];
                // The message takes its limits from range, so it follows the check: with 1 and 3,
                // "--hand-mass takes a number from 1 to 3".
                std::snprintf(buf, sizeof buf, "--%s takes a number from %g to %g", name, range[0], range[1]);
                err = buf;
                return false;
            }};
}

// Registers everything the arm offers before the world exists. The callbacks therefore look the
// world up when called, not here, and the option values are not yet final while this runs.
void declare()
{
    sim::add_option({"motors", "N|none", "motors on the CAN bus, ids 1..N (default 6)",
                     [](const std::string &v, std::string &err) {
                         long long n = 0;
                         // "none" is handled before the number parse and means the same as 0: an
                         // arm with no motors on the bus.
                         if (v == "none") {
                             g_opt.motors = 0;
                             return true;
                         }
                         if (!sim::parse_number(v, 0, kJoints, n)) {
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
                         // The lower limit keeps gravity pointing the right way:
                         // ArmParams::apply_model_error multiplies by 1 + fraction, so -90 %
                         // leaves a tenth of the nominal terms and 200 % triples them.
                         if (!sim::parse_number(v, -90, 200, p)) {
                             err = "--model-error takes a percentage from -90 to 200";
                             return false;
                         }
                         g_opt.model_error_percent = p;
                         return true;
                     }});
    sim::add_option({"friction-scale", "FACTOR",
                     "the simulated arm's friction is FACTOR times the nominal arm's (default 1)",
                     [](const std::string &v, std::string &err) {
                         double f = 1;
                         // A factor of 0 removes static friction too, because the dynamics derive
                         // it from the Coulomb term that scale_friction multiplies.
                         if (!sim::parse_number(v, 0, 10, f)) {
                             err = "--friction-scale takes a factor from 0 to 10";
                             return false;
                         }
                         g_opt.friction_scale = f;
                         return true;
                     }});
    sim::add_option({"motor-rate", "HZ|ideal",
                     "each motor runs its MIT law HZ times a second, a tick late, from the angle its reply "
                     "quantises (default 10000); ideal: continuously",
                     [](const std::string &v, std::string &err) {
                         // Ideal is stored as rate 0. A typed 0 is refused by the range below, so
                         // the word is the only way to ask for it.
                         if (v == "ideal") {
                             g_opt.motor_rate = 0;
                             return true;
                         }
                         if (!sim::parse_number(v, 100, 1e6, g_opt.motor_rate)) {
                             err = "--motor-rate takes 100 to 1000000 (Hz) or ideal";
                             return false;
                         }
                         return true;
                     }});
    sim::add_option(range_option("hand-mass", "KG", "mass of the operator's arm on the grip (`hand hold`), default 2",
                                 kOperatorMass, g_opt.operator_arm.mass));
    sim::add_option(range_option("hand-stiffness", "N_PER_M", "its stiffness, default 600", kOperatorStiffness,
                                 g_opt.operator_arm.stiffness));
    sim::add_option(range_option("hand-damping", "NS_PER_M", "its damping, default 17.5", kOperatorDamping,
                                 g_opt.operator_arm.damping));
    sim::add_option(
        sim::file_option("can-log", "every CAN frame in candump -L form, stamped epoch + world time", g_can_log_path));

    // Makes the two callbacks of a command from one handler: first executes it, second only checks
    // it. Both go through the same parsing, so a line that passes the check is not refused for its
    // syntax when run.
    auto run_of = [](bool (*fn)(const std::vector<std::string> &, bool, std::string &)) {
        return std::make_pair(
            sim::CommandFn([fn](const std::vector<std::string> &a, std::string &e) { return fn(a, true, e); }),
            sim::CommandFn([fn](const std::vector<std::string> &a, std::string &e) { return fn(a, false, e); }));
    };
    auto m = run_of(motor_cmd);
    sim::add_command("motor", "motor ID fault CODE | motor ID silent|answer | motor ID powercycle [SECONDS]",
                     m.first, m.second);
    auto b = run_of(bus_cmd);
    sim::add_command("bus", "bus stuck|ok", b.first, b.second);
    auto p = run_of(push_cmd);
    sim::add_command("push", "push JOINT NM  (hand torque on a joint; 0 lets go)", p.first, p.second);
    auto mv = run_of(move_cmd);
    sim::add_command("move", "move JOINT RAD [SECONDS]  (hand takes the joint there, default 1 s, and lets go)",
                     mv.first, mv.second);
    auto fl = run_of(flick_cmd);
    sim::add_command("flick", "flick JOINT RAD_PER_S [SECONDS]  (hand swings the joint at that speed, lets go after "
                              "SECONDS, default 0.3)",
                     fl.first, fl.second);
    // Written out because hand_cmd takes a fourth argument, which run_of cannot pass. The lambdas
    // read g_opt when called, so the --hand-* values parsed after this registration count.
    sim::add_command(
        "hand",
        "hand hold [KG N_PER_M NS_PER_M] | hand force FX FY FZ [SECONDS] | hand free | hand move DX DY DZ SECONDS  "
        "(the operator's arm takes the tool, pushes it with a force in the base frame ramped over SECONDS, lets go, "
        "carries its rest point by DX DY DZ m at a steady speed)",
        [](const std::vector<std::string> &a, std::string &e) { return hand_cmd(a, true, e, g_opt.operator_arm); },
        [](const std::vector<std::string> &a, std::string &e) { return hand_cmd(a, false, e, g_opt.operator_arm); });

    std::vector<sim::TraceColumn> cols;
    for (int j = 1; j <= kJoints; ++j) {
        const std::string s = std::to_string(j);
        // Turns a field reader into a column callback. j is captured by value since the loop
        // variable is gone when rows are written, and f is a plain function pointer, which the
        // lambdas below convert to because they capture nothing. Until the world runs, a column
        // reads 0.
        auto get = [j](double (*f)(const JointView &)) {
            return [j, f]() { return arm_world_running() ? f(row_view(j)) : 0.0; };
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
    // After every other group: a script that reads columns by position
    // finds the older ones where they were.
    sim::add_trace_columns(900, {{"stop_hits", [] {
                                      return arm_world_running() && arm() ? (double)arm()->stop_hits() : 0.0;
                                  }}});

    // The tool point from the world's own joints and the grip's force on it.
    auto tool = [](int what, int i) {
        // what picks the tool point (0) or the grip force (1), and i the axis. Each of the six
        // columns asks for its own tool_view(), with no sharing per row as row_view() does for
        // joints.
        return [what, i]() {
            if (!arm_world_running()) return 0.0;
            const ToolView v = tool_view();
            return what == 0 ? v.p[i] : v.grip[i];
        };
    };
    // Numbered above stop_hits, so these columns come after it and leave its position alone.
    sim::add_trace_columns(910, {{"tool_x", tool(0, 0)},
                                 {"tool_y", tool(0, 1)},
                                 {"tool_z", tool(0, 2)},
                                 {"grip_fx", tool(1, 0)},
                                 {"grip_fy", tool(1, 1)},
                                 {"grip_fz", tool(1, 2)}});

    sim::add_state("arm", save_arm, restore_arm);
    sim::add_state("operator_arm", save_operator_arm, restore_operator_arm);
    sim::add_state("motors", save_motors, restore_motors);
    sim::add_state("hand", save_hand, restore_hand);
    // Saved as the same words the bus command takes. Without a bus "ok" is saved and a restore
    // does nothing; any line other than "stuck" restores a working bus.
    sim::add_state(
        "bus", [] { return std::string(bus() && bus()->stuck() ? "stuck" : "ok"); },
        [](const std::string &l) {
            if (bus()) bus()->set_stuck(l == "stuck");
        });
}

std::string motor_status(const ServoMotor &m)
{
    // Power is tested first, so a motor without it never shows a state it may still hold. States
    // other than 0 and 1 print as their number, such as "fault 8", and silence is added to any of
    // these: "enabled, silent".
    std::string s = !m.powered()     ? "unpowered"
                    : m.state() == 1 ? "enabled"
                    : m.state() == 0 ? "disabled"
                                     : "fault " + std::to_string(m.state());
    if (m.silent()) s += ", silent";
    return s;
}

void start()
{
    // The log has to be open before arm_world_start(), which receives its pointer through g_opt. A
    // path that cannot be opened ends the process with status 2 before the world is built.
    if (!g_can_log_path.empty()) {
        static CanLogFile log; // lives for the rest of the process
        std::string err;
        if (!log.open(g_can_log_path, sim::resuming(), err)) {
            std::fprintf(stderr, "quorbilant-sim: %s; give a writable path to --can-log\n", err.c_str());
            std::exit(2);
        }
        // The lambda needs no capture because log is static.
        sim::add_output_flush([] { log.flush(); });
        g_opt.can_log = &log;
    }
    arm_world_start(g_opt);
    sim::add_status("bus", [] { return std::string(bus() && bus()->stuck() ? "stuck" : "ok"); });
    sim::add_status("motors", [] { return std::to_string(g_opt.motors); });
    // The options are parsed by now, so the loop yields one status line per requested motor. Each
    // lookup happens when the status is asked for, and a missing motor reads "none".
    for (int id = 1; id <= g_opt.motors; ++id)
        sim::add_status("motor" + std::to_string(id), [id] {
            const ServoMotor *m = motor(id);
            return m ? motor_status(*m) : std::string("none");
        });
}

// Constructed during static initialisation and defined below g_opt and g_can_log_path, so both
// exist before the component is handed over.
sim::ComponentRegistrar registrar({"arm", declare, start});

} // namespace

// Runs one command given as words, the command's name included, since the handlers count their
// arguments from a[1]. It always executes and has no check-only form. This list is separate from
// the add_command calls in declare(), so a new command must be entered in both to be reachable
// both ways.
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
    if (w == "flick") return flick_cmd(args, true, err);
    if (w == "hand") return hand_cmd(args, true, err, g_opt.operator_arm);
    err = "unknown command '" + w + "'";
    return false;
}

} // namespace world
