#include "robot_wrap.h"

#include "compile_port.h"
#include "elog.h"

int8_t ArmStart(void)
{
    // The robot and its control cycle come with the arm control; until
    // then there is no motor to initialise, so the start fails as it does
    // on a board without motors.
    elog_e("ARM", "ArmStartFailed");
    return -1;
}

bool IsArmStarted(void)
{
    return false;
}

int8_t ArmCtrlLoop(void)
{
    // The control cycle itself comes with the arm control; the LED shows
    // the loop is alive.
    ToggleStatusLed();
    return 0;
}

// The operations below answer for an arm that has not started: there is no
// robot and no control cycle behind them yet, so nothing is commanded and
// the parameter operations find no robot. The arm control replaces them.
int8_t ArmCtrlInit(void)
{
    return 1;
}

bool jointmotorEnable(bool enable_cmd)
{
    (void)enable_cmd;
    return true;
}

bool ArmSetHome(void)
{
    return false;
}

bool ArmDoSyncPos(double joint_pos_[6])
{
    (void)joint_pos_;
    return false;
}

void SetRobotDebug(bool enable)
{
    (void)enable;
}

bool ForceFeedback(double data[6])
{
    (void)data;
    return true;
}

bool OpenForceFeedback(bool open)
{
    (void)open;
    return true;
}

bool RobotParamGet(char *buf, uint16_t buf_size)
{
    (void)buf;
    (void)buf_size;
    return false;
}

bool RobotParamSet(const char *param, uint16_t size)
{
    (void)param;
    (void)size;
    return false;
}

bool RobotParamLoadDefault(void)
{
    return false;
}

bool RobotParamLoad(void)
{
    return false;
}

bool RobotParamSave(void)
{
    return false;
}
