/*
 * A wall the host describes (a point and an outward normal of its surface,
 * a stiffness and a damping), rendered here from the measured posture every
 * cycle instead of as a force closed through the host. Board axes and the
 * motors' sign convention; SI units. Nothing here allocates.
 *
 * The tool point p(q) is compared with the surface each cycle. Outside,
 * nothing is added. Past the surface by a depth d along the normal n, the
 * proxy (the tool point projected back onto the surface) is where the tool
 * should be: the joints are pulled towards the proxy's configuration by a
 * spring in each motor's own kp field. With a = J(q)^T n, joint gains k_i
 * give the tool 1 / sum a_i^2 / k_i along n; the proxy's configuration is
 * q*_i = q_i + d K a_i / k_i, so each joint's spring pulls with K d a_i, the
 * torque of the force K d along n. The gains are k_i = c |a_i| (the least
 * total gain for K, and none on a joint that does not move the tool along
 * n), each at most the field's top (500 N·m/rad) less the drag's own
 * spring: the reachable bound is 500 / |a|^2, every joint at the top. The
 * damping D is shared the same way into kd. The spring then runs at the
 * motor's own rate: a tool pushed further in between two cycles meets it at
 * once.
 *
 * Sliding along the surface stays nearly free of the wall's gains. The
 * joints' motion splits into its part along m, m_i = K a_i / k_i (into or
 * out of the wall; the proxy's configuration does not move along m), and
 * the rest, w_t = w - (a.w) m, which keeps the tool on the surface. A target
 * taken from the measured posture is old by the time the motor applies it
 * (the feedback's age, the wait for the motor's next frame and that frame's
 * life): a joint sliding at w_t would trail it by w_t times that age, a
 * damper of kp times the age. So the target is moved on by w_t over
 * kTargetLead, and the wall's share of kd damps towards w_t (the frame's
 * velocity field), leaving the motion along m damped by the wall. Along m
 * nothing is led: a tool pushed in meets the whole spring and damping. A
 * joint's relief shrinks as its wall spring nears the kp field's top (none
 * there): so stiff a spring on a joint as light as the wrist's needs all
 * its damping against a target taken 5 ms late, or it rings.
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
    /* s: how old, on average, the measured posture is while a motor applies
     * a target taken from it (the feedback up to a motor pass old, one pass
     * of 6 ms to the next frame, half of that frame's life). Below the
     * mean age, so a slide is never pushed on. */
    static constexpr double kTargetLead = 0.006;

    /* NULL when the numbers describe a contact; otherwise the reason of the
     * refusal. lifetime_ms 0 withdraws; at most timeout_ms. */
    static const char *check(const double point[3], const double normal[3], double stiffness, double damping,
                             uint32_t lifetime_ms, uint32_t timeout_ms);
    /* The tool point of the posture, board axes. */
    static void toolPoint(const ArmTrig &t, double p[3]);

    /* The render of surface s for the measured posture q (sines and cosines
     * t) and joint speeds w, at strength gain (0 to 1, the lapse's fade),
     * merged into the drag command out (joints 1 to 5; the sixth does not
     * move the tool point). Returns the depth past the surface (m, 0 when
     * outside) and leaves the largest rendered joint gain in lastGain(). A
     * spring that would store more than max_stored (J) along the normal has
     * its stretch there shortened to store that: the wall then stands where
     * the tool is and still resists it going further in, but does not push
     * it out with energy the board made up. */
    double render(const ContactSurface &s, const ArmTrig &t, const DoubleVector &q, const DoubleVector &w,
                  double gain, JointImpedance &out, float max_stored = INFINITY);
    double lastGain() const { return gain_; }
    /* What the last render did, for the state stream: the tool point p
     * (board axes), its depth d past the surface (m, < 0 outside; the proxy
     * is p + d n) and the wall's stiffness along n, 1 / sum a_i^2 / k_i (N/m:
     * the asked one times the fade, at most what the kp field leaves beside
     * the drag's own spring; 0 outside). */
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
    static float share(const float a[5], const float cap[5], float K, float k[5]);
    static void damp(const float a[5], const float k[5], float K, const float cap[5], float D, float kd[5]);
    static void mergeJoint(int i, float target, float speed, float k, float kd, JointImpedance &out);

    double gain_ = 0.0;
    float kp_[5] = {};
    float rest_[5] = {};
    float stored_ = 0.0f;
    double tool_[3] = {0.0, 0.0, 0.0};
    double depth_ = 0.0;
    float stiffness_ = 0.0f;
};

#endif
