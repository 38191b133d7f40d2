/*
 * The arm's parameters: joint limits and motor settings per axis, the
 * force-feedback scale and switch and three tuning values. Their one text
 * form is a JSON object (shown and edited at the console, stored in flash as
 * one CRC-guarded record). All JSON nodes come from the kernel heap.
 */
#ifndef ROBOT_PARA_H
#define ROBOT_PARA_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Points the JSON parser's memory hooks at the kernel heap; once, at
 * start-up, before any parameter text is handled. */
void cJSON_init(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus

#include "control_hosts.h"

class CtrlMotorInterface;

#define ROBOT_AXIS_MAX 6
#define ROBOT_PARAM_BUF_SIZE 1024

/* Ranges and defaults of the two timing keys ("state_period_ms",
 * "force_timeout_ms"). The text carries them only when they differ from the
 * default, so a board that never had them set prints what it always has. */
#define STATE_PERIOD_MIN_MS 5U
#define STATE_PERIOD_MAX_MS 1000U
#define STATE_PERIOD_DEFAULT_MS 30U
#define FORCE_TIMEOUT_MIN_MS 10U
#define FORCE_TIMEOUT_MAX_MS 2000U
#define FORCE_TIMEOUT_DEFAULT_MS 200U

/* Ranges of the drag's keys: "damping" of each joint (the motors' kd field,
 * N·m·s/rad) and "drag_vmax" (rad/s); their defaults are the control
 * cycle's (RobotInterface). Printed only when they differ from the default,
 * as the timing keys. */
#define DRAG_DAMPING_MIN 0.0
#define DRAG_DAMPING_MAX 5.0
#define DRAG_VMAX_MIN 0.1
#define DRAG_VMAX_MAX 10.0

struct AxisPara {
    double max_joint_pos;
    double min_joint_pos;
    CtrlMotorInterface *ctr_motor_ptr; /* set by load, not part of the text */
    double drag_damping;               /* "damping" */
};

struct ServoInit_TypeDef {
    uint32_t model;      /* 4310, 4340 or 6006 */
    uint16_t id;         /* CAN node identifier */
    uint16_t mode;       /* identifier offset of the control channel */
    uint16_t master_id;  /* identifier of the motor's replies */
    bool inverse;        /* joint direction opposite to the motor */
    double kp;
    double kd;
};

extern const AxisPara DEFAULT_AXIS_PARAMS[ROBOT_AXIS_MAX];
extern const ServoInit_TypeDef DEFAULT_MOTOR_INIT_PARAM[ROBOT_AXIS_MAX];

/* Plain data with operations: the robot creates it zero-filled and sets
 * axis_num before load(). The control cycle reads robot_scale,
 * force_feedback_flag and force_type every period without a lock; each is
 * written whole. */
class RobotPara {
public:
    int32_t axis_num;
    AxisPara axis_paras[ROBOT_AXIS_MAX];
    ServoInit_TypeDef motor_paras[ROBOT_AXIS_MAX];
    double robot_scale;
    bool force_feedback_flag;
    int32_t force_type;
    double friction_para1;
    double friction_para2;
    /* Spacing of the state messages, ms; the publisher reads it every
     * check, so a change takes effect within one period. */
    uint32_t state_period_ms;
    /* A rendered force not renewed for this long fades out, ms. */
    uint32_t force_timeout_ms;
    /* The drag's speed limit, rad/s ("drag_vmax"). */
    double drag_vmax;
    /* The hosts that may take control ("control_hosts", a text key:
     * control_hosts.h); none listed: any host. Written whole by the shell's
     * thread, read by the request servers'. */
    ControlHosts control_hosts;
    char param_buf[ROBOT_PARAM_BUF_SIZE]; /* the text on its way to or from flash */

    /* Parameters from flash, else the defaults; then one motor driver per
     * axis. Once, by the robot's constructor. */
    void load();
    /* The built-in defaults (leaves axis_num, the drivers and param_buf). */
    void loadDefault();
    /* Applies the text stored in flash; false when there is none or it does
     * not parse. */
    bool loadLocal();
    /* Stores the current text in flash; false, with a line, when it does
     * not fit the record or the flash fails. */
    bool saveLocal();
    /* Prints the text compactly into buf, terminator included; false when it
     * does not fit (or the heap cannot hold the tree). Every number prints
     * with the fewest digits (up to 17) that read back exactly. */
    bool getParamStr(char *buf, uint16_t buf_size) const;
    /* Applies exactly size bytes of JSON text (no terminator needed): only
     * the keys present and numeric change. False, with nothing changed and a
     * line naming the key and its range, when the text does not parse,
     * carries a value outside its key's range (robot_para_keys.h; a number
     * that overflows to infinity among them), leaves the motors' identifiers
     * clashing, or would make the text longer than a record holds; true
     * otherwise, even if entries without a usable axis were skipped. (A text
     * loaded from flash is applied as far as it goes instead, each unusable
     * value replaced with its default.) */
    bool setParamStr(const char *param, uint16_t size);
};

#endif /* __cplusplus */

#endif
