/* USB device bring-up: the CDC console on the high-speed core (full speed). */
#ifndef USB_DEVICE_H
#define USB_DEVICE_H

#include "usbd_def.h"

#ifdef __cplusplus
extern "C" {
#endif

extern USBD_HandleTypeDef hUsbDeviceHS;

void MX_USB_DEVICE_Init(void);

#ifdef __cplusplus
}
#endif

#endif
