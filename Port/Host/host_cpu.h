// The host CPU the simulated board's one CPU runs on.
#pragma once

#include <pthread.h>

namespace hostk {

// The allowed host CPU to pin the kernel's host thread to, or -1 to leave it
// unpinned. QSIM_HOST_CPU=N fixes it (N must be allowed), QSIM_HOST_CPU=none
// leaves it unpinned; otherwise the least busy allowed CPU over a short
// sample, parallel simulators spreading by process id among equally idle
// ones.
int choose_host_cpu();

// Pins thread to choose_host_cpu()'s choice.
void pin_to_host_cpu(pthread_t thread);

} // namespace hostk
