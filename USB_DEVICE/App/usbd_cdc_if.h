/* USB CDC console: the interface operations of the CDC class and the
 * transmit entry used by the logger and the shell. */
#ifndef USBD_CDC_IF_H
#define USBD_CDC_IF_H

#include <stdint.h>

#include "usbd_cdc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define APP_RX_DATA_SIZE 2048
#define APP_TX_DATA_SIZE 2048

extern USBD_CDC_ItfTypeDef USBD_Interface_fops_HS;

/* Starts sending Len bytes (at most APP_TX_DATA_SIZE; a longer text is cut
 * there). The bytes are copied first, so the caller may reuse Buf at once.
 * Returns USBD_OK when started, USBD_BUSY while the previous transfer runs
 * or another caller is starting one, USBD_FAIL when the host has not
 * configured the device. Any thread may call it. */
uint8_t CDC_Transmit_HS(uint8_t *Buf, uint16_t Len);

/* Defined by the shell: one received packet (at most 64 bytes), called in
 * interrupt context. */
void CDC_Receive_HS_Callback(uint8_t *Buf, uint32_t Len);

#ifdef __cplusplus
}
#endif

#endif
