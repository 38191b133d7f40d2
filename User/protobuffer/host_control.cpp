/* The host in control of the arm. */
#include "host_control.h"

#include "arm_ctrl.pb.h"
#include "cmsis_os2.h"
#include "elog.h"

namespace {

// The three variables below belong together and are touched between acquire() and release().
// holder is compared as an address and never dereferenced, so it may outlive the connection it
// names.
osMutexId_t lock;
const void *holder;
uint32_t last_tick;

/* Holder and idle time, read under the lock. */
bool heldBy(const void *host, uint32_t now)
{
    // The unsigned difference stays right when the tick wraps: last_tick 0xFFFFFF00 and now 0x100
    // give 512, still below 2000.
    return holder != NULL && holder == host && now - last_tick < HOST_CONTROL_IDLE_MS;
}

void acquire()
{
    // Before HostControlInit has made the lock, the calls run without one instead of passing NULL
    // to the kernel.
    if (lock != NULL)
        osMutexAcquire(lock, osWaitForever);
}

void release()
{
    if (lock != NULL)
        osMutexRelease(lock);
}

} // namespace

void HostControlInit(void)
{
    if (lock == NULL)
        lock = osMutexNew(NULL);
}

bool HostControlNeeded(uint8_t type, bool enable)
{
    switch (type) {
    case MainArmClientRequestType_PostEnablePower:
        /* Holding is a safety request: never refused for control. */
        return !enable;
    case MainArmClientRequestType_PostJointAngle:
    case MainArmClientRequestType_MainArmInit:
    case MainArmClientRequestType_ForceFeedback:
    case MainArmClientRequestType_PostContact:
    case MainArmClientRequestType_OpenForceFeedback:
    case MainArmClientRequestType_SyncTime:
    case MainArmClientRequestType_SetZero:
        return true;
    // ReleaseControl ends here on purpose: were it listed above, the request handler would take
    // control for the sender before giving it up.
    default:
        return false;
    }
}

bool HostControlTake(const void *host)
{
    const uint32_t now = osKernelGetTickCount();
    bool taken = false, changed = false;

    acquire();
    const bool free = holder == NULL || now - last_tick >= HOST_CONTROL_IDLE_MS;
    if (host != NULL && (free || holder == host)) {
        // A renewal by the same host leaves changed false, so a stream of requests logs one line
        // at takeover.
        changed = holder != host;
        holder = host;
        last_tick = now;
        taken = true;
    }
    release();
    if (changed)
        elog_i("HOST", "a host takes control");
    return taken;
}

bool HostControlGiveUp(const void *host)
{
    const uint32_t now = osKernelGetTickCount();
    bool given = false, free;

    acquire();
    free = holder == NULL || now - last_tick >= HOST_CONTROL_IDLE_MS;
    if (host != NULL && holder == host) {
        holder = NULL;
        // Giving up a hold that had already run out still succeeds but is not logged.
        given = !free;
        free = true;
    }
    release();
    if (given)
        elog_i("HOST", "a host gives control up");
    return free;
}

void HostControlDrop(const void *host)
{
    acquire();
    if (host != NULL && holder == host)
        holder = NULL;
    release();
}

bool HostControlHeldBy(const void *host)
{
    acquire();
    const bool held = heldBy(host, osKernelGetTickCount());
    release();
    return held;
}
