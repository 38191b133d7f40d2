/* The arm's motion state from the control cycle's machine flags. */
#include "robot_motion_state.h"

#include "interpolator.h"
#include "robot_wrap.h"

ArmMotionState GetArmMotionState(void)
{
    const Interpolator *ip = interpolator_ptr_;
    if (ip == nullptr)
        return ARM_MOTION_UNKNOWN;
    /* A requested move counts from the request on: the host waits for its
     * answer from then. */
    if (ip->moveJEnable_ || ip->moveJBusy_)
        return ARM_MOTION_SYNC;
    /* The drag machine runs from entering torque mode to having left it. */
    if (ip->armDragEnable_ || ip->armDragBusy_)
        return ARM_MOTION_MANUAL;
    return ARM_MOTION_IDLE;
}
