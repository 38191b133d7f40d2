/*
 * Storage for kernel objects the firmware allocates statically (cb_mem of
 * the attribute records), so they never draw on the kernel heap. Sized to
 * hold the board kernel's control blocks.
 */
#ifndef KERNEL_STATIC_H
#define KERNEL_STATIC_H

#include <stdint.h>

typedef struct {
    uint64_t opaque[16];
} osStaticThreadDef_t;

typedef struct {
    uint64_t opaque[8];
} osStaticTimerDef_t;

typedef struct {
    uint64_t opaque[12];
} osStaticSemaphoreDef_t;

#endif
