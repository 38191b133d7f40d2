/* Low level of the USB device: the OTG core's handle and its set-up. */
#ifndef USBD_CONF_H
#define USBD_CONF_H

#include "hal_pcd.h"

#ifdef __cplusplus
extern "C" {
#endif

extern PCD_HandleTypeDef hpcd_USB_OTG_HS;

#ifdef __cplusplus
}
#endif

#endif
