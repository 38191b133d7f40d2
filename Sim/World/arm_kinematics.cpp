#include "arm_kinematics.h"

#include <cmath>

namespace world {
namespace {

// Each joint of the model turns about a fixed axis through a fixed point of
// the all-zero pose (every link frame is parallel to the base there): the
// points and axes of the model's table, and the tool point at zero.
struct Joint {
    double at[3];
    double axis[3];
    double host; // model angle = host * q, q the arm's joint coordinate
};
const double kTwist = 3.14; // joint 4's fixed twist, as the model has it (not pi)
const Joint kChain[kJoints] = {
    {{0, 0, 0}, {0, 0, -1}, -1},
    {{0, 0, 0}, {1, 0, 0}, 1},
    {{0, 0, 0.2}, {-1, 0, 0}, 1},
    {{0, 0, 0.402}, {0, 0, -1}, -1},
    {{0, 0, 0.402}, {std::cos(kTwist), std::sin(kTwist), 0}, 1},
    {{-0.046 * std::cos(kTwist), -0.046 * std::sin(kTwist), 0.402}, {0, 0, 1}, -1},
};
const double kToolAtZero[3] = {-0.046 * std::cos(kTwist), -0.046 * std::sin(kTwist), 0.448};

// model angle = sense * shaft angle: the host's sign times the motor
// mounting's direction, the one the arm's gravity is written with.
struct Senses {
    double s[kJoints];
    Senses()
    {
        const ArmParams arm;
        for (int j = 0; j < kJoints; ++j) s[j] = kChain[j].host * arm.direction[j];
    }
};
const Senses kSense;

using Mat = double[3][3];

void rotation(const double a[3], double angle, Mat R)
{
    // Rodrigues' formula for a unit axis.
    const double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
    R[0][0] = c + t * a[0] * a[0];
    R[0][1] = t * a[0] * a[1] - s * a[2];
    R[0][2] = t * a[0] * a[2] + s * a[1];
    R[1][0] = t * a[1] * a[0] + s * a[2];
    R[1][1] = c + t * a[1] * a[1];
    R[1][2] = t * a[1] * a[2] - s * a[0];
    R[2][0] = t * a[2] * a[0] - s * a[1];
    R[2][1] = t * a[2] * a[1] + s * a[0];
    R[2][2] = c + t * a[2] * a[2];
}

void mul(const Mat A, const Mat B, Mat out)
{
    Mat r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i][j] = A[i][0] * B[0][j] + A[i][1] * B[1][j] + A[i][2] * B[2][j];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out[i][j] = r[i][j];
}

void apply(const Mat R, const double v[3], double out[3])
{
    for (int i = 0; i < 3; ++i) out[i] = R[i][0] * v[0] + R[i][1] * v[1] + R[i][2] * v[2];
}

} // namespace

void tool_point(const double th[kJoints], ToolPoint &out)
{
    // The pose of link j is T_j = T_{j-1} * Rot(point_j, axis_j, angle_j);
    // with every frame parallel at zero, T_j maps a point x of the zero pose
    // to R_j x + t_j. Joint j's axis in the base frame is R_{j-1} axis_j
    // through T_{j-1}(point_j).
    Mat R = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    double t[3] = {0, 0, 0};
    double axis[kJoints][3], through[kJoints][3];
    for (int j = 0; j < kJoints; ++j) {
        const Joint &jt = kChain[j];
        apply(R, jt.axis, axis[j]);
        apply(R, jt.at, through[j]);
        for (int i = 0; i < 3; ++i) through[j][i] += t[i];
        // T_j = T_{j-1} * (x -> Rj (x - at) + at)
        Mat Rj;
        rotation(jt.axis, kSense.s[j] * th[j], Rj);
        double shift[3], moved[3];
        apply(Rj, jt.at, moved);
        for (int i = 0; i < 3; ++i) shift[i] = jt.at[i] - moved[i];
        double dt[3];
        apply(R, shift, dt);
        for (int i = 0; i < 3; ++i) t[i] += dt[i];
        mul(R, Rj, R);
    }
    apply(R, kToolAtZero, out.p);
    for (int i = 0; i < 3; ++i) out.p[i] += t[i];
    for (int j = 0; j < kJoints; ++j) {
        const double *a = axis[j];
        double r[3];
        for (int i = 0; i < 3; ++i) r[i] = out.p[i] - through[j][i];
        const double s = kSense.s[j];
        out.J[0][j] = s * (a[1] * r[2] - a[2] * r[1]);
        out.J[1][j] = s * (a[2] * r[0] - a[0] * r[2]);
        out.J[2][j] = s * (a[0] * r[1] - a[1] * r[0]);
    }
}

void tool_velocity(const ToolPoint &tp, const double w[kJoints], double v[3])
{
    for (int i = 0; i < 3; ++i) {
        v[i] = 0;
        for (int j = 0; j < kJoints; ++j) v[i] += tp.J[i][j] * w[j];
    }
}

} // namespace world
