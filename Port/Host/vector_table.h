// The interrupt vector table of the simulated board: each line's entry point
// is the firmware's handler of the board's name, if the firmware has one.
#pragma once

struct VectorEntry {
    int irqn;
    void (*handler)(void);
    const char *name;
};

const VectorEntry *vector_for(int irqn);
