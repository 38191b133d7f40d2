#include "robot_para_keys.h"

#include <math.h>
#include <stdio.h>

#include "driver_can.h"
#include "motor_config.h"

/* Accessors of a field at each level: the value as a double, and storing an
 * accepted value converted to the field's type. */
#define TOP_FIELD(field, type)                                                                                         \
    [](const RobotPara &p, int) { return (double)p.field; }, [](RobotPara &p, int, double v) { p.field = (type)v; }
#define JOINT_FIELD(field)                                                                                             \
    [](const RobotPara &p, int a) { return p.axis_paras[a].field; },                                                   \
        [](RobotPara &p, int a, double v) { p.axis_paras[a].field = v; }
#define MOTOR_FIELD(field, type)                                                                                       \
    [](const RobotPara &p, int a) { return (double)p.motor_paras[a].field; },                                          \
        [](RobotPara &p, int a, double v) { p.motor_paras[a].field = (type)v; }

namespace {

const double kModels[] = {MOTOR_MODEL_4310, MOTOR_MODEL_4340, MOTOR_MODEL_6006};
const double kChannels[] = {MOTOR_CHANNEL_POS_VEL, MOTOR_CHANNEL_VEL};

/* The largest joint limit either way (rad): a turn and a little, so 2 pi
 * and the stored defaults of +-6.28 fit. */
constexpr double kJointLimit = 6.3;

/* A flag or selector written as a small number; 0 means off (the base
 * frame for force_type), anything else on. */
constexpr double kFlagMax = 255.0;

const ParamKey kTop[] = {
    /* 1 renders the host's force at the tool unscaled. */
    {"scale", PARAM_REAL, 0.0, 1.0, nullptr, 0, TOP_FIELD(robot_scale, double)},
    /* Carried for tuning; the torque limit bounds anything they could add. */
    {"friction1", PARAM_REAL, -10.0, 10.0, nullptr, 0, TOP_FIELD(friction_para1, double)},
    {"friction2", PARAM_REAL, -10.0, 10.0, nullptr, 0, TOP_FIELD(friction_para2, double)},
    {"force_type", PARAM_TRUNC, 0.0, kFlagMax, nullptr, 0, TOP_FIELD(force_type, int32_t)},
    {"force_flag", PARAM_FLAG, 0.0, kFlagMax, nullptr, 0, TOP_FIELD(force_feedback_flag, bool)},
    {"state_period_ms", PARAM_WHOLE, STATE_PERIOD_MIN_MS, STATE_PERIOD_MAX_MS, nullptr, 0,
     TOP_FIELD(state_period_ms, uint32_t)},
    /* Short enough that a host gone silent cannot keep pressing. */
    {"force_timeout_ms", PARAM_WHOLE, FORCE_TIMEOUT_MIN_MS, FORCE_TIMEOUT_MAX_MS, nullptr, 0,
     TOP_FIELD(force_timeout_ms, uint32_t)},
    /* The drag's speed limit (rad/s): above it the joint is braked. */
    {"drag_vmax", PARAM_REAL, DRAG_VMAX_MIN, DRAG_VMAX_MAX, nullptr, 0, TOP_FIELD(drag_vmax, double)},
};

/* In the host's sign convention; max and min may come in either order (the
 * defaults are stored with max below min). */
const ParamKey kJoint[] = {
    {"max", PARAM_REAL, -kJointLimit, kJointLimit, nullptr, 0, JOINT_FIELD(max_joint_pos)},
    {"min", PARAM_REAL, -kJointLimit, kJointLimit, nullptr, 0, JOINT_FIELD(min_joint_pos)},
    /* The damping the motor's kd field adds in drag (N·m·s/rad), within the field's range. */
    {"damping", PARAM_REAL, DRAG_DAMPING_MIN, DRAG_DAMPING_MAX, nullptr, 0, JOINT_FIELD(drag_damping)},
};

const ParamKey kMotor[] = {
    {"model", PARAM_CHOICE, 0, 0, kModels, 3, MOTOR_FIELD(model, uint32_t)},
    /* Up to 255, so the three command identifiers (id, 0x100|id, 0x200|id)
     * are distinct and below 0x7FF. */
    {"id", PARAM_TRUNC, 1.0, 255.0, nullptr, 0, MOTOR_FIELD(id, uint16_t)},
    {"mode", PARAM_CHOICE, 0, 0, kChannels, 2, MOTOR_FIELD(mode, uint16_t)},
    /* An 11-bit identifier. */
    {"master_id", PARAM_TRUNC, 1.0, 2047.0, nullptr, 0, MOTOR_FIELD(master_id, uint16_t)},
    {"inverse", PARAM_FLAG, 0.0, kFlagMax, nullptr, 0, MOTOR_FIELD(inverse, bool)},
    /* The motors' own gain fields. */
    {"kp", PARAM_REAL, 0.0, 500.0, nullptr, 0, MOTOR_FIELD(kp, double)},
    {"kd", PARAM_REAL, 0.0, 5.0, nullptr, 0, MOTOR_FIELD(kd, double)},
};

uint32_t command_id(const ServoInit_TypeDef &m, uint32_t channel) { return channel | m.id; }

} // namespace

const ParamKeyTable kParamTopKeys = {kTop, sizeof kTop / sizeof kTop[0]};
const ParamKeyTable kParamJointKeys = {kJoint, sizeof kJoint / sizeof kJoint[0]};
const ParamKeyTable kParamMotorKeys = {kMotor, sizeof kMotor / sizeof kMotor[0]};

bool paramKeyAccepts(const ParamKey &key, double v, double &out)
{
    switch (key.kind) {
    case PARAM_CHOICE:
        out = trunc(v);
        for (size_t i = 0; i < key.n_choices; i++) {
            if (out == key.choices[i])
                return true;
        }
        return false;
    case PARAM_WHOLE:
        out = v;
        return v >= key.lo && v <= key.hi && v == floor(v);
    case PARAM_TRUNC:
        out = trunc(v);
        return v >= key.lo && v <= key.hi;
    case PARAM_FLAG:
        out = v != 0.0 ? 1.0 : 0.0;
        return v >= key.lo && v <= key.hi;
    case PARAM_REAL:
    default:
        out = v;
        return v >= key.lo && v <= key.hi;
    }
}

void paramKeyRange(const ParamKey &key, char *out, size_t n)
{
    if (key.kind != PARAM_CHOICE) {
        snprintf(out, n, "%sfrom %g to %g", key.kind == PARAM_WHOLE ? "a whole number " : "", key.lo, key.hi);
        return;
    }
    size_t used = 0;
    out[0] = '\0';
    for (size_t i = 0; i < key.n_choices && used < n; i++) {
        const char *sep = i == 0 ? "" : i + 1 == key.n_choices ? " or " : ", ";
        used += (size_t)snprintf(out + used, n - used, "%s%g", sep, key.choices[i]);
    }
}

bool paramIdentifiersUsable(const RobotPara &p, char *why, size_t n)
{
    const ServoInit_TypeDef *m = p.motor_paras;
    const uint32_t channels[3] = {0, MOTOR_CHANNEL_POS_VEL, MOTOR_CHANNEL_VEL};
    for (int i = 0; i < ROBOT_AXIS_MAX; i++) {
        for (int j = 0; j < ROBOT_AXIS_MAX; j++) {
            if (j > i && m[i].id == m[j].id) {
                snprintf(why, n, "id of axis %d (%u) is axis %d's too", j, (unsigned)m[j].id, i);
                return false;
            }
            for (uint32_t c : channels) {
                if (m[j].master_id == command_id(m[i], c)) {
                    snprintf(why, n, "master_id of axis %d (0x%X) is a command identifier of axis %d", j,
                             (unsigned)m[j].master_id, i);
                    return false;
                }
            }
            /* Replies are dispatched by slot: two motors on one slot would
             * take each other's replies. */
            if (j > i && DriverCan::slotOf(m[i].master_id) == DriverCan::slotOf(m[j].master_id)) {
                snprintf(why, n, "master_id of axis %d (0x%X) has the reply slot of axis %d's (0x%X)", j,
                         (unsigned)m[j].master_id, i, (unsigned)m[i].master_id);
                return false;
            }
        }
    }
    return true;
}
