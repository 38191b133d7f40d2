/*
 * The keys of the parameter text and the values each may take: one table a
 * level (the top level, a "joints" entry, a "motors" entry), so that a key
 * is one row wherever it lives. Every range accepts what the arm is set to
 * in practice (the defaults, the documented values, what people tune to) and
 * nothing that makes the arm unsafe or unable to start.
 */
#ifndef ROBOT_PARA_KEYS_H
#define ROBOT_PARA_KEYS_H

#include <stddef.h>
#include <stdint.h>

#include "robot_para.h"

enum ParamKeyKind : uint8_t {
    PARAM_REAL,   /* a number from lo to hi, taken as it is */
    PARAM_WHOLE,  /* a whole number from lo to hi */
    PARAM_TRUNC,  /* a number from lo to hi, truncated toward zero */
    PARAM_FLAG,   /* a number from lo to hi; on unless it is 0 */
    PARAM_CHOICE, /* one of `choices`, truncated toward zero first */
};

struct ParamKey {
    const char *name;
    ParamKeyKind kind;
    double lo, hi;
    const double *choices; /* PARAM_CHOICE only */
    size_t n_choices;
    /* The field's value, and storing an accepted (converted) one; axis is
     * the entry's axis, -1 at the top level. */
    double (*get)(const RobotPara &p, int axis);
    void (*set)(RobotPara &p, int axis, double v);
};

struct ParamKeyTable {
    const ParamKey *keys;
    size_t n;
};

extern const ParamKeyTable kParamTopKeys;
extern const ParamKeyTable kParamJointKeys;
extern const ParamKeyTable kParamMotorKeys;

/* True when v is a value of the key; then `out` is what the field takes. */
bool paramKeyAccepts(const ParamKey &key, double v, double &out);

/* The values the key takes, as a refusal names them ("from 0 to 500",
 * "4310, 4340 or 6006"), into out (n bytes). */
void paramKeyRange(const ParamKey &key, char *out, size_t n);

/* The motors' CAN identifiers as a set: every motor's command identifiers
 * (id, 0x100|id, 0x200|id) distinct from every other motor's and from every
 * reply identifier, and each reply identifier on a reply slot of its own.
 * False with a line of why (at most n bytes) otherwise. */
bool paramIdentifiersUsable(const RobotPara &p, char *why, size_t n);

#endif
