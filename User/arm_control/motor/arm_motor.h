/*
 * Driver of one joint servo motor on the CAN bus.
 *
 * Towards the control code it is a CtrlMotorInterface: setters only store a
 * target and raise a command flag, getters read the last decoded feedback.
 * Towards the bus it is a ConsumerInterface whose Consume decodes the
 * motor's replies in the CAN interrupt. The motor service turns the stored
 * targets into frames through the service operations (SetTargetPos, ...).
 *
 * With inverse_direction_ set, positions, velocities and torques crossing the
 * interface are negated; everything stored here and sent on the bus is in
 * the motor's own frame.
 */
#ifndef ARM_MOTOR_H
#define ARM_MOTOR_H

#include <stdint.h>

#include "driver_can.h"
#include "motor_config.h"

/* Status codes of the motor layer (0 = success). */
enum : int32_t {
    MOTOR_OK = 0,
    MOTOR_ERR_NODE_ID = -1,          /* SetModeCmd: node id outside 1..6 */
    MOTOR_ERR_NO_ANSWER = 2001,      /* init: not disabled within 100 ms */
    MOTOR_ERR_HOME_TIMEOUT = 3006,   /* zero position not confirmed */
    MOTOR_ERR_OVER_CURRENT = 4001,
    MOTOR_ERR_OVERLOAD = 4002,
    MOTOR_ERR_OVER_VOLTAGE = 4003,
    MOTOR_ERR_UNDER_VOLTAGE = 4004,
    MOTOR_ERR_COIL_OVER_TEMP = 4005,
    MOTOR_ERR_MOS_OVER_TEMP = 4006,
    MOTOR_ERR_COMM_LOST = 5003,
    MOTOR_ERR_OFFLINE = 5004,
};

/* Abstract joint as the control code sees it. */
class CtrlMotorInterface {
public:
    CtrlMotorInterface(uint32_t node_id, bool inverse) : nodeID_(node_id), inverse_direction_(inverse) {}
    virtual ~CtrlMotorInterface() = default;

    virtual int32_t init() = 0;
    virtual int32_t setMotorPosition(double pos) = 0;
    virtual int32_t setMotorPosition(double pos, double vel) = 0;
    virtual int32_t setMotorPosition(double pos, double vel, double torque) = 0;
    virtual int32_t getMotorPosition(double &pos) = 0;
    virtual int32_t setEnableStatus(bool enable) = 0;
    virtual int32_t getEnableStatus(bool &enable) = 0;
    virtual int32_t setHome(uint32_t timeout) = 0;
    virtual int32_t getTorque(double &torque) = 0;
    virtual int32_t setTorque(double torque) = 0;
    virtual int32_t getVelocity(double &velocity) = 0;
    virtual int32_t setVelocity(double velocity) = 0;
    virtual int32_t getMotorTemperature(int &tem) = 0;
    virtual int32_t setMotorMode(int mode) = 0;
    virtual int32_t getMotorMode(int &mode) = 0;
    /* One command of the motor's own law, tau = kp (pos - q) + kd (vel - q')
     * + torque, which the motor runs at its own rate and keeps while the bus
     * is silent; sent in MIT mode. kp and kd are limited to the fields. */
    virtual int32_t setImpedance(float pos, float vel, float kp, float kd, float torque) = 0;
    /* The mode a motor was found enabled in at init (1 MIT, 2 position-
     * velocity), kept as it was; 0 when it was started cold (disabled). */
    virtual int32_t adoptedMode() const { return 0; }
    /* Answers with valid feedback and reports no fault (no logging). */
    virtual bool healthReporting() const { return healthOnline() && healthFault() == 0; }
    /* Outcome of the last zero request: pending while it is being served,
     * then its status (0 confirmed). */
    virtual int32_t getHomeResult(bool &pending)
    {
        pending = false;
        return 0;
    }
    /* Health for the state stream, without logging: answering on the bus,
     * the fault code of the motor's last report (0 when none), and the
     * frames it left unanswered since start. */
    virtual bool healthOnline() const { return true; }
    virtual int32_t healthFault() const { return 0; }
    virtual uint32_t healthMissedReplies() const { return 0; }

    uint32_t nodeID_;
    bool inverse_direction_;
};

/* Command side of one motor, motor frame. */
struct ServoDriveInfo {
    DriverCan *driver_can_ptr;
    float Pos_f;
    float Speed_f;
    float torque_f;
    int32_t temper;
    int32_t current;
    bool isEnable;
    bool isOnline;
    int32_t error_code;
    int32_t mode;      /* requested control mode, MOTOR_MODE_* */
    int32_t id;
    int32_t master_id;
    bool velCmd;
    bool enableCmd;    /* requested enable state */
    uint32_t homeCmd;  /* pending zero request: its timeout in ms, else 0 */
    bool posCmd;
    bool torCmd;
    bool modeCmd;
    uint8_t accCmd;
};

/* Scaling ranges of a motor model. */
struct motor_base_parameter {
    double P_MIN, P_MAX;
    double V_MIN, V_MAX;
    double KP_MIN, KP_MAX;
    double KD_MIN, KD_MAX;
    double T_MIN, T_MAX;
    double MOTOR_VEL_MAX;
};

class ArmMotor : public CtrlMotorInterface, public ConsumerInterface {
public:
    /* Decoded feedback, motor frame. */
    struct motorInfo_t {
        float pos;
        float vel;
        float tor;
        uint32_t error;  /* state nibble of the last feedback frame */
        int32_t status;  /* the same, -1 until the first one after init */
        int32_t mode;    /* mode the motor reported in its register reply */
    };

    ArmMotor(int32_t model, uint32_t id, uint32_t mode, uint32_t master_id, bool inverse, float kp, float kd);
    explicit ArmMotor(const ArmMotorConfig &cfg)
        : ArmMotor(cfg.model, cfg.id, cfg.mode, cfg.master_id, cfg.inverse, cfg.kp, cfg.kd)
    {
    }

    /* CtrlMotorInterface */
    int32_t init() override;
    int32_t setMotorPosition(double pos) override;
    int32_t setMotorPosition(double pos, double vel) override;
    int32_t setMotorPosition(double pos, double vel, double torque) override;
    int32_t getMotorPosition(double &pos) override;
    int32_t setEnableStatus(bool enable) override;
    int32_t getEnableStatus(bool &enable) override;
    int32_t setHome(uint32_t timeout) override;
    int32_t getTorque(double &torque) override;
    int32_t setTorque(double torque) override;
    int32_t getVelocity(double &velocity) override;
    int32_t setVelocity(double velocity) override;
    int32_t getMotorTemperature(int &tem) override;
    int32_t setMotorMode(int mode) override;
    int32_t getMotorMode(int &mode) override;
    int32_t getHomeResult(bool &pending) override;
    int32_t setImpedance(float pos, float vel, float kp, float kd, float torque) override;
    bool healthReporting() const override { return isOnline_ && feedback_valid_ && healthFault() == 0; }
    int32_t adoptedMode() const override { return adopted_mode_; }
    bool healthOnline() const override { return isOnline_; }
    int32_t healthFault() const override;
    uint32_t healthMissedReplies() const override { return total_missed_; }

    /* ConsumerInterface: one reply frame, in the CAN interrupt. */
    void Consume(CanFrame &frame) override;
    using ConsumerInterface::Consume;

    /* Service operations, motor service only. Each sends at most one frame
     * and then waits 1 ms; SetHomeCmd repeats until confirmed or timed out. */
    int32_t SetTargetPos();
    int32_t SetTargetTor();
    int32_t SetModeCmd();
    int32_t SendStat();
    int32_t SetHomeCmd();

    /* After a service operation: a frame that went out and drew no reply is
     * a missed reply. kOfflineMisses in a row take the motor offline, or two
     * when its last reply is kOfflineSilenceMs old (long passes); offline
     * and back are logged here, in the service's thread. */
    void checkReply();
    /* The requested mode is not yet the one the motor reported. */
    bool modePending() const;
    /* The value a mode-register write carries for a requested mode. */
    static int32_t modeValue(int32_t mode) { return mode == MOTOR_MODE_MIT ? MOTOR_MODE_MIT : MOTOR_MODE_POS_VEL; }

    /* Read-only views for the motor service and diagnostics. */
    const ServoDriveInfo &driveInfo() const { return servodrv_; }
    const motorInfo_t &motorInfo() const { return motorInfo_; }
    const motor_base_parameter &ranges() const { return cur_motor_para_; }
    bool enableCur() const { return enable_cur_; }
    bool isOnline() const { return isOnline_; }
    uint32_t missedReplies() const { return missed_replies_; }
    uint32_t curErrorCount() const { return cur_error_cnt_; }
    uint64_t totalErrorCount() const { return total_error_cnt_; }
    int32_t model() const { return model_; }

    /* Scaling between a value and its field of the given bit width; single
     * precision. float_to_uint limits x to [x_min, x_max] first so that an
     * out-of-range command cannot wrap into another value; NaN counts as 0. */
    static uint16_t float_to_uint(float x, float x_min, float x_max, int bits);
    static float uint_to_float(int x_int, float x_min, float x_max, int bits);

    /* Frame builders (8-byte payloads). */
    static void packMitFrame(const motor_base_parameter &r, float pos, float vel, float kp, float kd, float torque,
                             uint8_t out[8]);
    static void packPosVelFrame(float pos, float vel, uint8_t out[8]);
    static void packVelFrame(float vel, uint8_t out[4]);
    static void packCommandFrame(uint8_t command, uint8_t out[8]);
    /* Returns MOTOR_ERR_NODE_ID (byte 0 then 0) for a node outside 1..6. */
    static int32_t packModeFrame(uint32_t node_id, int32_t mode, uint8_t out[8]);
    /* A read of the control-mode register (its reply is a mode reply). */
    static void packModeReadFrame(uint32_t node_id, uint8_t out[8]);

    static constexpr uint8_t kCmdEnable = 0xFC;
    static constexpr uint8_t kCmdDisable = 0xFD;
    static constexpr uint8_t kCmdSaveZero = 0xFE;
    static constexpr uint32_t kOfflineErrors = 20;
    static constexpr uint32_t kOfflineMisses = 3;
    static constexpr uint32_t kOfflineSilenceMs = 15;
    /* Reported mode before the motor has told it. */
    static constexpr int32_t kModeUnknown = 0;

private:
    /* One field's range as the scaling uses it, in single precision, with
     * its span: taken once from the model's ranges, so a frame costs no
     * conversions. */
    struct FieldRange {
        float min;
        float max;
        float span;
    };
    /* The two gain fields of an MIT frame, already scaled: the gains are
     * fixed per motor, so they are scaled once. */
    struct MitGains {
        uint16_t kp;
        uint16_t kd;
    };
    static FieldRange fieldRange(double lo, double hi);
    /* A field's last value (its bits) and the code it scaled to: a joint at
     * rest repeats its values, and the same value always scales to the
     * same code. */
    struct FieldCode {
        uint32_t bits;
        uint16_t code;
    };
    static FieldCode firstCode(const FieldRange &r, float top);
    static uint16_t scaleRepeated(float x, const FieldRange &r, float top, FieldCode &last);

    /* Which stored target the motor service sends: the position (with its
     * velocity), the torque, or neither. */
    enum class Target : uint8_t { None, Position, Torque };
    void selectTarget(Target target);
    /* Stores a position target (motor frame) and selects it. */
    int32_t aimAt(float pos, float vel);
    /* The same bytes as packMitFrame with this motor's ranges and gains. */
    void MIT_CtrlMotor(uint32_t id, float pos, float vel, const MitGains &gains, float torque);
    /* The stored MIT command with its own gains. */
    void sendImpedance();
    /* init(): what the motor does now, before anything changes it; true
     * when it answers enabled, with valid feedback, in MIT or position-
     * velocity mode (then in motorInfo_). */
    bool probe();
    /* Waits up to timeout_ms for done(), polling every millisecond. */
    template <typename Done> bool awaitReply(uint32_t timeout_ms, Done done);

    void PosSpeed_CtrlMotor(uint32_t id, float pos, float vel);
    void Speed_CtrlMotor(uint32_t id, float vel);
    bool sendCommand(uint8_t command);
    void ErrCntIncrement();
    void goOffline();
    /* The position to send under the position-jump guard. */
    float guardedTarget();
    bool write(uint32_t id, const uint8_t *buf, uint8_t len);
    bool isModeReply(const CanFrame &frame) const;
    float toMotor(double v) const { return (float)(inverse_direction_ ? -v : v); }
    double toJoint(float v) const { return inverse_direction_ ? -(double)v : (double)v; }

    int32_t model_;
    uint32_t modeID_;
    uint32_t master_id_;
    float kp_;
    float kd_;
    ServoDriveInfo servodrv_;
    bool enable_cur_;
    motor_base_parameter cur_motor_para_;
    uint32_t enableTimeout_;
    bool isOnline_;
    bool enableCmd_;
    float torque_pre_;
    float prePos_f_;
    float act_pos_;
    bool first_flag_;
    uint32_t cur_error_cnt_;
    uint64_t total_error_cnt_;
    motorInfo_t motorInfo_;
    float maxVel_;
    int32_t tem_;
    uint64_t last_time_;
    uint64_t now_time_;
    uint64_t enable_last_time_;
    uint64_t enable_now_time_;
    /* Reply bookkeeping of the service (Consume clears both). */
    volatile bool awaiting_reply_;
    uint32_t missed_replies_;
    /* False after a power-up marker until a genuine feedback frame. */
    volatile bool feedback_valid_;
    /* Offline as last logged by the service. */
    bool offline_logged_;
    /* Tick of the last reply, one word so the interrupt writes it whole. */
    volatile uint32_t last_reply_ms_;
    /* Status of the last zero request SetHomeCmd served. */
    volatile int32_t home_result_;
    /* Missed replies since start (missed_replies_ counts the current run). */
    uint32_t total_missed_ = 0;
    /* The scaling of frames, from the model's ranges and the gains. */
    FieldRange pos_range_;
    FieldRange vel_range_;
    FieldRange tor_range_;
    MitGains gains_;    /* kp_ and kd_ */
    /* Gains of the stored MIT command (setImpedance; zero for setTorque),
     * and their last fields. */
    float mit_kp_ = 0.0f;
    float mit_kd_ = 0.0f;
    FieldRange kp_range_;
    FieldRange kd_range_;
    FieldCode kp_code_;
    FieldCode kd_code_;
    int32_t adopted_mode_ = 0;
    /* The last position, velocity and torque fields of an MIT frame. */
    FieldCode pos_code_;
    FieldCode vel_code_;
    FieldCode tor_code_;
};

#endif
