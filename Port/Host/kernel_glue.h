// Kernel functions for the port's own glue beside the kernel API: the
// processor basics (interrupt masking, switching an interrupt line off),
// the kernel API's set-up of the kernel state, and the heap's task list
// (a thread's stack high-water mark). Device models and the world use
// host_kernel.h; firmware code never sees either.
#pragma once

#include <cstddef>

namespace hostk {

// __disable_irq / __enable_irq: while masked, interrupts and the tick's
// work wait; unmasking runs what came due meanwhile.
void set_masked(bool masked);
// The interrupt controller's line goes off: its handler is forgotten.
void irq_disable(int irqn);

namespace core {
struct Thread;

// The kernel's state on its first call (clock at the start time, the boot
// context, the host CPU); later calls do nothing.
void kernel_init_state();
// Bytes of its host stack the thread's own code has used at most so far.
size_t stack_used(const Thread *t);
} // namespace core

} // namespace hostk
