#include "mujoco_arm.h"

#include <cmath>

namespace follower {

namespace {

const char *const kJointNames[kJoints] = {"joint1", "joint2", "joint3", "joint4", "joint5", "joint6"};
// The engine's warnings after which its state is not the world's motion: a
// bad number (it starts the world over from the scene's pose) or contacts
// and constraints dropped for want of room.
const int kUnsound[] = {mjWARN_BADQPOS, mjWARN_BADQVEL,     mjWARN_BADQACC,
                        mjWARN_BADCTRL, mjWARN_CONTACTFULL, mjWARN_CNSTRFULL};

// A site's frame to the base frame: v_base = R v_site.
Vec3 to_base(const mjtNum *xmat, const mjtNum *v)
{
    Vec3 out{};
    for (int i = 0; i < 3; i++) out[i] = xmat[3 * i] * v[0] + xmat[3 * i + 1] * v[1] + xmat[3 * i + 2] * v[2];
    return out;
}

} // namespace

MujocoArm::~MujocoArm()
{
    if (d_) mj_deleteData(d_);
    if (m_) mj_deleteModel(m_);
}

bool MujocoArm::load(const std::string &path, std::string &err)
{
    char msg[1000] = "";
    m_ = mj_loadXML(path.c_str(), nullptr, msg, sizeof msg);
    if (!m_) {
        err = std::string("cannot load ") + path + ": " + msg;
        return false;
    }
    d_ = mj_makeData(m_);
    for (int i = 0; i < kJoints; i++) {
        int j = mj_name2id(m_, mjOBJ_JOINT, kJointNames[i]);
        int a = mj_name2id(m_, mjOBJ_ACTUATOR, kJointNames[i]);
        if (j < 0 || a < 0) {
            err = std::string("the scene has no joint or actuator ") + kJointNames[i];
            return false;
        }
        qadr_[i] = m_->jnt_qposadr[j];
        vadr_[i] = m_->jnt_dofadr[j];
        act_[i] = a;
    }
    int fs = mj_name2id(m_, mjOBJ_SENSOR, "tool_force");
    int ts = mj_name2id(m_, mjOBJ_SENSOR, "tool_torque");
    site_ = mj_name2id(m_, mjOBJ_SITE, "tool");
    box_body_ = mj_name2id(m_, mjOBJ_BODY, "box");
    tool_body_ = mj_name2id(m_, mjOBJ_BODY, "tool");
    if (fs < 0 || ts < 0 || site_ < 0 || box_body_ < 0 || tool_body_ < 0) {
        err = "the scene lacks the tool's sensors, its site or the box";
        return false;
    }
    force_adr_ = m_->sensor_adr[fs];
    torque_adr_ = m_->sensor_adr[ts];
    mj_forward(m_, d_);
    return true;
}

void MujocoArm::reset(const Joints &q)
{
    for (int i = 0; i < kJoints; i++) {
        d_->qpos[qadr_[i]] = q[i];
        d_->qvel[vadr_[i]] = 0;
        d_->ctrl[act_[i]] = q[i];
    }
    mj_forward(m_, d_);
}

bool MujocoArm::step(const Joints &target, double dt, std::string &err)
{
    if (fault_.empty()) {
        for (int i = 0; i < kJoints; i++) d_->ctrl[act_[i]] = target[i];
        const double end = d_->time + dt - 0.5 * m_->opt.timestep;
        while (d_->time < end) mj_step(m_, d_);
        for (int w : kUnsound)
            if (d_->warning[w].number != warnings_[w]) {
                fault_ = std::string("the engine: ") + mju_warningText(w, d_->warning[w].lastinfo) + " at " +
                         std::to_string(d_->time) + " s; reset to go on";
                break;
            }
        for (int w = 0; w < mjNWARNING; w++) warnings_[w] = d_->warning[w].number;
    }
    err = fault_;
    return fault_.empty();
}

ArmState MujocoArm::state() const
{
    ArmState s;
    s.time = d_->time;
    for (int i = 0; i < kJoints; i++) {
        s.q[i] = d_->qpos[qadr_[i]];
        s.qd[i] = d_->qvel[vadr_[i]];
    }
    const mjtNum *xmat = d_->site_xmat + 9 * site_;
    // The sensors give what the tool's body takes from the flange it hangs
    // on, in the site's frame. The tool is a gram at rest on it, so what is
    // left once its weight is held is the world's push on it, turned round.
    Vec3 f = to_base(xmat, d_->sensordata + force_adr_);
    Vec3 t = to_base(xmat, d_->sensordata + torque_adr_);
    const double mass = m_->body_mass[tool_body_];
    for (int i = 0; i < 3; i++) {
        s.force[i] = -f[i] - mass * m_->opt.gravity[i];
        s.torque[i] = -t[i];
        s.tool[i] = d_->site_xpos[3 * site_ + i];
        s.box[i] = d_->xpos[3 * box_body_ + i];
    }
    for (int c = 0; c < d_->ncon; c++) {
        const mjContact &con = d_->contact[c];
        const int b1 = m_->geom_bodyid[con.geom1], b2 = m_->geom_bodyid[con.geom2];
        const int other = b1 == box_body_ ? b2 : (b2 == box_body_ ? b1 : -1);
        if (other > 0) s.contacts++; // the arm on the box, not the table under it
    }
    return s;
}

} // namespace follower
