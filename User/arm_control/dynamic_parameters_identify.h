/*
 * Joint position commands from six one-axis profiles (one per joint):
 *  - identifyMoveJ: all joints from where they are to a target posture at one
 *    of four speed levels (pose synchronisation uses it);
 *  - identifyMachine: the fixed sweep sequence used to identify the arm's
 *    dynamics, from and back to zero.
 * Both are stepped once per control period. Call identifyInit when a motion
 * is accepted, setIdentifyEnable(true) on the next cycle, then the motion
 * every cycle until done_ shows.
 */
#ifndef DYNAMIC_PARAMETERS_IDENTIFY_H
#define DYNAMIC_PARAMETERS_IDENTIFY_H

#include <stdint.h>

#include "joint_vector.h"
#include "sCurve_trajectory.h"

class DynamicsParametersIdentify {
public:
    bool enable_;
    bool done_;
    bool busy_;
    float pCmd0_, pCmd1_, pCmd2_, pCmd3_, pCmd4_, pCmd5_;
    float actPos0_, actPos1_, actPos2_, actPos3_, actPos4_, actPos5_;
    int32_t state_;
    int32_t cnt;
    DoubleVector pos_cmd_;
    sCurve_trajectory plan0, plan1, plan2, plan3, plan4, plan5;

    DynamicsParametersIdentify();
    ~DynamicsParametersIdentify() {}

    /* Back to idle; the six profiles are abandoned as well, so a new motion
     * never waits on (or starts from) what an earlier one left behind. */
    void identifyInit();
    void setIdentifyEnable(bool enable) { enable_ = enable; }
    void getActPosition(const DoubleVector &actPos);

    /* One cycle of the joint move; vel selects the speed level. */
    DoubleVector identifyMoveJ(const DoubleVector &cur_pos, const DoubleVector &tar_pos, double vel);
    /* One cycle of the identification sequence. */
    DoubleVector identifyMachine(const DoubleVector &cur_pos);

    /* Peak velocities of the joint move for a speed level: joints 1 to 5, joint 6. */
    static void speedLevel(double vel, float &arm_v, float &wrist_v);

private:
    sCurve_trajectory *planner(int joint);
    float &command(int joint);
    float actual(int joint) const;
    bool anyPlannerBusy() const;
    void commandsToOutput();
    void holdAt(const DoubleVector &cur_pos);
};

#endif
