/* The state record and its sampling. */
#include "pb_status.h"

#include "pb_parse.h"
#include "pb_socket_wrapper.h"
#include "robot_motion_state.h"
#include "robot_wrap.h"
#include "time_utils.h"

static StatusPbStruct_Def status;
static bool enable;
static bool grip_signal;
static bool open_force_feed;
static int32_t robot_state;

void ArmStatusPublish(void)
{
    status.has_angle = true;
    status.angle.angle_count = 6;
    status.pose_count = 6;
    status.timestamp = (int64_t)GetTimestamp();
    (void)GetRobotStatus(status.angle.angle, status.pose, &grip_signal, &enable, &open_force_feed);
    robot_state = (int32_t)GetArmMotionState();
    status.enablePower = enable;
    status.gripSignal = grip_signal;
    status.state = (MainArmState)robot_state;
    status.isForceFeedbackOpen = open_force_feed;
    (void)SendProto2(MainArmStates_fields, &status);
}
