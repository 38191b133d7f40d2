/*
 * The state message of the state port: sampled from the arm and sent in one
 * call, so the publisher's thread needs no protobuf types.
 */
#ifndef PB_STATUS_H
#define PB_STATUS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Fills the state record (joint angles, pose, wall-clock time, grip, hold
 * state, force-feedback switch, motion state) and sends it with SendProto2;
 * the send's result is not used. Called by the state publisher only. */
void ArmStatusPublish(void);

struct _MainArmStates;
/* The health fields of a state record: every motor's online flag, fault
 * code and temperature, the bus counters, the control cycles and overruns,
 * the time of the last force request taken. */
void ArmStatusFillHealth(struct _MainArmStates *s);
/* The contact field of a state record: present while the last control
 * cycle rendered a contact. */
void ArmStatusFillContact(struct _MainArmStates *s);

#ifdef __cplusplus
}
#endif

#endif
