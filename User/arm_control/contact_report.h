/*
 * The contact the control cycle rendered, as the state stream reports it:
 * plain C, since the state publisher is. Host frame (the frame of the force
 * requests), SI units.
 */
#ifndef CONTACT_REPORT_H
#define CONTACT_REPORT_H

#include <stdbool.h>

typedef struct {
    bool active;       /* a live contact was rendered by the last cycle */
    double fade;       /* 1 while renewed, falling to 0 once it lapsed */
    double normal[3];  /* unit, out of the wall */
    double proxy[3];   /* m: the tool point's nearest point on the surface */
    double depth;      /* m the tool point is past the surface; < 0 outside */
    double stiffness;  /* N/m along the normal, as the motors render it */
} ContactReport;

#endif
