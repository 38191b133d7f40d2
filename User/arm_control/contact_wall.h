/*
 * A wall the host describes (a point and an outward normal of its surface,
 * a stiffness and a damping), rendered here from the measured posture every
 * cycle instead of as a force closed through the host. Board axes and the
 * motors' sign convention; SI units. Nothing here allocates.
 *
 * The tool point p(q) is compared with the surface each cycle. Outside,
 * nothing is added. Past the surface by a depth d along the normal n, the
 * proxy (the tool point projected back onto the surface) is where the tool
 * should be: the joints are pulled towards the proxy's configuration along
 * the normal, q* = q + d a / |a|^2 with a = J(q)^T n, by a spring in each
 * motor's own kp field. A uniform joint gain k gives the tool k / |a|^2
 * along n, so k = K |a|^2 renders the asked stiffness K up to the field's
 * top (500 N·m/rad): the reachable bound there is 500 / |a|^2. The damping D
 * goes the same way into kd. The spring then runs at the motor's own rate:
 * a tool pushed further in between two cycles meets it at once. The target
 * is taken again from the measured posture every cycle, so motion along the
 * surface only stretches the spring by what it moves within one cycle.
 */
#ifndef CONTACT_WALL_H
#define CONTACT_WALL_H

#include <math.h>
#include <stdint.h>

#include "joint_hold.h"
#include "joint_vector.h"
#include "torque_model.h"

struct ContactSurface {
    double point[3];  /* m, board axes */
    double normal[3]; /* unit, pointing out of the wall */
    double stiffness; /* N/m */
    double damping;   /* N·s/m */
};

class ContactWall {
public:
    static constexpr double kMaxPointM = 2.0;       /* per coordinate */
    static constexpr double kNormalTolerance = 0.1; /* |n| within 1 +- this */
    static constexpr double kMaxStiffness = 10000.0;
    static constexpr double kMaxDamping = 100.0;
    /* Below this |a|^2 (m^2) the normal is one the joints cannot move the
     * tool along: nothing is rendered rather than a gain blown up. */
    static constexpr double kMinLever = 1e-6;

    /* NULL when the numbers describe a contact; otherwise the reason of the
     * refusal. lifetime_ms 0 withdraws; at most timeout_ms. */
    static const char *check(const double point[3], const double normal[3], double stiffness, double damping,
                             uint32_t lifetime_ms, uint32_t timeout_ms);
    /* The tool point of the posture, board axes. */
    static void toolPoint(const ArmTrig &t, double p[3]);

    /* The measured posture's render of surface s at strength gain (0 to 1,
     * the lapse's fade), merged into the drag command out (joints 1 to 5;
     * the sixth does not move the tool point). Returns the depth past the
     * surface (m, 0 when outside) and leaves the rendered joint gain in
     * lastGain(). A spring that would store more than max_stored (J) has
     * its stretch shortened to store that: the wall then stands where the
     * tool is and still resists it going further in, but does not push it
     * out with energy the board made up. */
    double render(const ContactSurface &s, const ArmTrig &t, const DoubleVector &q, double gain,
                  JointImpedance &out, float max_stored = INFINITY);
    double lastGain() const { return gain_; }
    /* What the last render did, for the state stream: the tool point p
     * (board axes), its depth d past the surface (m, < 0 outside; the proxy
     * is p + d n) and the wall's stiffness along n, k / |a|^2 (N/m: the
     * asked one times the fade, at most the kp field's bound; 0 outside). A
     * joint whose own spring leaves the wall less than k of the field gives
     * a little less than this. */
    const double *lastToolPoint() const { return tool_; }
    double lastDepth() const { return depth_; }
    float lastStiffness() const { return stiffness_; }

    /* What the last render's spring (the wall's share: its gains and rest
     * point) stores at the angles q, J; 0 after a render that added none. */
    float storedAt(const DoubleVector &q) const;
    /* What it stored when rendered. */
    float stored() const { return stored_; }
    /* No spring from before (drag restarts). */
    void forget();

private:
    double gain_ = 0.0;
    float kp_[5] = {};
    float rest_[5] = {};
    float stored_ = 0.0f;
    double tool_[3] = {0.0, 0.0, 0.0};
    double depth_ = 0.0;
    float stiffness_ = 0.0f;
};

#endif
