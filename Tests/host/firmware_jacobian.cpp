// Prints the joint torques the board's force path gives for postures and
// forces read from standard input, so host-side models can be checked
// against the firmware's code rather than against a copy of its formulas.
//
// Input: one case a line: force_type, six motor-convention joint angles
// (rad), and a force (N) along the board's x, y, z (what a force request
// leaves in the board's force filters).
// Output: a line of six joint torques (N·m, joints 1 to 6) for each: the
// force's share of the drag torque with the scale at 1, before the drag
// torque limit, gravity and friction left out.
#include <stdio.h>

#include "torque_model.h"

int main()
{
    int type;
    double q[6], f[3];
    while (scanf("%d %lf %lf %lf %lf %lf %lf %lf %lf %lf", &type, &q[0], &q[1], &q[2], &q[3], &q[4], &q[5], &f[0],
                 &f[1], &f[2]) == 10) {
        DoubleVector pos(6, 0.0);
        for (size_t i = 0; i < 6; i++) {
            pos[i] = q[i];
        }
        const ArmTrig t(pos);
        DoubleVector jx, jy, jz, tor;
        const DoubleVector none(6, 0.0);
        TorqueModel::forceTorques(t, type, f[0], f[1], f[2], jx, jy, jz);
        TorqueModel::compose(none, none, jx, jy, jz, true, 1.0, tor);
        for (size_t i = 0; i < 6; i++) {
            printf("%.17g ", tor[i]);
        }
        printf("\n");
    }
    return 0;
}
