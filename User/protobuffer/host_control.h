/*
 * One host in control of the arm. Several hosts may be connected at once;
 * only one of them at a time may send the requests that act on the arm
 * (move it, release it to drag teaching, render force, switch force
 * feedback, zero it, initialise it, set its clock). The first host to send
 * one takes control and keeps it until its connection closes, it has sent
 * no such request for HOST_CONTROL_IDLE_MS, or it gives control up
 * (ReleaseControl); the parameter "control_hosts" may restrict who can take
 * it; the others are refused with
 * "another host has control" for those and answered for the rest. Holding
 * the arm is a safety request any host may send at any time.
 */
#ifndef HOST_CONTROL_H
#define HOST_CONTROL_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HOST_CONTROL_IDLE_MS 2000U

/* Creates the lock; once, before the servers start. */
void HostControlInit(void);
/* Whether a request of this type (with enable for PostEnablePower) needs
 * control. */
bool HostControlNeeded(uint8_t type, bool enable);
/* Takes or renews control for host (a connection; NULL for none): true
 * when host now holds it. */
bool HostControlTake(const void *host);
/* The host gives control up: true when control is now free of it (it held
 * control, or no host did); false while another host holds it. */
bool HostControlGiveUp(const void *host);
/* The host's connection closed: control is free again if it held it. */
void HostControlDrop(const void *host);
/* Whether host holds control now (the idle time not yet run out). */
bool HostControlHeldBy(const void *host);

#ifdef __cplusplus
}
#endif

#endif
