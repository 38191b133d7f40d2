#include "robot_wrap.h"

#include "compile_port.h"
#include "elog.h"
#include "robot_para.h"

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

// The parameters behind the console's param command: the robot's, from the
// moment ArmStart has created it (even if its motors did not answer).
static RobotPara *robot_para = nullptr;

void RobotWrapSetPara(RobotPara *para)
{
    robot_para = para;
}

bool RobotParamGet(char *buf, uint16_t buf_size)
{
    return robot_para != nullptr && robot_para->getParamStr(buf, buf_size);
}

bool RobotParamSet(const char *param, uint16_t size)
{
    return robot_para != nullptr && robot_para->setParamStr(param, size);
}

bool RobotParamLoadDefault(void)
{
    if (robot_para == nullptr)
        return false;
    robot_para->loadDefault();
    return true;
}

bool RobotParamLoad(void)
{
    return robot_para != nullptr && robot_para->loadLocal();
}

bool RobotParamSave(void)
{
    return robot_para != nullptr && robot_para->saveLocal();
}
