// Prints the board's own force mapping for postures read from standard
// input, so host-side models can be checked against the firmware's code
// rather than against a copy of its formulas.
//
// Input: one posture a line, six motor-convention joint angles (rad).
// Output: a line of 18 numbers for each: the joint torques of a unit force
// along the board's x, then y, then z (joints 1 to 6 each).
#include <stdio.h>

#include "torque_model.h"

int main()
{
    double q[6];
    while (scanf("%lf %lf %lf %lf %lf %lf", &q[0], &q[1], &q[2], &q[3], &q[4], &q[5]) == 6) {
        DoubleVector pos(6, 0.0);
        for (size_t i = 0; i < 6; i++) {
            pos[i] = q[i];
        }
        const ArmTrig t(pos);
        DoubleVector jx, jy, jz;
        TorqueModel::feedbackTorques(t, 1.0, 1.0, 1.0, jx, jy, jz);
        const DoubleVector *rows[3] = {&jx, &jy, &jz};
        for (const DoubleVector *row : rows) {
            for (size_t i = 0; i < 6; i++) {
                printf("%.17g ", (*row)[i]);
            }
        }
        printf("\n");
    }
    return 0;
}
