#include "motor_thread.h"

#include <string.h>

#include "arm_motor.h"
#include "motor_config.h"

MutexLock::MutexLock(const char *name)
{
    memset(&attr, 0, sizeof(attr));
    attr.name = name;
    handle = osMutexNew(&attr);
}

bool MutexLock::lock(uint16_t timeout)
{
    return osMutexAcquire(handle, timeout) == osOK;
}

bool MutexLock::unlock()
{
    return osMutexRelease(handle) == osOK;
}

MotorThread::MotorThread()
    : mtx_("MotorThread"), peroid_s_(0.0f), motion_cmd_flag_(false), last_enable_(false), motors(), motor_num(0)
{
}

MotorThread *MotorThread::getInstance()
{
    static MotorThread instance;
    return &instance;
}

/* Created during static initialisation, so the mutex exists before any task
 * can add a motor. */
static MotorThread *motorThread = MotorThread::getInstance();

void MotorThread::addMotor(uint16_t id, ArmMotor *motor)
{
    (void)id;
    /* A timed-out lock is not acted upon: the list is only appended to. */
    bool locked = mtx_.lock(kLockTimeout);
    bool listed = false;
    for (uint16_t i = 0; i < motor_num; i++) {
        listed = listed || motors[i] == motor;
    }
    /* A driver initialised again (arm start retried) is served once, so the
     * slots stay free for motors that answered only later. */
    if (!listed && motor_num < kMaxMotors) {
        motors[motor_num] = motor;
        motor_num++;
    }
    if (locked) {
        mtx_.unlock();
    }
}

MotorThread::Operation MotorThread::chooseOperation(const ArmMotor &motor)
{
    return chooseOperation(motor.driveInfo(), motor.enableCur(), motor.motorInfo().mode);
}

MotorThread::Operation MotorThread::chooseOperation(const ServoDriveInfo &d, bool enable_cur, int32_t reported_mode)
{
    if (d.homeCmd != 0) {
        return Operation::SetHome;
    }
    if (enable_cur != d.enableCmd) {
        return Operation::SendStat;
    }
    if (!enable_cur && !d.enableCmd) {
        return Operation::SendStat;
    }
    /* A requested mode is written until the motor reports it; the command
     * of that mode follows in the same pass (SetModeCmd). */
    if (d.modeCmd && reported_mode != ArmMotor::modeValue(d.mode)) {
        return Operation::SetModeCmd;
    }
    if (d.posCmd && !d.torCmd) {
        return Operation::SetTargetPos;
    }
    /* Torque frames only to a motor that is in torque mode. */
    if (d.torCmd && !d.posCmd && reported_mode == MOTOR_MODE_MIT) {
        return Operation::SetTargetTor;
    }
    /* No command, or an ambiguous one: keep the motor enabled and polled,
     * so its position and faults stay known. */
    return Operation::SendStat;
}

void MotorThread::Callback()
{
    if (motor_num == 0) {
        return;
    }
    bool locked = mtx_.lock(kLockTimeout);
    for (uint16_t i = 0; i < motor_num; i++) {
        ArmMotor *m = motors[i];
        switch (chooseOperation(*m)) {
        case Operation::SetHome:
            (void)m->SetHomeCmd();
            break;
        case Operation::SendStat:
            (void)m->SendStat();
            break;
        case Operation::SetTargetPos:
            (void)m->SetTargetPos();
            break;
        case Operation::SetTargetTor:
            (void)m->SetTargetTor();
            break;
        case Operation::SetModeCmd:
            (void)m->SetModeCmd();
            break;
        }
        m->checkReply();
    }
    if (locked) {
        mtx_.unlock();
    }
}

extern "C" void MotorThreadCallBack(void *argument)
{
    (void)argument;
    motorThread->Callback();
}
