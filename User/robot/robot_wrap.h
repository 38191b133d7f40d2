/*
 * The arm service: the one door from other threads into the arm. Plain
 * C-callable functions; behind them live the one robot and the one control
 * cycle.
 */
#ifndef ROBOT_WRAP_H
#define ROBOT_WRAP_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Builds the robot and initialises its motors. 0 on success, otherwise the
 * robot's initialisation status; the control task retries. */
int8_t ArmStart(void);
/* True once the arm has started and the robot reports itself initialised. */
bool IsArmStarted(void);
/* One control cycle; only after a successful ArmStart. Always 0. */
int8_t ArmCtrlLoop(void);

/* Console and host operations on the arm. Until the arm control exists these
 * answer as for an arm that has not started: nothing moves, the parameter
 * operations report false (there is no robot to hold parameters). Callers
 * check IsArmStarted first, except for the parameter operations. */
int8_t ArmCtrlInit(void);
bool jointmotorEnable(bool enable_cmd);
bool ArmSetHome(void);
bool ArmDoSyncPos(double joint_pos_[6]);
void SetRobotDebug(bool enable);
bool ForceFeedback(double data[6]);
bool OpenForceFeedback(bool open);
bool RobotParamGet(char *buf, uint16_t buf_size);
bool RobotParamSet(const char *param, uint16_t size);
bool RobotParamLoadDefault(void);
bool RobotParamLoad(void);
bool RobotParamSave(void);

#ifdef __cplusplus
}

class RobotPara;
/* The parameters the Param functions act on; ArmStart sets the robot's.
 * Until then they answer false. */
void RobotWrapSetPara(RobotPara *para);
#endif

#endif
