/*
 * Bus access: start of the CAN controller, its acceptance filter, the
 * receive hooks and the transmit function. Receive handlers run in the
 * controller's interrupt, one message per call.
 */
#ifndef CAN_INTERFACE_H
#define CAN_INTERFACE_H

#include <stdint.h>

#include "hal_fdcan.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called with the receive header and the 8 data bytes of one message. */
typedef void (*CAN_RxFifoXHandler)(FDCAN_RxHeaderTypeDef *rx_header, uint8_t *data);

/* Starts the controller; a refusal goes to Error_Handler. */
void CanStart(FDCAN_HandleTypeDef *hfdcan);

/* Programs standard filter element buffer_index as identifier filter and
 * mask; fifo is the element's configuration (0 disabled, 1 receive FIFO 0).
 * fifo above 1 or a refused filter goes to Error_Handler. */
void CanSetFilterMask(FDCAN_HandleTypeDef *hfdcan, uint16_t filter, uint16_t mask, uint32_t fifo,
                      uint32_t buffer_index);

/* Installs the FIFO 0 receive handler and arms its new-message
 * notification. Returns the driver's status (0 = success). */
int8_t CanRegisterFifo0CallBack(FDCAN_HandleTypeDef *hfdcan, CAN_RxFifoXHandler callback);

/* Queues one classic data frame with a standard identifier and size bytes
 * (0..8) on hfdcan1. Returns 0 when queued, -1 when refused (the frame is
 * lost; nothing waits or retries). */
int8_t CanSend(uint32_t can_id, const uint8_t *data, uint8_t size);

/* Counters since start: frames the controller refused to queue, and its
 * error events. Any thread. */
uint32_t CanTxRefusedCount(void);
uint32_t CanErrorCount(void);

#ifdef __cplusplus
}
#endif

#endif
