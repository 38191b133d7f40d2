// The host CPU the simulated board's one CPU runs on.
#pragma once

#include <pthread.h>

namespace hostk {

// The allowed host CPU to pin the kernel's host thread to, or -1 to leave it
// unpinned. QSIM_HOST_CPU=N fixes it (N must be allowed), QSIM_HOST_CPU=none
// leaves it unpinned; otherwise the least busy allowed CPU over a short
// sample that no other simulator has claimed, claimed for this process (a
// lock per CPU in $XDG_RUNTIME_DIR/quorbilant-sim-cpus, or
// ${TMPDIR:-/tmp}/quorbilant-sim-cpus-UID), and -1 when every one is
// claimed. A process keeps its claim across further calls and a system
// reset's re-execution.
int choose_host_cpu();

// The descriptor holding this process's claim (kept open across the reset's
// exec), or -1.
int host_cpu_claim_fd();

// Pins thread to choose_host_cpu()'s choice.
void pin_to_host_cpu(pthread_t thread);

} // namespace hostk
