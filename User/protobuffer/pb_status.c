/* The state record and its sampling. */
#include "pb_status.h"

#include "arm_ctrl_task.h"

#include "pb_parse.h"
#include "pb_socket_wrapper.h"
#include "robot_motion_state.h"
#include "robot_wrap.h"
#include "time_utils.h"

/* One record reused for each publication, so a field that is not written again keeps its previous
   value. It is static along with the samples below, which is why ArmStatusPublish must have a
   single caller at a time. */
static StatusPbStruct_Def status;
static bool enable;
static bool grip_signal;
static bool open_force_feed;
static int32_t robot_state;

void ArmStatusFillHealth(StatusPbStruct_Def *s)
{
    static ArmHealth h; /* static: the publisher's stack stays as it was */
    /* The scratch record is shared between calls, so two threads must not fill health at once,
       even into different records. */
    GetArmHealth(&h);
    s->motors_count = (pb_size_t)h.motor_count;
    for (uint32_t i = 0; i < h.motor_count; i++) {
        s->motors[i].online = h.motors[i].online;
        s->motors[i].fault = h.motors[i].fault;
        s->motors[i].temperature = h.motors[i].temperature;
    }
    /* The encoder skips a submessage whose has_ flag is false; without this the counters below
       would not be sent. */
    s->has_bus = true;
    s->bus.tx_refused = h.bus_tx_refused;
    s->bus.errors = h.bus_errors;
    s->bus.missed_replies = h.bus_missed_replies;
    s->cycles = ArmCtrlCycleCount();
    s->overruns = ArmCtrlOverrunCount();
    s->lastForceTimestamp = (int64_t)h.last_force_ms;
    s->has_renderedForce = true;
    s->renderedForce.x = h.force[0];
    s->renderedForce.y = h.force[1];
    s->renderedForce.z = h.force[2];
    s->forcePathTrips = h.force_trips;
}

void ArmStatusFillContact(StatusPbStruct_Def *s)
{
    static ContactReport c; /* static: the publisher's stack stays as it was */
    GetArmContact(&c);
    /* Written on both paths, because the reused record would otherwise go on reporting a contact
       that has ended. When false, the old contact values remain in the record but are not encoded. */
    s->has_contact = c.active;
    if (!c.active) {
        return;
    }
    s->contact.fade = (float)c.fade;
    for (int i = 0; i < 3; i++) {
        s->contact.normal[i] = (float)c.normal[i];
        s->contact.proxy[i] = (float)c.proxy[i];
    }
    s->contact.depth = (float)c.depth;
    s->contact.stiffness = (float)c.stiffness;
}

void ArmStatusPublish(void)
{
    status.has_angle = true;
    status.angle.angle_count = 6;
    status.pose_count = 6;
    /* The getters from here on are called one after another with no lock held across them, so the
       fields need not describe exactly the same instant. */
    status.timestamp = (int64_t)GetTimestamp();
    (void)GetRobotStatus(status.angle.angle, status.pose, &grip_signal, &enable, &open_force_feed);
    robot_state = (int32_t)GetArmMotionState();
    status.enablePower = enable;
    status.gripSignal = grip_signal;
    status.state = (MainArmState)robot_state;
    status.isForceFeedbackOpen = open_force_feed;
    ArmStatusFillHealth(&status);
    status.velocity_count = 6;
    status.torque_count = 6;
    GetJointMotion(status.velocity, status.torque);
    ArmStatusFillContact(&status);
    (void)SendProto2(MainArmStates_fields, &status);
}
