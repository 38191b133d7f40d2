/*
 * The motor service: every expiry of the 5 ms "MotorTimer" walks the list
 * of initialised motor drivers once and sends each exactly one frame chosen
 * from its requested state. It is also the feedback poll, since every motor
 * answers every frame.
 */
#ifndef MOTOR_THREAD_H
#define MOTOR_THREAD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Callback of "MotorTimer" (timer service thread): one service pass. */
void MotorThreadCallBack(void *argument);

#ifdef __cplusplus
}

#include "cmsis_os2.h"

class ArmMotor;
struct ServoDriveInfo;

/* A kernel mutex named at construction. */
class MutexLock {
public:
    explicit MutexLock(const char *name);
    /* Waits at most timeout ticks; true when acquired. */
    bool lock(uint16_t timeout);
    bool unlock();

    osMutexAttr_t attr;
    osMutexId_t handle;
};

class MotorThread {
public:
    static constexpr uint16_t kMaxMotors = 6;
    static constexpr uint16_t kLockTimeout = 500;

    /* What one pass sends to a motor, by the first matching condition. */
    enum class Operation { SetHome, SendStat, SetTargetPos, SetTargetTor, SetModeCmd };

    static MotorThread *getInstance();

    /* Appends motor to the service list; a seventh motor, or a driver that
     * is already listed, is ignored. id is informative only. */
    void addMotor(uint16_t id, ArmMotor *motor);

    /* One service pass over every listed motor, in order. */
    void Callback();

    static Operation chooseOperation(const ArmMotor &motor);
    /* The same from the driver's command record, its reported enable state
     * and the control mode it reported. */
    static Operation chooseOperation(const ServoDriveInfo &d, bool enable_cur, int32_t reported_mode);

    uint16_t motorCount() const { return motor_num; }

    void set_cmd_flag(bool flag) { (void)flag; }
    void set_enablecmd(bool enable) { (void)enable; }

private:
    MotorThread();

    MutexLock mtx_;
    float peroid_s_;
    bool motion_cmd_flag_;
    bool last_enable_;
    ArmMotor *motors[kMaxMotors];
    uint16_t motor_num;
};

#endif /* __cplusplus */

#endif
