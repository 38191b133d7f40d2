/*
 * The arm service: the one door from other threads into the arm. Plain
 * C-callable functions; behind them live the one robot and the one control
 * cycle, both created by ArmStart and kept for the life of the system.
 *
 * No lock: requests are single flags and small vectors that the next 5 ms
 * cycle picks up. Joint arrays hold six values, joint 1 first, radians, in
 * the host's sign convention; force arrays are force x, y, z then torque
 * x, y, z.
 */
#ifndef ROBOT_WRAP_H
#define ROBOT_WRAP_H

#include <stdbool.h>
#include <stdint.h>

#include "contact_report.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Builds the robot (once) and initialises its motors, then the control cycle
 * (once). 0 on success, otherwise the robot's initialisation status (-1);
 * the control task retries, reusing the same robot. */
int8_t ArmStart(void);
/* True once ArmStart has succeeded and the robot reports itself
 * initialised. */
bool IsArmStarted(void);
/* One control cycle, then the status LED toggles. Always 0. */
int8_t ArmCtrlLoop(void);

/* The operations below reach the control cycle. Until ArmStart has built it
 * they do nothing and answer false (0 for ArmCtrlInit); callers normally
 * check IsArmStarted first. */

/* Position mode, drag teaching off, motors enabled; blocks >= 200 ms.
 * 1 done, 0 when a motor was faulted or offline meanwhile (or before the
 * control cycle exists). */
int8_t ArmCtrlInit(void);
/* true: leave drag teaching (the arm holds); false: enter it, granted only
 * while the grip is pressed. Blocks 100 ms; false when a motor was faulted
 * or offline meanwhile. */
bool jointmotorEnable(bool enable_cmd);
/* Whether the host at addr (a.b.c.d as (a << 24) | ... | d) may take control
 * of the arm: listed in the parameter "control_hosts", or the list empty
 * (any host). True before the robot exists. */
bool ArmHostMayTakeControl(uint32_t addr);
/* Every joint takes its present position as zero; waits for the motors
 * (up to about 1.6 s) and is true only when every one confirmed it. */
bool ArmSetHome(void);
/* Moves to the six angles and waits (about 20 s at most); true when every
 * joint ends within 0.03 rad of them and no motor was faulted or offline on
 * the way. A target that is not finite or lies outside a joint's limits
 * (from the parameters) is refused at once with a warning: false, nothing
 * moves. */
bool ArmDoSyncPos(double joint_pos_[6]);
/* The grip as the button task sees it: true released, false pressed. */
void SetRobotGrip(bool signal);
/* false ends drag teaching (grip released); true asks for it. */
void SetDragMotion(bool status);
/* Per-cycle debug lines; needs only the robot. */
void SetRobotDebug(bool enable);
/* Displayed joint angles, pose (orientation in degrees, all zero in this
 * arm), grip, enabled (drag teaching off) and force-feedback switch. Before
 * the control cycle exists every output is zero/false. Always false. */
bool GetRobotStatus(double joints_[6], double pos[6], bool *grip_signal, bool *enable, bool *force_feedback_flag);
/* The last cycle's joint velocities (rad/s) and filtered torques (N·m),
 * host convention; zeros before the control cycle exists. */
void GetJointMotion(double vel[6], double tor[6]);
/* The force to render (only force x, y, z are used). False, with a
 * warning and nothing changed, for a force that is not finite or absurdly
 * large. */
bool ForceFeedback(double data[6]);
/* The contact to render (host frame; see Interpolator::contact_cmd): NULL
 * when taken, else the reason of the refusal ("not ready" before the
 * control cycle exists). */
const char *ArmContact(const double point[3], const double normal[3], double stiffness, double damping,
                       uint32_t lifetime_ms);
/* The force-feedback switch (kept in the parameters, in memory only). */
bool OpenForceFeedback(bool open);
/* Raises the identification motion. Refused (false) unless the motors are
 * enabled and answer, drag teaching is off and no motion runs or waits. */
bool ArmIdentify(void);

/* The arm's health as the state stream reports it. */
typedef struct {
    bool online;         /* answers on the bus */
    int32_t fault;       /* fault code of its last report, 0 none */
    int32_t temperature; /* degrees Celsius, as last reported */
} ArmMotorHealth;

typedef struct {
    uint32_t motor_count; /* 0 until ArmStart has built the robot */
    ArmMotorHealth motors[6];
    uint32_t bus_tx_refused;
    uint32_t bus_errors;
    uint32_t bus_missed_replies;
    uint64_t last_force_ms; /* wall-clock ms of the last force taken, 0 none */
    double force[3];        /* rendered at the tool, N, as the host sends forces */
    uint32_t force_trips;   /* the force path faded out for driving the arm */
} ArmHealth;

/* Fills h from the motor drivers and the bus layer; no log, any thread. */
void GetArmHealth(ArmHealth *h);
/* The contact the last control cycle rendered (active false when none, or
 * before the control cycle exists); any thread. */
void GetArmContact(ContactReport *c);

/* Spacing of the state messages from the parameters, ms (30 before
 * ArmStart has built them). */
uint32_t RobotStatePeriodMs(void);

/* The robot parameters; they work from the first ArmStart on, even a failed
 * one, and answer false before it. */
bool RobotParamGet(char *buf, uint16_t buf_size);
bool RobotParamSet(const char *param, uint16_t size);
bool RobotParamLoadDefault(void);
bool RobotParamLoad(void);
bool RobotParamSave(void);

#ifdef __cplusplus
}

class Robot;
class Interpolator;
/* The one robot and the one control cycle; empty until ArmStart creates
 * them, never destroyed. */
extern Robot *robot_ptr;
extern Interpolator *interpolator_ptr_;
#endif

#endif
