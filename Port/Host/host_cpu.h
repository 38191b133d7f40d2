// The host CPU the simulated board's one CPU runs on.
#pragma once

namespace hostk {

// The allowed host CPU to pin the kernel's host thread to, or -1 to leave it
// unpinned. QSIM_HOST_CPU=N fixes it (N must be allowed), QSIM_HOST_CPU=none
// leaves it unpinned; otherwise the least busy allowed CPU over a short
// sample, parallel simulators spreading by process id among equally idle
// ones.
int choose_host_cpu();

} // namespace hostk
