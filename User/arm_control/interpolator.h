/*
 * The arm's control cycle. interpolatorCallback runs once every 5 ms in the
 * control task: it refreshes the joint state, composes the drag torque and
 * advances four motion machines (identification, joint move, drag, motor
 * I/O), which write targets to the joints through the robot.
 *
 * Other threads request motions through the small operations below; they
 * only set flags and values that the next cycle picks up, without a lock
 * (single flags are written whole, multi-value requests set their flag
 * last). followarm, master_arm_init and jointMotorModeSwitch sleep in the
 * caller's thread and must never be called from the control task.
 *
 * Angles are in the motors' own sign convention except joint_display_, which
 * is the host's (joints 1, 4 and 6 negated).
 */
#ifndef INTERPOLATOR_H
#define INTERPOLATOR_H

#include <stdint.h>

#include "contact_report.h"
#include "contact_wall.h"
#include "drag_feel.h"
#include "dynamic_parameters_identify.h"
#include "energy_watchdog.h"
#include "joint_hold.h"
#include "joint_vector.h"
#include "low_pass_filter.h"
#include "passivity_observer.h"
#include "robot_interface.h"
#include "torque_model.h"

enum IOCmdType : uint8_t { eNone = 0, eServeOn = 1, eSetHome = 2 };

class Interpolator {
public:
    explicit Interpolator(RobotInterface *robot);

    /* One control cycle. */
    void interpolatorCallback();
    /* Refreshes the joint state and the drag torque; false when a read fails. */
    bool updateCurrentRobotStatus();

    /* true: drag teaching wanted, granted only while the grip is pressed;
     * false: leave drag teaching (a pending drag request stays). */
    void setDragMotion(bool enable);
    /* setDragMotion, then 100 ms for the cycle to act; false when a motor
     * was faulted or offline meanwhile. */
    bool jointMotorModeSwitch(bool enable_cmd);
    /* Position-velocity mode, drag teaching off, motors enabled (>= 200 ms);
     * false when a motor was faulted or offline meanwhile. */
    bool master_arm_init();
    /* Zero every joint and wait for the motors to confirm (up to about
     * 1.6 s); 0 when every one did and no motor faulted meanwhile. */
    int32_t setHome();
    int32_t setMotorMode(int mode);
    void setArmMovJMotion(const DoubleVector &joint, double vel);
    /* Moves to a posture given in the host's convention and waits (about
     * 20 s at most); true when every joint ends within 0.03 rad of it and no
     * motor was faulted or offline on the way. */
    bool followarm(DoubleVector &joint_pos);
    /* Stores the force to render (x, y, z in newtons at 0 to 2). A force
     * that is not finite or above kForceLimit is refused (false), logged,
     * and changes nothing. A force the host does not renew within the
     * robot's forceTimeoutMs fades to zero over kForceFadeMs; the next
     * accepted request renders again. */
    bool force_feedback_cmd(DoubleVector &force_data);
    /* Stores the contact to render (point and normal in the host's frame,
     * as force_feedback_cmd takes its force) for lifetime_ms; 0 withdraws
     * it. Returns the reason of a refusal (nothing changed then), NULL when
     * taken. The contact is rendered in drag with force feedback on,
     * without the plain force's dead band and filter and not scaled by the
     * force scale: the host asks for the stiffness the operator feels. A
     * contact not renewed within its lifetime fades out over kForceFadeMs. */
    const char *contact_cmd(const double point[3], const double normal[3], double stiffness, double damping,
                            uint32_t lifetime_ms);
    void force_open(bool enable);
    bool get_force_feedback_flag();
    /* The force the last cycle rendered at the tool (the host's force after
     * the filter, the fade and the scale; 0 while force feedback is off),
     * newtons, x y z in the frame of the host's force requests. */
    void renderedForce(double out[3]) const;
    /* The last cycle's joint velocities (rad/s) and torques (N·m, the
     * motors' reports through the cycle's low-pass filter), joint 1 first,
     * in the host's sign convention like the displayed angles. */
    void currentJointMotion(double vel[6], double tor[6]) const;
    /* The contact the last cycle rendered, in the host's frame; active false
     * (and the rest zero) when it rendered none. */
    void renderedContact(ContactReport &out) const;
    /* Raises the identification motion; refused (false) unless the motors
     * are enabled and report in, drag teaching is off and nothing runs or
     * waits to run. */
    bool requestIdentify();

    void setGraspButtonInfo(bool state) { grasp_button_info_ = state; }
    void getGraspButtonInfo(bool &state) { state = grasp_button_info_; }
    int32_t getCurrentJointState(DoubleVector &joint_pos);
    int32_t getCurrentPose6DState(DoubleVector &tcp_posture);
    int32_t getRobotJointModeState(bool &enable);

    /* Speed level of the pose synchronisation's joint move. */
    static constexpr double kFollowSpeed = 0.8;
    /* Largest distance from the target a synchronised joint may end at. */
    static constexpr double kFollowTolerance = 0.03;
    /* Dead band of the rendered force, newtons (strict). */
    static constexpr double kForceDeadBand = 10.0;
    /* Largest force a request may ask for, newtons (magnitude). */
    static constexpr double kForceLimit = 1000.0;
    /* A stale force goes from full to nothing over this long, ms. */
    static constexpr uint32_t kForceFadeMs = 100;

    /* Request and running flags of the four machines. */
    bool identifyEnable_, identifyBusy_;
    bool moveJEnable_, moveJBusy_;
    bool armDragEnable_, armDragBusy_;
    bool armIOEnable_, armIOBusy_;
    bool armEnable_;
    bool armBusy_;
    int32_t identify_state_, moveJ_state_, io_state_, drag_state_;
    int32_t drag_cnt_;
    double movej_vset_;
    DynamicsParametersIdentify parametersIdentify_;
    RobotInterface *robot_ptr_;
    RotationMotionStatus cur_ref_joint_;
    RotationMotionStatus pre_ref_joint_;
    RotationMotionStatus cur_act_joint_;
    RotationMotionStatus pre_act_joint_;
    DoubleVector drag_tor_, joint_gravity_, joint_friction_;
    DoubleVector joint_feedback_x, joint_feedback_y, joint_feedback_z;
    DoubleVector joint_friction_2_;
    DoubleVector force_feedback_;
    DoubleVector joint_display_;
    DoubleVector target_pos_;
    IOCmdType io_cmd_type_;
    LowPassFilter lowPass_, lowPass_x_, lowPass_y_, lowPass_z_;
    bool enable_drag_teaching_flag_;
    bool serve_on_flag_;
    double time_start_;
    double peroid_s_, peroid_us_;
    bool enable_flag_;
    bool motor_downline_;
    bool grasp_button_info_; /* true = released */
    /* The last cycle's drag torque needed the guard (its line is logged once
     * per episode). */
    bool torque_guarded_;

    /* Motion results. Cycles spent on the fault path so far (a caller
     * compares it before and after its motion); joint moves started; whether
     * the last joint move and identification motion ended by a failure (a
     * motor fault, or their own time limit) instead of arriving. */
    uint32_t fault_cycles_ = 0;
    uint32_t moveJ_runs_ = 0;
    bool moveJ_failed_ = false;
    bool identify_failed_ = false;
    /* Cycles the running trajectory motion has taken, and its limit. */
    int32_t motion_cycles_ = 0;
    int32_t motion_limit_cycles_ = 0;
    /* A good cycle has been seen: a later fault is a fault, not start-up. */
    bool had_good_cycle_ = false;
    /* Sines and cosines of the measured posture, kept while it holds, and
     * the force (with the type of its frame) the joint feedback torques were
     * last computed for. */
    ArmTrigCache trig_;

    /* The hold in the motors' MIT law, the drag's feel and its last command. */
    JointHold hold_;
    DragFeel feel_;
    JointImpedance drag_cmd_;
    /* The motors are (being) put in MIT mode, where the arm holds through
     * hold_ and drags; false in position mode (after the arm's init). */
    bool motors_mit_ = false;
    /* The healthy joints have been held in this fault episode. */
    bool fault_held_ = false;
    double model_force_[3] = {0.0, 0.0, 0.0};
    int32_t model_force_type_ = 0;

    /* Stale-force rule. Each accepted force request counts up force_seq_
     * (written by the request's thread after the force itself); the cycle
     * notes the tick at which it first sees a new count. */
    enum ForceFade : uint8_t { kForceFresh, kForceFading, kForceFaded };
    volatile uint32_t force_seq_ = 0;
    uint32_t force_seen_seq_ = 0;
    double rendered_force_[3] = {0.0, 0.0, 0.0};
    uint32_t force_renewed_ms_ = 0;
    ForceFade force_fade_ = kForceFresh;

    /* The contact: the request's thread writes contact_next_ and counts up
     * contact_seq_ last; the cycle takes it as new when the count moves. */
    ContactSurface contact_next_ = {};
    uint32_t contact_next_life_ms_ = 0;
    volatile uint32_t contact_seq_ = 0;
    uint32_t contact_seen_seq_ = 0;
    ContactSurface contact_ = {};
    uint32_t contact_life_ms_ = 0;
    uint32_t contact_renewed_ms_ = 0;
    bool contact_on_ = false;
    ContactWall wall_;
    /* The last cycle's depth past the contact's surface, m (0 outside). */
    double contact_depth_ = 0.0;
    /* The fade the contact was last rendered at (0: the last cycle in drag
     * rendered none) and when, ms. */
    double contact_shown_ = 0.0;
    uint32_t contact_shown_ms_ = 0;
    /* A render older than this (two cycles) is no longer the last cycle's. */
    static constexpr uint32_t kContactShownMs = 10;

    /* The force path's energy books and its watchdog (drag only), and the
     * watchdog's trips since start. */
    PassivityObserver passivity_{0.005};
    EnergyWatchdog watchdog_;
    uint32_t force_trips_ = 0;

    /* Times the force path was faded out for putting energy into the arm. */
    uint32_t forceTrips() const { return force_trips_; }

private:
    /* joint_gravity_ and joint_feedback_x/y/z for the measured posture and
     * the force (fx, fy, fz). */
    void postureTorques(double fx, double fy, double fz);
    void armMotion();
    void identifyMotion(bool enable, bool &busy);
    void moveJMotion(bool enable, bool &busy);
    void dragMotion(bool enable, bool &busy);
    void ioMotion(bool enable, bool &busy);
    void recoverFromFault();
    /* Every joint holds where it is measured: the MIT hold with gravity fed
     * forward, or a position target in position mode. */
    void holdMeasured();
    /* The first cycle of a fault: every joint that still reports is held at
     * its measured position; nothing is computed from the others. */
    void brakeOnFault();
    /* A trajectory point: the hold's law towards it in MIT mode, a position
     * target otherwise. */
    void commandPositions(const DoubleVector &target);
    /* Hold gains, drag damping, speed limit and ranges from the robot. */
    void loadMotionSettings();
    /* The drag's MIT command for this cycle's state and torque. */
    void sendDragCommand();
    bool motionTimedOut(const char *what);
    static int32_t limitCycles(double seconds);
    /* A joint whose composed torque is not finite gets gravity and friction
     * alone (0 if those are not finite either); the force filters restart. */
    void guardDragTorque();
    void noteRenderedForce(double fx, double fy, double fz);
    /* The force scale, faded by the watchdog. */
    double forcePathScale() const;
    /* This cycle's filtered force, faded when the host stopped renewing it. */
    void filteredForce(double &fx, double &fy, double &fz);
    /* 1 while the force is renewed, falling to 0 over kForceFadeMs once it
     * is stale; 0 once faded out (the filters then rest at zero). */
    double staleForceGain();
    /* 1 while the contact lives, falling to 0 over kForceFadeMs once it has
     * lapsed or was withdrawn; 0 without one. */
    double contactGain();
    /* The contact merged into this cycle's drag command, its spring storing
     * at most max_stored (J). */
    void renderContact(float max_stored);
    /* The energy books of this cycle's drag command: the contact within
     * its budget, the damping of a deficit, the watchdog. */
    void renderForcePath();
    void watchForcePath(float injected);
};

#endif
