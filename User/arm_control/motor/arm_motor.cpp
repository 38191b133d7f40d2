#include "arm_motor.h"

#include <math.h>
#include <string.h>

#include "compile_port.h"
#include "elog.h"
#include "motor_thread.h"

namespace {

/* Beyond this step the position command is held (motor frame, rad). */
constexpr double kPosJumpLimit = 0.2;
/* The zero position counts as taken below this (rad). */
constexpr float kHomeTolerance = 0.001f;
constexpr uint32_t kInitPollMs = 5;
constexpr uint64_t kInitTimeoutMs = 100;
/* A motor that answers at all does so within a millisecond (its reply
 * follows the frame by about 100 us). */
constexpr uint32_t kProbeTimeoutMs = 5;
constexpr uint32_t kHomeSettleMs = 10;

struct ModelRanges {
    int32_t model;
    motor_base_parameter r;
};

const ModelRanges kModels[] = {
    {MOTOR_MODEL_4310, {-12.5, 12.5, -30.0, 30.0, 0.0, 500.0, 0.0, 5.0, -10.0, 10.0, 12.56}},
    {MOTOR_MODEL_4340, {-12.5, 12.5, -10.0, 10.0, 0.0, 500.0, 0.0, 5.0, -28.0, 28.0, 3.768}},
    {MOTOR_MODEL_6006, {-12.5, 12.5, -45.0, 45.0, 0.0, 500.0, 0.0, 5.0, -10.0, 10.0, 15.7}},
};

struct FaultLine {
    uint32_t state;
    int32_t code;
    const char *line;
};

constexpr FaultLine kFaults[] = {
    {8, MOTOR_ERR_OVER_VOLTAGE, "nodeID_:{}  超压\r\n"},
    {9, MOTOR_ERR_UNDER_VOLTAGE, "nodeID_:{}  欠压\r\n"},
    {10, MOTOR_ERR_OVER_CURRENT, "nodeID_:{}  过流\r\n"},
    {11, MOTOR_ERR_MOS_OVER_TEMP, "nodeID_:{}  mos过温\r\n"},
    {12, MOTOR_ERR_COIL_OVER_TEMP, "nodeID_:{}  电机线圈过温\r\n"},
    {13, MOTOR_ERR_COMM_LOST, "nodeID_:{}  通讯丢失\r\n"},
    {14, MOTOR_ERR_OVERLOAD, "nodeID_:{}  过载\r\n"},
};
constexpr uint32_t kFaultCount = sizeof(kFaults) / sizeof(kFaults[0]);

constexpr bool faultStatesRunOn()
{
    for (uint32_t i = 0; i < kFaultCount; i++) {
        if (kFaults[i].state != kFaults[0].state + i) {
            return false;
        }
    }
    return true;
}
static_assert(faultStatesRunOn(), "the fault table is indexed by state");

/* The fault a state stands for, null for a healthy one. Asked every
 * control cycle for every motor, so it is a lookup. */
const FaultLine *faultOf(uint32_t state)
{
    const uint32_t i = state - kFaults[0].state;
    return i < kFaultCount ? &kFaults[i] : nullptr;
}

/* Top codes of the 16- and 12-bit fields. */
constexpr float kTop16 = (float)((1u << 16) - 1u);
constexpr float kTop12 = (float)((1u << 12) - 1u);

/* float_to_uint with the span and the top code already known. */
inline uint16_t scaleField(float x, float x_min, float x_max, float span, float top)
{
    if (!(span > 0.0f)) {
        return 0;
    }
    if (x != x) {
        x = 0.0f;
    }
    if (x < x_min) {
        x = x_min;
    } else if (x > x_max) {
        x = x_max;
    }
    float scaled = ((x - x_min) * top) / span;
    if (scaled > top) {
        scaled = top;
    }
    return (uint16_t)scaled;
}

/* uint_to_float with the span and the top code already known. */
inline float unscaleField(int x_int, float x_min, float span, float top)
{
    return (((float)x_int * span) / top) + x_min;
}

/* Bit layout of an MIT frame: position 16 bits, velocity, kp, kd and
 * torque 12 bits each, most significant first. */
inline void layMitFrame(uint16_t p, uint16_t v, uint16_t kpi, uint16_t kdi, uint16_t t, uint8_t out[8])
{
    out[0] = (uint8_t)(p >> 8);
    out[1] = (uint8_t)p;
    out[2] = (uint8_t)(v >> 4);
    out[3] = (uint8_t)(((v & 0xFu) << 4) | (kpi >> 8));
    out[4] = (uint8_t)kpi;
    out[5] = (uint8_t)(kdi >> 4);
    out[6] = (uint8_t)(((kdi & 0xFu) << 4) | (t >> 8));
    out[7] = (uint8_t)t;
}

void putFloatLE(float v, uint8_t *out)
{
    uint32_t bits;
    memcpy(&bits, &v, sizeof(bits));
    out[0] = (uint8_t)bits;
    out[1] = (uint8_t)(bits >> 8);
    out[2] = (uint8_t)(bits >> 16);
    out[3] = (uint8_t)(bits >> 24);
}

} // namespace

ArmMotor::ArmMotor(int32_t model, uint32_t id, uint32_t mode, uint32_t master_id, bool inverse, float kp, float kd)
    : CtrlMotorInterface(id, inverse),
      model_(model),
      modeID_(mode),
      master_id_(master_id),
      kp_(kp),
      kd_(kd),
      servodrv_(),
      enable_cur_(false),
      cur_motor_para_(),
      enableTimeout_(3000),
      isOnline_(false),
      enableCmd_(false),
      torque_pre_(0.0f),
      prePos_f_(0.0f),
      act_pos_(0.0f),
      first_flag_(true),
      cur_error_cnt_(0),
      total_error_cnt_(0),
      motorInfo_{0.0f, 0.0f, 0.0f, 0, -1, MOTOR_MODE_POS_VEL},
      maxVel_(10.0f),
      tem_(0),
      last_time_(0),
      now_time_(0),
      enable_last_time_(0),
      enable_now_time_(0),
      awaiting_reply_(false),
      missed_replies_(0),
      feedback_valid_(false),
      offline_logged_(false),
      last_reply_ms_(0),
      home_result_(0),
      pos_range_(),
      vel_range_(),
      tor_range_(),
      gains_(),
      pos_code_(),
      vel_code_(),
      tor_code_()
{
    /* An unknown model keeps all ranges zero; the scaling then yields the
     * range minimum and never divides by zero. */
    for (const ModelRanges &m : kModels) {
        if (m.model == model) {
            cur_motor_para_ = m.r;
        }
    }
    const motor_base_parameter &r = cur_motor_para_;
    pos_range_ = fieldRange(r.P_MIN, r.P_MAX);
    vel_range_ = fieldRange(r.V_MIN, r.V_MAX);
    tor_range_ = fieldRange(r.T_MIN, r.T_MAX);
    gains_.kp = float_to_uint(kp_, (float)r.KP_MIN, (float)r.KP_MAX, 12);
    gains_.kd = float_to_uint(kd_, (float)r.KD_MIN, (float)r.KD_MAX, 12);
    kp_range_ = fieldRange(r.KP_MIN, r.KP_MAX);
    kd_range_ = fieldRange(r.KD_MIN, r.KD_MAX);
    kp_code_ = firstCode(kp_range_, kTop12);
    kd_code_ = firstCode(kd_range_, kTop12);
    pos_code_ = firstCode(pos_range_, kTop16);
    vel_code_ = firstCode(vel_range_, kTop12);
    tor_code_ = firstCode(tor_range_, kTop12);
}

ArmMotor::FieldRange ArmMotor::fieldRange(double lo, double hi)
{
    FieldRange f;
    f.min = (float)lo;
    f.max = (float)hi;
    f.span = f.max - f.min;
    return f;
}

ArmMotor::FieldCode ArmMotor::firstCode(const FieldRange &r, float top)
{
    FieldCode c;
    const float zero = 0.0f;
    memcpy(&c.bits, &zero, sizeof(c.bits));
    c.code = scaleField(zero, r.min, r.max, r.span, top);
    return c;
}

/* Compared as bits: -0 and +0, or two NaNs, are only taken as the same
 * value when they are the same pattern, which scales the same. */
uint16_t ArmMotor::scaleRepeated(float x, const FieldRange &r, float top, FieldCode &last)
{
    uint32_t bits;
    memcpy(&bits, &x, sizeof(bits));
    if (bits != last.bits) {
        last.bits = bits;
        last.code = scaleField(x, r.min, r.max, r.span, top);
    }
    return last.code;
}

/* ---- scaling and frame layout -------------------------------------------------- */

uint16_t ArmMotor::float_to_uint(float x, float x_min, float x_max, int bits)
{
    return scaleField(x, x_min, x_max, x_max - x_min, (float)((1u << bits) - 1u));
}

float ArmMotor::uint_to_float(int x_int, float x_min, float x_max, int bits)
{
    return unscaleField(x_int, x_min, x_max - x_min, (float)((1u << bits) - 1u));
}

void ArmMotor::packMitFrame(const motor_base_parameter &r, float pos, float vel, float kp, float kd, float torque,
                            uint8_t out[8])
{
    uint16_t p = float_to_uint(pos, (float)r.P_MIN, (float)r.P_MAX, 16);
    uint16_t v = float_to_uint(vel, (float)r.V_MIN, (float)r.V_MAX, 12);
    uint16_t kpi = float_to_uint(kp, (float)r.KP_MIN, (float)r.KP_MAX, 12);
    uint16_t kdi = float_to_uint(kd, (float)r.KD_MIN, (float)r.KD_MAX, 12);
    uint16_t t = float_to_uint(torque, (float)r.T_MIN, (float)r.T_MAX, 12);
    layMitFrame(p, v, kpi, kdi, t, out);
}

void ArmMotor::packPosVelFrame(float pos, float vel, uint8_t out[8])
{
    putFloatLE(pos, out);
    putFloatLE(vel, out + 4);
}

void ArmMotor::packVelFrame(float vel, uint8_t out[4])
{
    putFloatLE(vel, out);
}

void ArmMotor::packCommandFrame(uint8_t command, uint8_t out[8])
{
    memset(out, 0xFF, 7);
    out[7] = command;
}

int32_t ArmMotor::packModeFrame(uint32_t node_id, int32_t mode, uint8_t out[8])
{
    int32_t ret = MOTOR_OK;
    memset(out, 0, 8);
    if (node_id >= 1 && node_id <= 6) {
        out[0] = (uint8_t)node_id;
    } else {
        ret = MOTOR_ERR_NODE_ID;
    }
    out[2] = 0x55; /* write register */
    out[3] = 0x0A; /* control-mode register */
    out[4] = (mode == MOTOR_MODE_MIT) ? MOTOR_MODE_MIT : MOTOR_MODE_POS_VEL;
    return ret;
}

void ArmMotor::packModeReadFrame(uint32_t node_id, uint8_t out[8])
{
    memset(out, 0, 8);
    out[0] = (uint8_t)node_id;
    out[1] = (uint8_t)(node_id >> 8);
    out[2] = 0x33; /* read register */
    out[3] = 0x0A; /* control-mode register */
}

/* ---- senders --------------------------------------------------------------------- */

void ArmMotor::MIT_CtrlMotor(uint32_t id, float pos, float vel, const MitGains &gains, float torque)
{
    uint8_t buf[8];
    layMitFrame(scaleRepeated(pos, pos_range_, kTop16, pos_code_), scaleRepeated(vel, vel_range_, kTop12, vel_code_),
                gains.kp, gains.kd, scaleRepeated(torque, tor_range_, kTop12, tor_code_), buf);
    (void)write(id, buf, 8);
}

void ArmMotor::PosSpeed_CtrlMotor(uint32_t id, float pos, float vel)
{
    uint8_t buf[8];
    packPosVelFrame(pos, vel, buf);
    (void)write(id, buf, 8);
}

void ArmMotor::Speed_CtrlMotor(uint32_t id, float vel)
{
    uint8_t buf[4];
    packVelFrame(vel, buf);
    (void)write(id, buf, 4);
}

bool ArmMotor::sendCommand(uint8_t command)
{
    uint8_t buf[8];
    packCommandFrame(command, buf);
    awaiting_reply_ = true;
    const bool ok = DriverCan::CanWrite(modeID_ | nodeID_, buf, 8);
    if (!ok) {
        awaiting_reply_ = false;
    }
    return ok;
}

/* Every frame the motor takes is answered; the flag is raised before the
 * write so that a reply can never come in ahead of it. A refused write is
 * counted as an error instead. */
bool ArmMotor::write(uint32_t id, const uint8_t *buf, uint8_t len)
{
    awaiting_reply_ = true;
    if (DriverCan::CanWrite(id, buf, len)) {
        return true;
    }
    awaiting_reply_ = false;
    ErrCntIncrement();
    return false;
}

/* Offline: nothing the motor reported stands any more. Position and torque
 * targets are dropped, so the motor gets only enable frames until it
 * answers; a requested mode stays requested, so a motor that was away during
 * a mode change still receives it when it is back. */
void ArmMotor::goOffline()
{
    enable_cur_ = false;
    isOnline_ = false;
    selectTarget(Target::None);
}

void ArmMotor::checkReply()
{
    if (awaiting_reply_) {
        awaiting_reply_ = false;
        missed_replies_++;
        total_missed_++;
        /* Passes that change modes send two frames a motor and take twice
         * as long; two misses that far apart are as telling as three. */
        const bool stale = (uint32_t)GetCurSysTimeMs() - last_reply_ms_ >= kOfflineSilenceMs;
        if (isOnline_ && (missed_replies_ >= kOfflineMisses || (missed_replies_ >= 2 && stale))) {
            goOffline();
        }
    }
    if (!isOnline_ && !offline_logged_) {
        offline_logged_ = true;
        elog_e("MOTOR", "motor %d offline: no answer", (int)nodeID_);
    } else if (isOnline_ && offline_logged_) {
        offline_logged_ = false;
        elog_w("MOTOR", "motor %d answers again", (int)nodeID_);
    }
}

bool ArmMotor::modePending() const
{
    return servodrv_.modeCmd && motorInfo_.mode != modeValue(servodrv_.mode);
}

void ArmMotor::ErrCntIncrement()
{
    total_error_cnt_++;
    cur_error_cnt_++;
    if (cur_error_cnt_ == kOfflineErrors) {
        goOffline();
    }
}

/* ---- reception ------------------------------------------------------------------- */

bool ArmMotor::isModeReply(const CanFrame &frame) const
{
    const uint8_t *d = frame.data;
    return d[0] == nodeID_ && d[1] == 0 && d[3] == 0x0A && d[5] == 0 && d[6] == 0 && d[7] == 0;
}

void ArmMotor::Consume(CanFrame &frame)
{
    if (frame.can_id != master_id_) {
        elog_e("MOTOR", "consume can id not match. node:%lx master:%d recv:%lx", (unsigned long)nodeID_,
               (int)master_id_, (unsigned long)frame.can_id);
        return;
    }

    const uint8_t *d = frame.data;
    /* Both stamps from one reading of the tick. */
    const uint64_t now = GetCurSysTimeMs();
    awaiting_reply_ = false;
    missed_replies_ = 0;
    last_reply_ms_ = (uint32_t)now;
    if (isModeReply(frame)) {
        motorInfo_.mode = d[4];
        isOnline_ = true;
        cur_error_cnt_ = 0;
        return;
    }

    uint32_t state = d[0] >> 4;
    if (state == 0 && (d[1] & d[2] & d[3] & d[4] & d[5] & d[6] & d[7]) == 0xFF) {
        /* Powered again: the motor is disabled and its angle is not known,
         * so the pattern's values (every field at its maximum) are not
         * taken, and nothing counts as reported until a real feedback frame.
         * It may also have lost its control mode: the mode is written again. */
        motorInfo_.status = 0;
        motorInfo_.error = 0;
        enable_cur_ = false;
        feedback_valid_ = false;
        motorInfo_.mode = kModeUnknown;
        isOnline_ = true;
        cur_error_cnt_ = 0;
        elog_e("MOTOR", "The servo motor get pow again. The angle has error.\r\n");
        return;
    }

    /* Every byte is decoded whatever the length; the dispatcher zeroes the
     * bytes a short frame did not carry. */
    int p = (d[1] << 8) | d[2];
    int v = (d[3] << 4) | (d[4] >> 4);
    int t = ((d[4] & 0xF) << 8) | d[5];

    motorInfo_.status = (int32_t)state;
    enable_cur_ = state != 0;
    motorInfo_.pos = unscaleField(p, pos_range_.min, pos_range_.span, kTop16);
    motorInfo_.vel = unscaleField(v, vel_range_.min, vel_range_.span, kTop12);
    motorInfo_.tor = unscaleField(t, tor_range_.min, tor_range_.span, kTop12);
    tem_ = d[7];
    motorInfo_.error = state;
    feedback_valid_ = true;
    isOnline_ = true;
    cur_error_cnt_ = 0;
    last_time_ = now;

    if (state > 7) {
        elog_e("MOTOR", "nodeID_: {} occur error: {}\r\n");
    }
}

/* ---- interface ------------------------------------------------------------------- */

int32_t ArmMotor::init()
{
    servodrv_.id = (int32_t)nodeID_;
    servodrv_.master_id = (int32_t)master_id_;
    servodrv_.mode = (int32_t)modeID_;
    motorInfo_.status = -1;
    /* What mode the motor is in is learnt from its reply to the first mode
     * write: it may have kept another one across a reset of the board. */
    motorInfo_.mode = kModeUnknown;
    awaiting_reply_ = false;
    missed_replies_ = 0;
    offline_logged_ = false;
    servodrv_.enableCmd = false;
    servodrv_.Pos_f = 0.0f;
    servodrv_.Speed_f = 0.0f;
    servodrv_.torque_f = 0.0f;
    cur_error_cnt_ = 0;
    total_error_cnt_ = 0;
    last_time_ = GetCurSysTimeMs();
    now_time_ = last_time_;

    servodrv_.driver_can_ptr = DriverCan::getInstance();
    DriverCan::registerConsumer(this, (uint16_t)(master_id_ & 0xFFFFu));

    /* A motor already enabled was left so by a board that reset while the
     * motor kept its power: it holds the arm with its last command, and
     * disabling or re-moding it would drop the arm. It is kept as it is. */
    if (probe()) {
        adopted_mode_ = motorInfo_.mode;
        servodrv_.enableCmd = true;
        servodrv_.mode = adopted_mode_;
        servodrv_.modeCmd = false;
        selectTarget(Target::None);
        elog_i("MOTOR", "motor %d found enabled in mode %d: kept as it is", (int)nodeID_, (int)adopted_mode_);
        MotorThread::getInstance()->addMotor((uint16_t)nodeID_, this);
        return MOTOR_OK;
    }
    adopted_mode_ = 0;

    uint64_t start = GetCurSysTimeMs();
    for (;;) {
        /* Only the reported state counts, not whether the frame went out. */
        (void)sendCommand(kCmdDisable);
        sleep_ms(kInitPollMs);
        if (motorInfo_.status == 0) {
            break;
        }
        ErrCntIncrement();
        if (GetCurSysTimeMs() - start >= kInitTimeoutMs) {
            elog_e("MOTOR", "disable motor %d failed", (int)nodeID_);
            return MOTOR_ERR_NO_ANSWER;
        }
    }

    elog_i("MOTOR", "disable motor %d suc", (int)nodeID_);
    MotorThread::getInstance()->addMotor((uint16_t)nodeID_, this);
    return MOTOR_OK;
}

template <typename Done> bool ArmMotor::awaitReply(uint32_t timeout_ms, Done done)
{
    for (uint32_t waited = 0; waited < timeout_ms; waited++) {
        sleep_ms(1);
        if (done()) {
            return true;
        }
    }
    return false;
}

/* The mode from a register read; the state from a velocity frame of
 * 0 rad/s, which a motor in another mode answers without obeying and one in
 * velocity mode takes as a stop: neither changes what the arm does. */
bool ArmMotor::probe()
{
    uint8_t buf[8];
    packModeReadFrame(nodeID_, buf);
    (void)write(MOTOR_REGISTER_CAN_ID, buf, 8);
    if (!awaitReply(kProbeTimeoutMs, [this] { return motorInfo_.mode != kModeUnknown; })) {
        return false;
    }
    Speed_CtrlMotor(MOTOR_CHANNEL_VEL | nodeID_, 0.0f);
    if (!awaitReply(kProbeTimeoutMs, [this] { return motorInfo_.status >= 0; })) {
        return false;
    }
    const int32_t mode = motorInfo_.mode;
    return motorInfo_.status == 1 && feedback_valid_ && (mode == MOTOR_MODE_MIT || mode == MOTOR_MODE_POS_VEL);
}

void ArmMotor::selectTarget(Target target)
{
    servodrv_.posCmd = target == Target::Position;
    servodrv_.torCmd = target == Target::Torque;
}

int32_t ArmMotor::aimAt(float pos, float vel)
{
    servodrv_.Pos_f = pos;
    servodrv_.Speed_f = vel;
    selectTarget(Target::Position);
    return MOTOR_OK;
}

/* Without a velocity it is +0.0 in either direction: a negated zero would
 * go out as another bit pattern. */
int32_t ArmMotor::setMotorPosition(double pos) { return aimAt(toMotor(pos), 0.0f); }

int32_t ArmMotor::setMotorPosition(double pos, double vel) { return aimAt(toMotor(pos), toMotor(vel)); }

int32_t ArmMotor::setMotorPosition(double pos, double vel, double torque)
{
    servodrv_.torque_f = toMotor(torque);
    return aimAt(toMotor(pos), toMotor(vel));
}

int32_t ArmMotor::getMotorPosition(double &pos)
{
    pos = toJoint(motorInfo_.pos);
    return MOTOR_OK;
}

int32_t ArmMotor::setEnableStatus(bool enable)
{
    servodrv_.enableCmd = enable;
    if (!enable) {
        /* A requested mode stays requested for the next enable. */
        selectTarget(Target::None);
    }
    elog_i("MOTOR", "enable status: %d", (int)enable);
    return MOTOR_OK;
}

int32_t ArmMotor::getEnableStatus(bool &enable)
{
    if (!isOnline_ || !feedback_valid_) {
        return MOTOR_ERR_OFFLINE;
    }
    const FaultLine *f = faultOf(motorInfo_.error);
    if (f != nullptr) {
        elog_e("MOTOR", "%s", f->line);
        return f->code;
    }
    enable = enable_cur_;
    return MOTOR_OK;
}

int32_t ArmMotor::healthFault() const
{
    const FaultLine *f = faultOf(motorInfo_.error);
    return f != nullptr ? f->code : MOTOR_OK;
}

int32_t ArmMotor::setHome(uint32_t timeout)
{
    home_result_ = MOTOR_OK;
    servodrv_.homeCmd = timeout;
    return MOTOR_OK;
}

int32_t ArmMotor::getHomeResult(bool &pending)
{
    pending = servodrv_.homeCmd != 0;
    return home_result_;
}

int32_t ArmMotor::getTorque(double &torque)
{
    torque = toJoint(motorInfo_.tor);
    return MOTOR_OK;
}

int32_t ArmMotor::setTorque(double torque)
{
    servodrv_.torque_f = toMotor(torque);
    servodrv_.Pos_f = motorInfo_.pos;
    servodrv_.Speed_f = 0.0f;
    mit_kp_ = 0.0f;
    mit_kd_ = 0.0f;
    selectTarget(Target::Torque);
    return MOTOR_OK;
}

/* The gains are the motor's own, so they are not turned with the
 * direction; a NaN gain counts as none. */
int32_t ArmMotor::setImpedance(float pos, float vel, float kp, float kd, float torque)
{
    servodrv_.Pos_f = inverse_direction_ ? -pos : pos;
    servodrv_.Speed_f = inverse_direction_ ? -vel : vel;
    servodrv_.torque_f = inverse_direction_ ? -torque : torque;
    mit_kp_ = kp > 0.0f ? kp : 0.0f;
    mit_kd_ = kd > 0.0f ? kd : 0.0f;
    selectTarget(Target::Torque);
    return MOTOR_OK;
}

void ArmMotor::sendImpedance()
{
    MitGains g;
    g.kp = scaleRepeated(mit_kp_, kp_range_, kTop12, kp_code_);
    g.kd = scaleRepeated(mit_kd_, kd_range_, kTop12, kd_code_);
    MIT_CtrlMotor(nodeID_, servodrv_.Pos_f, servodrv_.Speed_f, g, servodrv_.torque_f);
}

int32_t ArmMotor::getVelocity(double &velocity)
{
    velocity = toJoint(motorInfo_.vel);
    return MOTOR_OK;
}

int32_t ArmMotor::setVelocity(double velocity)
{
    servodrv_.Speed_f = toMotor(velocity);
    selectTarget(Target::Position);
    return MOTOR_OK;
}

int32_t ArmMotor::getMotorTemperature(int &tem)
{
    tem = tem_;
    return MOTOR_OK;
}

int32_t ArmMotor::setMotorMode(int mode)
{
    servodrv_.mode = mode;
    servodrv_.modeCmd = true;
    selectTarget(Target::None);
    return MOTOR_OK;
}

int32_t ArmMotor::getMotorMode(int &mode)
{
    mode = motorInfo_.mode;
    return MOTOR_OK;
}

/* ---- service operations ------------------------------------------------------------- */

float ArmMotor::guardedTarget()
{
    float cur = motorInfo_.pos;
    if (fabs((double)servodrv_.Pos_f - (double)cur) > kPosJumpLimit) {
        /* Hold where the motor was when the jump was first seen rather than
         * snapping to a far target. */
        if (first_flag_) {
            act_pos_ = cur;
            first_flag_ = false;
        }
        return act_pos_;
    }
    first_flag_ = true;
    return servodrv_.Pos_f;
}

int32_t ArmMotor::SetTargetPos()
{
    const float target = guardedTarget();

    switch (motorInfo_.mode) {
    case MOTOR_MODE_MIT:
        MIT_CtrlMotor(nodeID_, target, servodrv_.Speed_f, gains_, servodrv_.torque_f);
        break;
    case MOTOR_MODE_POS_VEL:
        PosSpeed_CtrlMotor(modeID_ | nodeID_, target, servodrv_.Speed_f);
        break;
    default:
        if (modeID_ == MOTOR_CHANNEL_VEL) {
            Speed_CtrlMotor(MOTOR_CHANNEL_VEL | nodeID_, servodrv_.Speed_f);
        } else {
            /* No position frame fits the mode: the pass still polls. */
            return SendStat();
        }
        break;
    }
    sleep_ms(1);
    return MOTOR_OK;
}

int32_t ArmMotor::SetTargetTor()
{
    sendImpedance();
    sleep_ms(1);
    return MOTOR_OK;
}

int32_t ArmMotor::SetModeCmd()
{
    if (servodrv_.driver_can_ptr == nullptr) {
        return MOTOR_OK;
    }
    uint8_t buf[8];
    int32_t ret = packModeFrame(nodeID_, servodrv_.mode, buf);
    (void)write(MOTOR_REGISTER_CAN_ID, buf, 8);
    /* The first command of the new mode goes right behind the mode write,
     * before the wait: a joint changed to torque mode is left without its
     * torque only for the time one frame takes on the bus. A motor that did
     * not take the mode ignores it; the mode stays pending (its reply tells)
     * and both go out again in the next pass. */
    const int32_t mode = modeValue(servodrv_.mode);
    if (mode == MOTOR_MODE_MIT && servodrv_.torCmd && !servodrv_.posCmd) {
        sendImpedance();
    } else if (mode == MOTOR_MODE_POS_VEL && servodrv_.posCmd && !servodrv_.torCmd) {
        PosSpeed_CtrlMotor(modeID_ | nodeID_, guardedTarget(), servodrv_.Speed_f);
    }
    sleep_ms(1);
    return ret;
}

int32_t ArmMotor::SendStat()
{
    if (servodrv_.driver_can_ptr == nullptr) {
        return MOTOR_OK;
    }
    if (!sendCommand(servodrv_.enableCmd ? kCmdEnable : kCmdDisable)) {
        ErrCntIncrement();
    }
    first_flag_ = true;
    sleep_ms(1);
    return MOTOR_OK;
}

int32_t ArmMotor::SetHomeCmd()
{
    first_flag_ = true;
    elog_w("MOTOR", "SetHome called");

    uint64_t start = GetCurSysTimeMs();
    bool confirmed = false;
    for (;;) {
        if (!sendCommand(kCmdSaveZero)) {
            ErrCntIncrement();
        }
        sleep_ms(1);
        sleep_ms(kHomeSettleMs);
        /* Either side of zero: a stale negative angle is no confirmation. */
        if (isOnline_ && fabsf(motorInfo_.pos) < kHomeTolerance) {
            confirmed = true;
            break;
        }
        if (GetCurSysTimeMs() - start >= servodrv_.homeCmd) {
            break;
        }
    }

    int32_t ret = MOTOR_ERR_HOME_TIMEOUT;
    if (confirmed) {
        servodrv_.Pos_f = 0.0f;
        ret = MOTOR_OK;
    }
    home_result_ = ret;
    servodrv_.homeCmd = 0;
    return ret;
}
