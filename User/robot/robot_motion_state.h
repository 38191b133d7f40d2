/*
 * What the arm is doing, for the state messages: a joint move (pose
 * synchronisation) running or waiting to run, the arm in drag teaching, or
 * neither.
 */
#ifndef ROBOT_MOTION_STATE_H
#define ROBOT_MOTION_STATE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The values are the state message's own codes. */
typedef enum {
    ARM_MOTION_UNKNOWN = 0, /* the control cycle does not exist yet */
    ARM_MOTION_IDLE = 1,
    ARM_MOTION_MANUAL = 2,  /* drag teaching: the hand moves the arm */
    ARM_MOTION_SYNC = 3,    /* a joint move towards the host's posture */
} ArmMotionState;

/* Read without a lock from any thread: a change shows at most one control
 * cycle late. */
ArmMotionState GetArmMotionState(void);

#ifdef __cplusplus
}
#endif

#endif
