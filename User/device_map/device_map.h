/* Start of the board's device services: LEDs and the CAN bus. */
#ifndef DEVICE_MAP_H
#define DEVICE_MAP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int8_t devStatus;
enum {
    devOK = 0,
    devWorking = 1,
    devErr = -1,
    devTimeOut = -2
};

/* Heartbeat LED low, status LED off, CAN controller started with every frame
 * routed to the frame dispatcher. A CAN refusal goes to Error_Handler, so
 * this returns devOK. */
devStatus AllDeviceInit(void);

#ifdef __cplusplus
}
#endif

#endif
