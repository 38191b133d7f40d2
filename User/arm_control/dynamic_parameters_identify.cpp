/*
 * Produces one vector of joint position commands per call by stepping six one-axis profiles.
 * identifyMoveJ runs a short fixed state machine, while identifyMachine handles idle and
 * preparation itself and then walks a table of steps. Both use the same state_, flags, commands
 * and profiles, and the same state number can mean different things in each, so identifyInit has
 * to come between two motions. After it, a motion stays idle until enable_ is set. Joint arguments
 * are indexes 0 to 5, whereas the table numbers joints from 1.
 */
#include "dynamic_parameters_identify.h"

#include <stddef.h>

namespace {

// A move ends when the profiles of its joints report planDone_, a wait when none of its joints has
// planBusy_ set, a pause after a number of cycles. The end step stays until enable_ drops.
enum StepKind : uint8_t { kMove, kWait, kPause, kEnd };

/* One step of the identification sequence. Joints are numbered 1 to 6 in
 * the mask (bit j-1). A move runs the named joints from `from` to `to`; a
 * move from the actual position takes the positions latched while waiting. */
struct IdentifyStep {
    int32_t state;
    StepKind kind;
    uint8_t joints;
    bool from_actual;
    bool clear_cnt; /* zero the pause counter when the step completes */
    float from[6];
    float to[6];
    int32_t next;
};

// Mask bit of joint n: J(2) is 0x02 and J(5) is 0x10. 0x3F names all six joints, 0x1F joints 1 to
// 5.
constexpr uint8_t J(int n) { return (uint8_t)(1U << (n - 1)); }

// Rows are linked by `next`, not by their order or the size of the state number. Each fixed start
// equals the end of that joint's previous move (joint 2 ends step 7 at 1.2 and starts step 9 from
// 1.2), so changing an end means changing the joint's next start too. Entries left out are zero
// and belong to joints outside the mask, which are not read. A longer sequence must still fit the
// time allowance in interpolator.cpp.
const IdentifyStep kSequence[] = {
    {5, kMove, 0x3F, true, false, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, 6},
    {6, kWait, J(2), false, false, {}, {}, 7},
    {7, kMove, J(2), false, false, {0, 0.0f}, {0, 1.2f}, 8},
    {8, kWait, J(2), false, false, {}, {}, 801},
    {801, kMove, J(4), false, false, {0, 0, 0, 0.0f}, {0, 0, 0, -1.4f}, 9},
    {9, kMove, J(2), false, false, {0, 1.2f}, {0, -1.2f}, 901},
    {901, kWait, J(2), false, false, {}, {}, 902},
    {902, kMove, J(2), false, false, {0, -1.2f}, {0, 0.5f}, 10},
    {10, kWait, J(2), false, false, {}, {}, 101},
    {101, kMove, J(5), false, false, {0, 0, 0, 0, 0.0f}, {0, 0, 0, 0, 0.5f}, 1021},
    {1021, kMove, J(4), false, false, {0, 0, 0, -1.4f}, {0, 0, 0, -2.4f}, 102},
    {102, kWait, J(5), false, false, {}, {}, 103},
    {103, kMove, J(5), false, false, {0, 0, 0, 0, 0.5f}, {0, 0, 0, 0, -1.0f}, 104},
    {104, kWait, J(5), false, false, {}, {}, 15},
    {15, kMove, J(3), false, false, {0, 0, 0.0f}, {0, 0, 1.8f}, 20},
    {20, kWait, J(3), false, false, {}, {}, 25},
    {25, kMove, J(3), false, true, {0, 0, 1.8f}, {0, 0, -1.6f}, 26},
    {26, kWait, J(3), false, false, {}, {}, 27},
    {27, kMove, J(3), false, true, {0, 0, -1.6f}, {0, 0, 1.5f}, 28},
    {28, kPause, 0, false, false, {}, {}, 285},
    {285, kWait, J(4), false, false, {}, {}, 29},
    {29, kMove, J(4), false, false, {0, 0, 0, -2.4f}, {0, 0, 0, 1.4f}, 295},
    {295, kPause, 0, false, false, {}, {}, 30},
    {30, kMove, J(2), false, false, {0, 0.5f}, {0, 1.2f}, 35},
    {35, kWait, J(2), false, false, {}, {}, 401},
    {401, kMove, J(4), false, false, {0, 0, 0, 1.4f}, {0, 0, 0, -1.4f}, 40},
    {40, kMove, J(2), false, false, {0, 1.2f}, {0, -0.4f}, 45},
    {45, kWait, J(3), false, true, {}, {}, 48},
    {48, kPause, 0, false, false, {}, {}, 50},
    {50, kMove, J(3), false, false, {0, 0, 1.5f}, {0, 0, -1.0f}, 55},
    {55, kWait, J(4), false, true, {}, {}, 58},
    {58, kPause, 0, false, false, {}, {}, 60},
    {60, kMove, J(4), false, false, {0, 0, 0, -1.4f}, {0, 0, 0, 2.4f}, 65},
    {65, kWait, J(4), false, false, {}, {}, 70},
    {70, kMove, J(4), false, false, {0, 0, 0, 2.4f}, {0, 0, 0, -0.75f}, 700},
    {700, kWait, J(4), false, false, {}, {}, 701},
    {701, kMove, J(5), false, false, {0, 0, 0, 0, -1.0f}, {0, 0, 0, 0, 0.8f}, 702},
    {702, kMove, J(5), false, false, {0, 0, 0, 0, 0.8f}, {0, 0, 0, 0, -0.8f}, 7031},
    {7031, kMove, J(2), false, false, {0, -0.4f}, {0, 1.0f}, 7032},
    {7032, kMove, J(3), false, false, {0, 0, -1.0f}, {0, 0, 1.0f}, 703},
    {703, kMove, J(5), false, false, {0, 0, 0, 0, -0.8f}, {0, 0, 0, 0, -1.6f}, 71},
    {71, kWait, J(5), false, false, {}, {}, 72},
    {72, kMove, (uint8_t)(J(2) | J(3) | J(4) | J(5)), false, false, {0, 1.0f, 1.0f, -0.75f, -1.6f, 0},
     {0, 1.2f, -0.6f, 1.2f, 1.6f, 0}, 75},
    {75, kWait, 0x1F, false, false, {}, {}, 80},
    {80, kMove, 0x3F, false, false, {0, 1.2f, -0.6f, 1.2f, 1.6f, 0}, {0, 0, 0, 0, 0, 0}, 85},
    {85, kEnd, 0, false, false, {}, {}, 85},
};

// Linear search by state number. States 1 and 2 have no row because identifyMachine handles them
// before it looks here.
const IdentifyStep *findStep(int32_t state)
{
    for (size_t i = 0; i < sizeof(kSequence) / sizeof(kSequence[0]); i++) {
        if (kSequence[i].state == state) {
            return &kSequence[i];
        }
    }
    return nullptr;
}

/* The pause steps last 101 cycles, about half a second. */
constexpr int32_t kPauseCycles = 100;

} // namespace

DynamicsParametersIdentify::DynamicsParametersIdentify()
    : enable_(false), done_(false), busy_(false), pCmd0_(0.0f), pCmd1_(0.0f), pCmd2_(0.0f), pCmd3_(0.0f),
      pCmd4_(0.0f), pCmd5_(0.0f), actPos0_(0.0f), actPos1_(0.0f), actPos2_(0.0f), actPos3_(0.0f),
      actPos4_(0.0f), actPos5_(0.0f), state_(1), cnt(0)
{
}

// Returns a pointer into this object. The index is not checked, so it must be 0 to 5; the same
// holds for command() and actual().
sCurve_trajectory *DynamicsParametersIdentify::planner(int joint)
{
    sCurve_trajectory *const plans[6] = {&plan0, &plan1, &plan2, &plan3, &plan4, &plan5};
    return plans[joint];
}

float &DynamicsParametersIdentify::command(int joint)
{
    float *const cmds[6] = {&pCmd0_, &pCmd1_, &pCmd2_, &pCmd3_, &pCmd4_, &pCmd5_};
    return *cmds[joint];
}

// Gives the position stored by the last getActPosition call, not a live one.
float DynamicsParametersIdentify::actual(int joint) const
{
    const float acts[6] = {actPos0_, actPos1_, actPos2_, actPos3_, actPos4_, actPos5_};
    return acts[joint];
}

// The commands and latched positions keep their old values; state 2 of either motion sets them
// again before the first move.
void DynamicsParametersIdentify::identifyInit()
{
    state_ = 1;
    busy_ = false;
    done_ = false;
    enable_ = false;
    cnt = 0;
    for (int i = 0; i < 6; i++) {
        planner(i)->reset();
    }
}

// Takes positions in, despite its name: it stores them for actual().
void DynamicsParametersIdentify::getActPosition(const DoubleVector &actPos)
{
    actPos0_ = (float)actPos[0];
    actPos1_ = (float)actPos[1];
    actPos2_ = (float)actPos[2];
    actPos3_ = (float)actPos[3];
    actPos4_ = (float)actPos[4];
    actPos5_ = (float)actPos[5];
}

bool DynamicsParametersIdentify::anyPlannerBusy() const
{
    return plan0.planBusy_ || plan1.planBusy_ || plan2.planBusy_ || plan3.planBusy_ || plan4.planBusy_ ||
           plan5.planBusy_;
}

// All six commands go out each time, so a joint that the current step does not move keeps being
// sent its last command.
void DynamicsParametersIdentify::commandsToOutput()
{
    pos_cmd_[0] = pCmd0_;
    pos_cmd_[1] = pCmd1_;
    pos_cmd_[2] = pCmd2_;
    pos_cmd_[3] = pCmd3_;
    pos_cmd_[4] = pCmd4_;
    pos_cmd_[5] = pCmd5_;
}

void DynamicsParametersIdentify::holdAt(const DoubleVector &cur_pos)
{
    for (int i = 0; i < 6; i++) {
        command(i) = (float)cur_pos[i];
    }
}

// Upper bounds are inclusive, and zero or negative values get the slowest level: 0.3 gives 0.5 and
// 0.75. The interpolator derives its time limit for the joint move from the same function, so
// limit and motion stay in step when a level changes.
void DynamicsParametersIdentify::speedLevel(double vel, float &arm_v, float &wrist_v)
{
    if (vel <= 0.1) {
        arm_v = 0.25f;
        wrist_v = 0.5f;
    } else if (vel <= 0.5) {
        arm_v = 0.5f;
        wrist_v = 0.75f;
    } else if (vel <= 1.0) {
        arm_v = 0.75f;
        wrist_v = 1.0f;
    } else {
        arm_v = 1.5f;
        wrist_v = 2.0f;
    }
}

// Goes through states 1 (idle), 2 (prepare), 5 (move) and 6 (finished). Nothing here leaves state
// 6 or clears busy_; identifyInit does both.
DoubleVector DynamicsParametersIdentify::identifyMoveJ(const DoubleVector &cur_pos, const DoubleVector &tar_pos,
                                                       double vel)
{
    switch (state_) {
    case 1:
        if (enable_) {
            state_ = 2;
            busy_ = true;
            done_ = false;
        }
        pos_cmd_ = cur_pos;
        break;
    case 2: {
        // While a profile is still busy the joints are sent their own measured positions and the
        // move does not begin.
        if (!anyPlannerBusy()) {
            state_ = 5;
            /* The first moving cycle starts where the joints are now. */
            holdAt(cur_pos);
        }
        pos_cmd_ = cur_pos;
        getActPosition(cur_pos);
        float arm_v = 0.0f;
        float wrist_v = 0.0f;
        // vel is read only in this state, so changing it once the joints are moving has no effect.
        speedLevel(vel, arm_v, wrist_v);
        for (int i = 0; i < 5; i++) {
            planner(i)->vSet_ = arm_v;
        }
        plan5.vSet_ = wrist_v;
        break;
    }
    case 5: {
        for (int i = 0; i < 6; i++) {
            planner(i)->sCurvePlan((float)cur_pos[i], (float)tar_pos[i], command(i));
        }
        bool all_done = true;
        for (int i = 0; i < 6; i++) {
            planner(i)->planEnable_ = true;
            // The move lasts as long as its slowest joint.
            all_done = all_done && planner(i)->planDone_;
        }
        if (all_done) {
            for (int i = 0; i < 6; i++) {
                planner(i)->planEnable_ = false;
            }
            // done_ shows one call later, in state 6, which returns the last command unchanged.
            state_ = 6;
        }
        commandsToOutput();
        break;
    }
    case 6:
        done_ = true;
        break;
    default:
        break;
    }
    return pos_cmd_;
}

// States 1 and 2 return the measured positions; from state 5 on, the output comes from the
// commands.
DoubleVector DynamicsParametersIdentify::identifyMachine(const DoubleVector &cur_pos)
{
    if (state_ == 1) {
        if (enable_) {
            busy_ = true;
            done_ = false;
            state_ = 2;
        }
        pos_cmd_ = cur_pos;
        return pos_cmd_;
    }
    if (state_ == 2) {
        // Latched on every cycle of this state, so step 5 starts from the positions at which the
        // profiles were found idle, and that start stays fixed while the joints move.
        getActPosition(cur_pos);
        if (!anyPlannerBusy()) {
            for (int i = 0; i < 6; i++) {
                // One speed for every joint and the whole sequence. The interpolator's time limit
                // uses its own constant of the same value, so the two must change together.
                planner(i)->vSet_ = 0.25f;
                command(i) = actual(i);
            }
            state_ = 5;
        }
        pos_cmd_ = cur_pos;
        return pos_cmd_;
    }

    const IdentifyStep *step = findStep(state_);
    // An unknown state keeps returning the last output and never advances, so every `next` needs a
    // row of its own.
    if (step == nullptr) {
        return pos_cmd_;
    }
    switch (step->kind) {
    case kMove: {
        bool all_done = true;
        for (int i = 0; i < 6; i++) {
            if ((step->joints & (1U << i)) == 0) {
                continue;
            }
            const float from = step->from_actual ? actual(i) : step->from[i];
            planner(i)->sCurvePlan(from, step->to[i], command(i));
            planner(i)->planEnable_ = true;
            // A step with several joints, such as 72 with joints 2 to 5, ends only when each of
            // them is done.
            all_done = all_done && planner(i)->planDone_;
        }
        if (all_done) {
            for (int i = 0; i < 6; i++) {
                if ((step->joints & (1U << i)) != 0) {
                    planner(i)->planEnable_ = false;
                }
            }
            if (step->clear_cnt) {
                cnt = 0;
            }
            state_ = step->next;
        }
        break;
    }
    // Plans nothing, so the commands stand still while the named joints' profiles become idle.
    case kWait: {
        bool idle = true;
        for (int i = 0; i < 6; i++) {
            if ((step->joints & (1U << i)) != 0 && planner(i)->planBusy_) {
                idle = false;
            }
        }
        if (idle) {
            if (step->clear_cnt) {
                cnt = 0;
            }
            state_ = step->next;
        }
        break;
    }
    case kPause:
        cnt++;
        if (cnt > kPauseCycles) {
            // Cleared so that the next pause runs its full length.
            cnt = 0;
            state_ = step->next;
        }
        break;
    case kEnd:
        done_ = true;
        busy_ = false;
        // Leaving for idle clears done_ within the same call, so a caller sees done_ only if it
        // keeps enable_ set until then. While enable_ stays set the machine remains here and
        // repeats the final command.
        if (!enable_) {
            done_ = false;
            state_ = 1;
        }
        break;
    }
    commandsToOutput();
    return pos_cmd_;
}
