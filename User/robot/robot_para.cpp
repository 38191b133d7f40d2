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

bool is_supported_model(uint32_t model)
{
    return model == MOTOR_MODEL_4310 || model == MOTOR_MODEL_4340 || model == MOTOR_MODEL_6006;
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

bool _getJsonNumber(const cJSON *obj, const char *key, uint32_t &out)
{
    const cJSON *item = number_item(obj, key);
    if (!item)
        return false;
    double v = item->valuedouble;
    if (!(v > 0.0))
        out = 0;
    else if (v >= 4294967295.0)
        out = UINT32_MAX;
    else
        out = (uint32_t)v;
    return true;
}

bool _getJsonNumber(const cJSON *obj, const char *key, uint16_t &out)
{
    uint32_t wide;
    if (!_getJsonNumber(obj, key, wide))
        return false;
    out = (uint16_t)(wide & 0xFFFFu);
    return true;
}

bool _getJsonNumber(const cJSON *obj, const char *key, bool &out)
{
    const cJSON *item = number_item(obj, key);
    if (!item)
        return false;
    out = item->valuedouble != 0.0;
    return true;
}

bool is_finite(double v)
{
    return v == v && v <= DBL_MAX && v >= -DBL_MAX;
}

/* A value that cannot be stored (an overflowing exponent reads as
 * infinite) is not taken. */
bool _getJsonNumber(const cJSON *obj, const char *key, double &out)
{
    const cJSON *item = number_item(obj, key);
    if (!item || !is_finite(item->valuedouble))
        return false;
    out = item->valuedouble;
    return true;
}

/* The first key of a text whose number cannot be stored. */
struct Unstorable {
    const char *key = nullptr;
    int axis = -1;   /* -1: a top-level key */
};

/* A double key: taken when finite; otherwise kept, and the first such key
 * noted. */
void get_double(const cJSON *obj, const char *key, int axis, double &out, Unstorable &bad)
{
    const cJSON *item = number_item(obj, key);
    if (item && !_getJsonNumber(obj, key, out) && bad.key == nullptr) {
        bad.key = key;
        bad.axis = axis;
    }
}

/* A whole number of milliseconds within [lo, hi]; anything else is logged
 * and leaves the value as it was. */
void get_ms(const cJSON *obj, const char *key, uint32_t lo, uint32_t hi, uint32_t &out)
{
    const cJSON *item = number_item(obj, key);
    if (item == nullptr)
        return;
    const double v = item->valuedouble;
    if (!(v >= (double)lo && v <= (double)hi) || v != floor(v)) {
        elog_e(TAG, "%s must be a whole number from %lu to %lu, kept %lu", key, (unsigned long)lo,
               (unsigned long)hi, (unsigned long)out);
        return;
    }
    out = (uint32_t)v;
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

/* ---- the drag's keys: "damping" per joint, "drag_vmax" ---------------------------- */

/* The first of these keys a text gives outside its range. */
struct OutOfRange {
    const char *key = nullptr;
    int axis = -1; /* -1: a top-level key */
    double lo = 0.0, hi = 0.0;
};

/* A double key within [lo, hi]: taken; outside, kept and the first such key
 * noted (a number that cannot be stored is noted as for every key). */
void get_ranged(const cJSON *obj, const char *key, int axis, double lo, double hi, double &out, Unstorable &bad,
                OutOfRange &range)
{
    double v = out;
    const cJSON *item = number_item(obj, key);
    if (item == nullptr) {
        return;
    }
    get_double(obj, key, axis, v, bad);
    if (!(v >= lo && v <= hi)) {
        if (range.key == nullptr) {
            range.key = key;
            range.axis = axis;
            range.lo = lo;
            range.hi = hi;
        }
        return;
    }
    out = v;
}

double default_damping(int axis)
{
    return DEFAULT_AXIS_PARAMS[axis].drag_damping;
}

void apply_drag_keys(RobotPara &p, const cJSON *root, Unstorable &bad, OutOfRange &range)
{
    const cJSON *entry;
    cJSON_ArrayForEach(entry, cJSON_GetObjectItemCaseSensitive(root, "joints"))
    {
        const int axis = axis_of(entry);
        if (axis >= 0)
            get_ranged(entry, "damping", axis, DRAG_DAMPING_MIN, DRAG_DAMPING_MAX, p.axis_paras[axis].drag_damping,
                       bad, range);
    }
    get_ranged(root, "drag_vmax", -1, DRAG_VMAX_MIN, DRAG_VMAX_MAX, p.drag_vmax, bad, range);
}

/* False, with a line, when a key was outside its range; a stored text keeps
 * the default (or the value before) for it and loads the rest. */
bool drag_keys_usable(const OutOfRange &range, bool strict)
{
    if (range.key == nullptr)
        return true;
    const char *what = strict ? "set param refused" : "stored param not usable, kept";
    if (range.axis >= 0)
        elog_e(TAG, "%s: %s of axis %d must be from %g to %g", what, range.key, range.axis, range.lo, range.hi);
    else
        elog_e(TAG, "%s: %s must be from %g to %g", what, range.key, range.lo, range.hi);
    return !strict;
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
}

/* A text is applied here first and taken whole or not at all, so the control
 * task never sees a refused text half applied. Used by one thread at a time
 * (the shell's, and the control task's once at start-up). */
RobotPara scratch;

/* Applies a parsed text to p. */
void apply_tree(RobotPara &p, const cJSON *root, Unstorable &bad)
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
        ServoInit_TypeDef &m = p.motor_paras[axis];
        uint32_t model;
        if (_getJsonNumber(entry, "model", model)) {
            if (is_supported_model(model))
                m.model = model;
            else
                elog_e(TAG, "motor model %lu not supported, axis:%d", (unsigned long)model, axis);
        }
        _getJsonNumber(entry, "id", m.id);
        _getJsonNumber(entry, "mode", m.mode);
        _getJsonNumber(entry, "master_id", m.master_id);
        _getJsonNumber(entry, "inverse", m.inverse);
        get_double(entry, "kp", axis, m.kp, bad);
        get_double(entry, "kd", axis, m.kd, bad);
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
        AxisPara &a = p.axis_paras[axis];
        get_double(entry, "max", axis, a.max_joint_pos, bad);
        get_double(entry, "min", axis, a.min_joint_pos, bad);
        elog_i(TAG, "joint max:%lf, min:%lf", a.max_joint_pos, a.min_joint_pos);
    }

    get_double(root, "scale", -1, p.robot_scale, bad);
    get_double(root, "friction1", -1, p.friction_para1, bad);
    get_double(root, "friction2", -1, p.friction_para2, bad);
    _getJsonNumber(root, "force_type", p.force_type);
    _getJsonNumber(root, "force_flag", p.force_feedback_flag);
    get_ms(root, "state_period_ms", STATE_PERIOD_MIN_MS, STATE_PERIOD_MAX_MS, p.state_period_ms);
    get_ms(root, "force_timeout_ms", FORCE_TIMEOUT_MIN_MS, FORCE_TIMEOUT_MAX_MS, p.force_timeout_ms);
}

/* Parses exactly size bytes and applies them to p. From the console
 * (strict) a text is refused whole when a number cannot be stored or the
 * resulting text would not fit a record; a stored text is applied as far as
 * it goes, so a record written before these checks still loads. */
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

    Unstorable bad;
    OutOfRange range;
    copy_values(scratch, p);
    apply_tree(scratch, root, bad);
    apply_drag_keys(scratch, root, bad, range);
    cJSON_Delete(root);
    vPortFree(text);
    if (!drag_keys_usable(range, strict))
        return false;

    if (bad.key != nullptr) {
        const char *what = strict ? "set param refused" : "stored param not usable, kept";
        if (bad.axis >= 0)
            elog_e(TAG, "%s: %s of axis %d is not a number a record can hold", what, bad.key, bad.axis);
        else
            elog_e(TAG, "%s: %s is not a number a record can hold", what, bad.key);
        if (strict)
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
