#include "robot_para.h"

#include <cJSON.h>
#include <float.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "arm_motor.h"
#include "elog.h"
#include "kernel_heap.h"
#include "param_storage.h"
#include "robot_interface.h"
#include "robot_para_keys.h"

#define TAG "PARAM"

/* Maximum below minimum is how these limits have always been shipped; no
 * control code reads them. */
const AxisPara DEFAULT_AXIS_PARAMS[ROBOT_AXIS_MAX] = {
    {-6.28, 6.28, nullptr, RobotInterface::kDragDampingArm},   {-6.28, 6.28, nullptr, RobotInterface::kDragDampingArm},
    {-6.28, 6.28, nullptr, RobotInterface::kDragDampingArm},   {-6.28, 6.28, nullptr, RobotInterface::kDragDampingWrist},
    {-6.28, 6.28, nullptr, RobotInterface::kDragDampingWrist}, {-6.28, 6.28, nullptr, RobotInterface::kDragDampingWrist},
};

const ServoInit_TypeDef DEFAULT_MOTOR_INIT_PARAM[ROBOT_AXIS_MAX] = {
    {4340, 1, 0x100, 0x71, true, 500, 3}, {4340, 2, 0x100, 0x72, true, 500, 3},
    {4340, 3, 0x100, 0x73, true, 500, 3}, {4310, 4, 0x100, 0x74, true, 500, 3},
    {4310, 5, 0x100, 0x75, true, 500, 3}, {4310, 6, 0x100, 0x76, true, 500, 3},
};

namespace {

constexpr double kDefaultScale = 0.2;
constexpr bool kDefaultForceFlag = false;
constexpr int32_t kDefaultForceType = 1;
constexpr double kDefaultFriction1 = 0.2;
constexpr double kDefaultFriction2 = -2.0;

/* The parameter text is three levels deep; anything much deeper is not a
 * parameter text, and the parser's recursion must stay well inside the
 * shell thread's stack. */
constexpr int kMaxNesting = 16;

/* First bracket that opens a level beyond the limit, or null. */
const char *too_deep(const char *text, size_t n)
{
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (size_t i = 0; i < n; i++) {
        char c = text[i];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxNesting)
                return text + i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            depth--;
        }
    }
    return nullptr;
}

/* A key counts only if it is present and a JSON number. Out-of-range values
 * saturate, as the board's conversion instructions do, rather than being
 * undefined. */
const cJSON *number_item(const cJSON *obj, const char *key)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsNumber(item) ? item : nullptr;
}

bool _getJsonNumber(const cJSON *obj, const char *key, int32_t &out)
{
    const cJSON *item = number_item(obj, key);
    if (!item)
        return false;
    double v = item->valuedouble;
    if (v != v)
        out = 0;
    else if (v >= 2147483647.0)
        out = INT32_MAX;
    else if (v <= -2147483648.0)
        out = INT32_MIN;
    else
        out = (int32_t)v;
    return true;
}

bool is_finite(double v)
{
    return v == v && v <= DBL_MAX && v >= -DBL_MAX;
}

/* "axis" as an index of the tables, or -1. */
int axis_of(const cJSON *entry)
{
    int32_t axis;
    if (!_getJsonNumber(entry, "axis", axis) || axis < 0 || axis >= ROBOT_AXIS_MAX)
        return -1;
    return (int)axis;
}

/* The fewest significant digits, 15 to 17, that read back as the very same
 * double, so a saved text loads every value exactly; integers as integers.
 * Non-finite values never get here (texts carrying them are refused). */
void print_number(double v, char *out, size_t n)
{
    if (!is_finite(v)) {
        snprintf(out, n, "null");
        return;
    }
    if (v == 0.0) {
        snprintf(out, n, signbit(v) ? "-0" : "0");
        return;
    }
    if (v >= (double)INT_MIN && v <= (double)INT_MAX && v == (double)(int)v) {
        snprintf(out, n, "%d", (int)v);
        return;
    }
    for (int digits = 15; digits <= 17; digits++) {
        snprintf(out, n, "%1.*g", digits, v);
        if (strtod(out, nullptr) == v)
            return;
    }
}

/* Adds the numbers of one object, printed by print_number (the parser's own
 * printing keeps 15 digits whenever they read back only nearly equal); false
 * once any allocation failed. */
bool add_number(cJSON *obj, const char *key, double v)
{
    char text[32];
    print_number(v, text, sizeof text);
    return obj != nullptr && cJSON_AddRawToObject(obj, key, text) != nullptr;
}

/* ---- the drag's keys, "damping" per joint and "drag_vmax": taken through the key
 * table, copied and defaulted here, printed only when not the default --------------- */

double default_damping(int axis)
{
    return DEFAULT_AXIS_PARAMS[axis].drag_damping;
}

void copy_drag_keys(RobotPara &to, const RobotPara &from)
{
    for (int i = 0; i < ROBOT_AXIS_MAX; i++)
        to.axis_paras[i].drag_damping = from.axis_paras[i].drag_damping;
    to.drag_vmax = from.drag_vmax;
}

void default_drag_keys(RobotPara &p)
{
    for (int i = 0; i < ROBOT_AXIS_MAX; i++)
        p.axis_paras[i].drag_damping = default_damping(i);
    p.drag_vmax = RobotInterface::kDragSpeedLimit;
}

/* ---- end of the drag's keys ---------------------------------------------------------- */

/* The values a text carries, without the drivers, axis count or buffer. */
void copy_values(RobotPara &to, const RobotPara &from)
{
    for (int i = 0; i < ROBOT_AXIS_MAX; i++) {
        to.axis_paras[i].max_joint_pos = from.axis_paras[i].max_joint_pos;
        to.axis_paras[i].min_joint_pos = from.axis_paras[i].min_joint_pos;
        to.motor_paras[i] = from.motor_paras[i];
    }
    to.robot_scale = from.robot_scale;
    to.force_feedback_flag = from.force_feedback_flag;
    to.force_type = from.force_type;
    to.friction_para1 = from.friction_para1;
    to.friction_para2 = from.friction_para2;
    to.state_period_ms = from.state_period_ms;
    to.force_timeout_ms = from.force_timeout_ms;
    copy_drag_keys(to, from);
    to.control_hosts = from.control_hosts;
}

/* A text is applied here first and taken whole or not at all, so the control
 * task never sees a refused text half applied. Used by one thread at a time
 * (the shell's, and the control task's once at start-up). */
RobotPara scratch;

/* The first value of a text that could not be taken, for the refusal. */
struct Refusal {
    bool refused = false;
    char why[128] = "";
};

/* What a stored value that cannot be used is replaced with. */
RobotPara defaults_record;

void copy_defaults(RobotPara &p);

/* "kp of axis 2", or the key alone at the top level. */
void key_name(const ParamKey &k, int axis, char *out, size_t n)
{
    if (axis >= 0)
        snprintf(out, n, "%s of axis %d", k.name, axis);
    else
        snprintf(out, n, "%s", k.name);
}

/* Takes each key of the table that obj carries as a number. A value outside
 * its key's range is noted for the refusal (strict, from the console), or,
 * in a stored text, replaced with the key's default and logged, so the rest
 * of the record still loads. */
void apply_keys(RobotPara &p, const cJSON *obj, const ParamKeyTable &t, int axis, bool strict, Refusal &r)
{
    for (size_t i = 0; i < t.n; i++) {
        const ParamKey &k = t.keys[i];
        const cJSON *item = number_item(obj, k.name);
        double v;
        if (item == nullptr)
            continue;
        if (paramKeyAccepts(k, item->valuedouble, v)) {
            k.set(p, axis, v);
            continue;
        }
        char name[40], why[sizeof r.why];
        key_name(k, axis, name, sizeof name);
        if (!is_finite(item->valuedouble)) {
            snprintf(why, sizeof why, "%s is not a number a record can hold", name);
        } else {
            char range[48];
            paramKeyRange(k, range, sizeof range);
            snprintf(why, sizeof why, "%s must be %s, not %g", name, range, item->valuedouble);
        }
        if (strict) {
            if (!r.refused)
                memcpy(r.why, why, sizeof why);
            r.refused = true;
        } else {
            k.set(p, axis, k.get(defaults_record, axis));
            elog_e(TAG, "stored param not usable, kept the default: %s", why);
        }
    }
}

/* The text key "control_hosts": a malformed one is refused (strict), or in
 * a stored text replaced with the default, any host. */
void apply_control_hosts(RobotPara &p, const cJSON *root, bool strict, Refusal &r)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(root, "control_hosts");
    if (item == nullptr)
        return;
    const char *text = cJSON_IsString(item) ? item->valuestring : nullptr;
    if (text != nullptr && controlHostsParse(text, p.control_hosts))
        return;
    char why[sizeof r.why];
    snprintf(why, sizeof why, "control_hosts must be up to %d IPv4 addresses separated by commas (\"\": any host)",
             CONTROL_HOSTS_MAX);
    if (strict) {
        if (!r.refused)
            memcpy(r.why, why, sizeof why);
        r.refused = true;
    } else {
        p.control_hosts = ControlHosts{};
        elog_e(TAG, "stored param not usable, kept the default: %s", why);
    }
}

/* Applies a parsed text to p. */
void apply_tree(RobotPara &p, const cJSON *root, bool strict, Refusal &r)
{
    const cJSON *entry;
    const cJSON *motors = cJSON_GetObjectItemCaseSensitive(root, "motors");
    cJSON_ArrayForEach(entry, motors)
    {
        int axis = axis_of(entry);
        if (axis < 0) {
            elog_e(TAG, "set motor param failed!");
            continue;
        }
        elog_i(TAG, "set motor param axis:%d", axis);
        apply_keys(p, entry, kParamMotorKeys, axis, strict, r);
        const ServoInit_TypeDef &m = p.motor_paras[axis];
        elog_i(TAG, "motor model:%d, id:%d, mode:%d, master_id:%d, inverse:%d, kp:%lf, kd:%lf", (int)m.model,
               (int)m.id, (int)m.mode, (int)m.master_id, (int)m.inverse, m.kp, m.kd);
    }

    const cJSON *joints = cJSON_GetObjectItemCaseSensitive(root, "joints");
    cJSON_ArrayForEach(entry, joints)
    {
        int axis = axis_of(entry);
        if (axis < 0) {
            elog_e(TAG, "set joint param failed!");
            continue;
        }
        elog_i(TAG, "set joint param axis:%d", axis);
        apply_keys(p, entry, kParamJointKeys, axis, strict, r);
        const AxisPara &a = p.axis_paras[axis];
        elog_i(TAG, "joint max:%lf, min:%lf", a.max_joint_pos, a.min_joint_pos);
    }

    apply_keys(p, root, kParamTopKeys, -1, strict, r);
    apply_control_hosts(p, root, strict, r);

    /* The identifiers are usable only as a set: a text may move several. */
    char why[sizeof r.why];
    if (paramIdentifiersUsable(p, why, sizeof why))
        return;
    if (strict) {
        if (!r.refused)
            memcpy(r.why, why, sizeof why);
        r.refused = true;
        return;
    }
    for (int i = 0; i < ROBOT_AXIS_MAX; i++) {
        p.motor_paras[i].id = defaults_record.motor_paras[i].id;
        p.motor_paras[i].master_id = defaults_record.motor_paras[i].master_id;
    }
    elog_e(TAG, "stored param not usable, kept the default identifiers of every motor: %s", why);
}

/* Parses exactly size bytes and applies them to p. From the console
 * (strict) a text is refused whole when a value is outside its key's range
 * (or cannot be stored at all), the motors' identifiers clash, or the
 * resulting text would not fit a record; a stored text is applied as far as
 * it goes, each unusable value replaced with its default, so a record
 * written before these checks still loads. */
bool apply_text(RobotPara &p, const char *param, uint16_t size, bool strict)
{
    if (param == nullptr)
        return false;

    /* The parser and its error report see a terminated copy of exactly the
     * given bytes, so nothing past them is ever read. */
    char *text = (char *)pvPortMalloc((size_t)size + 1);
    if (text == nullptr) {
        elog_e(TAG, "no memory for the param text");
        return false;
    }
    memcpy(text, param, size);
    text[size] = '\0';

    const char *deep = too_deep(text, size);
    cJSON *root = deep ? nullptr : cJSON_ParseWithLength(text, size);
    if (root == nullptr) {
        const char *at = deep ? deep : cJSON_GetErrorPtr();
        if (at != nullptr)
            elog_e("cJson", "Error before: %s", at);
        vPortFree(text);
        return false;
    }

    Refusal refusal;
    copy_defaults(defaults_record);
    copy_values(scratch, p);
    apply_tree(scratch, root, strict, refusal);
    cJSON_Delete(root);
    vPortFree(text);

    if (refusal.refused) {
        elog_e(TAG, "set param refused: %s", refusal.why);
        return false;
    }
    if (strict && (!scratch.getParamStr(scratch.param_buf, sizeof scratch.param_buf) ||
                   strlen(scratch.param_buf) > PARAM_TEXT_MAX)) {
        elog_e(TAG, "set param refused: the text would be longer than the %u bytes a record holds",
               (unsigned)PARAM_TEXT_MAX);
        return false;
    }
    copy_values(p, scratch);
    return true;
}

void copy_defaults(RobotPara &p)
{
    for (int i = 0; i < ROBOT_AXIS_MAX; i++) {
        p.axis_paras[i].max_joint_pos = DEFAULT_AXIS_PARAMS[i].max_joint_pos;
        p.axis_paras[i].min_joint_pos = DEFAULT_AXIS_PARAMS[i].min_joint_pos;
        p.motor_paras[i] = DEFAULT_MOTOR_INIT_PARAM[i];
    }
    p.robot_scale = kDefaultScale;
    p.force_feedback_flag = kDefaultForceFlag;
    p.force_type = kDefaultForceType;
    p.friction_para1 = kDefaultFriction1;
    p.friction_para2 = kDefaultFriction2;
    p.state_period_ms = STATE_PERIOD_DEFAULT_MS;
    p.force_timeout_ms = FORCE_TIMEOUT_DEFAULT_MS;
    default_drag_keys(p);
    p.control_hosts = ControlHosts{};
}

} // namespace

extern "C" void cJSON_init(void)
{
    cJSON_Hooks hooks;
    hooks.malloc_fn = pvPortMalloc;
    hooks.free_fn = vPortFree;
    cJSON_InitHooks(&hooks);
}

void RobotPara::load()
{
    /* A stored text need not name every key; what it leaves out keeps its
     * default rather than zero, so no driver is built for model 0. */
    copy_defaults(*this);
    if (!loadLocal())
        loadDefault();
    for (int i = 0; i < ROBOT_AXIS_MAX; i++) {
        const ServoInit_TypeDef &m = motor_paras[i];
        axis_paras[i].ctr_motor_ptr =
            new ArmMotor((int32_t)m.model, m.id, m.mode, m.master_id, m.inverse, (float)m.kp, (float)m.kd);
    }
}

void RobotPara::loadDefault()
{
    elog_e(TAG, "load default param");
    copy_defaults(*this);
}

bool RobotPara::loadLocal()
{
    int len = StorageParamGet(param_buf, sizeof(param_buf));
    if (len <= 0) {
        elog_e(TAG, "Load local param failed!");
        return false;
    }
    bool ok = apply_text(*this, param_buf, (uint16_t)len, false);
    if (!ok)
        elog_e(TAG, "Set param failed!");
    return ok;
}

bool RobotPara::saveLocal()
{
    /* Loaded from an older record, a text can print longer than it was. */
    if (!getParamStr(param_buf, sizeof(param_buf)) || strlen(param_buf) > PARAM_TEXT_MAX) {
        elog_e(TAG, "param text longer than the %u bytes a record holds", (unsigned)PARAM_TEXT_MAX);
        elog_e(TAG, "save param failed!");
        return false;
    }
    bool ok = StorageParamSave(param_buf, (uint16_t)strlen(param_buf));
    if (!ok)
        elog_e(TAG, "save param failed!");
    return ok;
}

bool RobotPara::getParamStr(char *buf, uint16_t buf_size) const
{
    if (buf == nullptr || buf_size == 0)
        return false;

    cJSON *root = cJSON_CreateObject();
    cJSON *joints = root ? cJSON_AddArrayToObject(root, "joints") : nullptr;
    cJSON *motors = root ? cJSON_AddArrayToObject(root, "motors") : nullptr;
    bool ok = joints != nullptr && motors != nullptr;

    for (int i = 0; ok && i < ROBOT_AXIS_MAX; i++) {
        cJSON *j = cJSON_CreateObject();
        ok = j != nullptr && cJSON_AddItemToArray(joints, j);
        if (!ok) {
            cJSON_Delete(j);
            break;
        }
        ok = add_number(j, "axis", i) && add_number(j, "max", axis_paras[i].max_joint_pos) &&
             add_number(j, "min", axis_paras[i].min_joint_pos);
        if (ok && axis_paras[i].drag_damping != default_damping(i))
            ok = add_number(j, "damping", axis_paras[i].drag_damping);
    }
    for (int i = 0; ok && i < ROBOT_AXIS_MAX; i++) {
        const ServoInit_TypeDef &m = motor_paras[i];
        cJSON *o = cJSON_CreateObject();
        ok = o != nullptr && cJSON_AddItemToArray(motors, o);
        if (!ok) {
            cJSON_Delete(o);
            break;
        }
        ok = add_number(o, "axis", i) && add_number(o, "model", m.model) && add_number(o, "id", m.id) &&
             add_number(o, "mode", m.mode) && add_number(o, "master_id", m.master_id) &&
             add_number(o, "inverse", m.inverse ? 1 : 0) && add_number(o, "kp", m.kp) && add_number(o, "kd", m.kd);
    }
    ok = ok && add_number(root, "scale", robot_scale) && add_number(root, "friction1", friction_para1) &&
         add_number(root, "friction2", friction_para2) && add_number(root, "force_type", force_type) &&
         add_number(root, "force_flag", force_feedback_flag ? 1 : 0);
    if (ok && state_period_ms != STATE_PERIOD_DEFAULT_MS)
        ok = add_number(root, "state_period_ms", state_period_ms);
    if (ok && force_timeout_ms != FORCE_TIMEOUT_DEFAULT_MS)
        ok = add_number(root, "force_timeout_ms", force_timeout_ms);
    if (ok && drag_vmax != RobotInterface::kDragSpeedLimit)
        ok = add_number(root, "drag_vmax", drag_vmax);
    if (ok && control_hosts.n > 0) {
        char hosts[CONTROL_HOSTS_TEXT_MAX + 1];
        controlHostsPrint(control_hosts, hosts, sizeof hosts);
        ok = cJSON_AddStringToObject(root, "control_hosts", hosts) != nullptr;
    }

    ok = ok && cJSON_PrintPreallocated(root, buf, buf_size, 0);
    cJSON_Delete(root);
    if (!ok)
        buf[0] = '\0';
    return ok;
}

bool RobotPara::setParamStr(const char *param, uint16_t size)
{
    return apply_text(*this, param, size, true);
}
