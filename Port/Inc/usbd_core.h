/* USB device library core: start-up of a device and string descriptors. */
#ifndef USBD_CORE_H
#define USBD_CORE_H

#include "usbd_def.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Binds the handle to its descriptors and brings up the low-level driver
 * (USBD_LL_Init). */
USBD_StatusTypeDef USBD_Init(USBD_HandleTypeDef *pdev, USBD_DescriptorsTypeDef *pdesc, uint8_t id);
USBD_StatusTypeDef USBD_RegisterClass(USBD_HandleTypeDef *pdev, USBD_ClassTypeDef *pclass);
/* Connects to the bus: the host may then configure the device. */
USBD_StatusTypeDef USBD_Start(USBD_HandleTypeDef *pdev);
USBD_StatusTypeDef USBD_Stop(USBD_HandleTypeDef *pdev);

/* Writes the ASCII text desc as a string descriptor (UTF-16LE) into
 * unicode and its length into len; at most USBD_MAX_STR_DESC_SIZ bytes. */
void USBD_GetString(const uint8_t *desc, uint8_t *unicode, uint16_t *len);

/* Provided by the application (usbd_conf.c): links the device handle to the
 * core driver's handle and sets the core up. */
USBD_StatusTypeDef USBD_LL_Init(USBD_HandleTypeDef *pdev);

#ifdef __cplusplus
}
#endif

#endif
