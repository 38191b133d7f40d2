/*
 * Settings of one joint motor as the parameter loader hands them to the
 * driver: model, CAN node and reply identifiers, channel offset, direction
 * and position gains. Plain data, usable from C and C++.
 */
#ifndef MOTOR_CONFIG_H
#define MOTOR_CONFIG_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Motor models the driver has scaling ranges for. */
#define MOTOR_MODEL_4310 4310
#define MOTOR_MODEL_4340 4340
#define MOTOR_MODEL_6006 6006

/* Channel offsets (OR-ed with the node id): position-velocity control and
 * enable/disable/zero commands on 0x100, velocity control on 0x200. */
#define MOTOR_CHANNEL_POS_VEL 0x100u
#define MOTOR_CHANNEL_VEL 0x200u
/* Identifier of the mode-register write frame, shared by all motors. */
#define MOTOR_REGISTER_CAN_ID 0x7FFu

/* Control modes as the motor's mode register holds them. */
#define MOTOR_MODE_MIT 1
#define MOTOR_MODE_POS_VEL 2
#define MOTOR_MODE_VEL 3

typedef struct {
    int32_t model;      /* MOTOR_MODEL_* */
    uint32_t id;        /* CAN node id, 1..6 */
    uint32_t mode;      /* channel offset, MOTOR_CHANNEL_POS_VEL by default */
    uint32_t master_id; /* identifier the motor replies on */
    bool inverse;       /* joint direction opposite to the motor's */
    float kp;           /* position stiffness of MIT frames */
    float kd;           /* position damping of MIT frames */
} ArmMotorConfig;

#ifdef __cplusplus
}
#endif

#endif
