/* The USB OTG core in device mode (the USB device library's low level) and
 * the USB supply's voltage detector. */
#ifndef HAL_PCD_H
#define HAL_PCD_H

#include <stdint.h>

#include "hal_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct USB_OTG_GlobalTypeDef USB_OTG_GlobalTypeDef;
extern USB_OTG_GlobalTypeDef *const USB_OTG_HS;

#define PCD_SPEED_HIGH 0U
#define PCD_SPEED_HIGH_IN_FULL 1U
#define PCD_SPEED_FULL 2U
#define PCD_PHY_ULPI 1U
#define PCD_PHY_EMBEDDED 2U

#ifndef DISABLE
#define DISABLE 0U
#endif
#ifndef ENABLE
#define ENABLE 1U
#endif

typedef struct {
    uint32_t dev_endpoints;
    uint32_t speed;
    uint32_t dma_enable;
    uint32_t phy_itface;
    uint32_t Sof_enable;
    uint32_t low_power_enable;
    uint32_t lpm_enable;
    uint32_t vbus_sensing_enable;
    uint32_t use_dedicated_ep1;
    uint32_t use_external_vbus;
} PCD_InitTypeDef;

typedef struct {
    USB_OTG_GlobalTypeDef *Instance;
    PCD_InitTypeDef Init;
    void *pData;              /* the device library's handle */
    uint16_t rx_fifo_words;
    uint16_t tx_fifo_words[2];
} PCD_HandleTypeDef;

HAL_StatusTypeDef HAL_PCD_Init(PCD_HandleTypeDef *hpcd);
/* FIFO sizes in 32-bit words. */
HAL_StatusTypeDef HAL_PCDEx_SetRxFiFo(PCD_HandleTypeDef *hpcd, uint16_t size);
HAL_StatusTypeDef HAL_PCDEx_SetTxFiFo(PCD_HandleTypeDef *hpcd, uint8_t fifo, uint16_t size);
/* The core's interrupt service: called by the OTG_HS interrupt entry. */
void HAL_PCD_IRQHandler(PCD_HandleTypeDef *hpcd);

void HAL_PWREx_EnableUSBVoltageDetector(void);

#ifdef __cplusplus
}
#endif

#endif
