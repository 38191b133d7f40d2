/*
 * The CAN controller (FDCAN1) in classic-CAN use: configuration, start, the
 * standard-identifier filter, the transmit FIFO, receive FIFO 0/1 and the
 * hooks its interrupt service calls. Data length codes are byte counts 0..8.
 */
#ifndef HAL_FDCAN_H
#define HAL_FDCAN_H

#include <stdint.h>
#include "hal_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FDCAN_GlobalTypeDef FDCAN_GlobalTypeDef;
extern FDCAN_GlobalTypeDef *const FDCAN1;

#define FDCAN_FRAME_CLASSIC 0u
#define FDCAN_MODE_NORMAL 0u
#define FDCAN_DATA_BYTES_8 8u
#define FDCAN_TX_FIFO_OPERATION 0u
#define FDCAN_TX_QUEUE_OPERATION 1u

#define FDCAN_STANDARD_ID 0u
#define FDCAN_EXTENDED_ID 1u
#define FDCAN_DATA_FRAME 0u
#define FDCAN_REMOTE_FRAME 1u
#define FDCAN_ESI_ACTIVE 0u
#define FDCAN_ESI_PASSIVE 1u
#define FDCAN_BRS_OFF 0u
#define FDCAN_CLASSIC_CAN 0u
#define FDCAN_NO_TX_EVENTS 0u

#define FDCAN_DLC_BYTES_0 0u
#define FDCAN_DLC_BYTES_1 1u
#define FDCAN_DLC_BYTES_2 2u
#define FDCAN_DLC_BYTES_3 3u
#define FDCAN_DLC_BYTES_4 4u
#define FDCAN_DLC_BYTES_5 5u
#define FDCAN_DLC_BYTES_6 6u
#define FDCAN_DLC_BYTES_7 7u
#define FDCAN_DLC_BYTES_8 8u

#define FDCAN_FILTER_MASK 2u
/* Filter element configuration: 0 disables the element, 1 stores matching
 * frames in receive FIFO 0, 2 in receive FIFO 1. */
#define FDCAN_FILTER_DISABLE 0u
#define FDCAN_FILTER_TO_RXFIFO0 1u
#define FDCAN_FILTER_TO_RXFIFO1 2u

#define FDCAN_RX_FIFO0 0x40u
#define FDCAN_RX_FIFO1 0x41u

/* Interrupt sources, as passed to HAL_FDCAN_ActivateNotification and to the
 * receive hooks. */
#define FDCAN_IT_RX_FIFO0_NEW_MESSAGE 0x01u
#define FDCAN_IT_RX_FIFO0_FULL 0x02u
#define FDCAN_IT_RX_FIFO0_MESSAGE_LOST 0x04u
#define FDCAN_IT_RX_FIFO1_NEW_MESSAGE 0x10u

/* Accumulated error code bits (FDCAN_HandleTypeDef.ErrorCode); the driver
 * ORs them in and never clears them while the controller runs. */
#define HAL_FDCAN_ERROR_NONE 0x000u
#define HAL_FDCAN_ERROR_TIMEOUT 0x001u
#define HAL_FDCAN_ERROR_NOT_INITIALIZED 0x002u
#define HAL_FDCAN_ERROR_NOT_READY 0x004u
#define HAL_FDCAN_ERROR_NOT_STARTED 0x008u
#define HAL_FDCAN_ERROR_NOT_SUPPORTED 0x010u
#define HAL_FDCAN_ERROR_PARAM 0x020u
#define HAL_FDCAN_ERROR_PENDING 0x040u
#define HAL_FDCAN_ERROR_RAM_ACCESS 0x080u
#define HAL_FDCAN_ERROR_FIFO_EMPTY 0x100u
#define HAL_FDCAN_ERROR_FIFO_FULL 0x200u
#define HAL_FDCAN_ERROR_PROTOCOL_ARBT 0x400u /* frame not acknowledged / lost */

typedef enum {
    HAL_FDCAN_STATE_RESET = 0,
    HAL_FDCAN_STATE_READY = 1,
    HAL_FDCAN_STATE_BUSY = 2,
    HAL_FDCAN_STATE_ERROR = 3
} HAL_FDCAN_StateTypeDef;

typedef struct {
    uint32_t FrameFormat;
    uint32_t Mode;
    uint32_t AutoRetransmission; /* 0: a failed frame is not retried */
    uint32_t TransmitPause;
    uint32_t ProtocolException;
    uint32_t NominalPrescaler;
    uint32_t NominalSyncJumpWidth;
    uint32_t NominalTimeSeg1;
    uint32_t NominalTimeSeg2;
    uint32_t DataPrescaler;
    uint32_t DataSyncJumpWidth;
    uint32_t DataTimeSeg1;
    uint32_t DataTimeSeg2;
    uint32_t MessageRAMOffset;
    uint32_t StdFiltersNbr;
    uint32_t ExtFiltersNbr;
    uint32_t RxFifo0ElmtsNbr;
    uint32_t RxFifo0ElmtSize;
    uint32_t RxFifo1ElmtsNbr;
    uint32_t RxFifo1ElmtSize;
    uint32_t RxBuffersNbr;
    uint32_t RxBufferSize;
    uint32_t TxEventsNbr;
    uint32_t TxBuffersNbr;
    uint32_t TxFifoQueueElmtsNbr;
    uint32_t TxFifoQueueMode;
    uint32_t TxElmtSize;
} FDCAN_InitTypeDef;

typedef struct {
    FDCAN_GlobalTypeDef *Instance;
    FDCAN_InitTypeDef Init;
    volatile HAL_FDCAN_StateTypeDef State;
    volatile uint32_t ErrorCode;
} FDCAN_HandleTypeDef;

typedef struct {
    uint32_t IdType;
    uint32_t FilterIndex;
    uint32_t FilterType;
    uint32_t FilterConfig;
    uint32_t FilterID1;
    uint32_t FilterID2;
} FDCAN_FilterTypeDef;

typedef struct {
    uint32_t Identifier;
    uint32_t IdType;
    uint32_t TxFrameType;
    uint32_t DataLength;
    uint32_t ErrorStateIndicator;
    uint32_t BitRateSwitch;
    uint32_t FDFormat;
    uint32_t TxEventFifoControl;
    uint32_t MessageMarker;
} FDCAN_TxHeaderTypeDef;

typedef struct {
    uint32_t Identifier;
    uint32_t IdType;
    uint32_t RxFrameType;
    uint32_t DataLength;
    uint32_t ErrorStateIndicator;
    uint32_t BitRateSwitch;
    uint32_t FDFormat;
    uint32_t RxTimestamp;
    uint32_t FilterIndex;
    uint32_t IsFilterMatchingFrame;
} FDCAN_RxHeaderTypeDef;

HAL_StatusTypeDef HAL_FDCAN_Init(FDCAN_HandleTypeDef *hfdcan);
HAL_StatusTypeDef HAL_FDCAN_Start(FDCAN_HandleTypeDef *hfdcan);
HAL_StatusTypeDef HAL_FDCAN_ConfigFilter(FDCAN_HandleTypeDef *hfdcan, const FDCAN_FilterTypeDef *filter);
HAL_StatusTypeDef HAL_FDCAN_ActivateNotification(FDCAN_HandleTypeDef *hfdcan, uint32_t active_its, uint32_t buffer_indexes);
/* Queues one frame; refused (HAL_ERROR, ErrorCode |= FIFO_FULL or
 * NOT_STARTED) without waiting when it cannot. */
HAL_StatusTypeDef HAL_FDCAN_AddMessageToTxFifoQ(FDCAN_HandleTypeDef *hfdcan, const FDCAN_TxHeaderTypeDef *header, const uint8_t *data);
HAL_StatusTypeDef HAL_FDCAN_GetRxMessage(FDCAN_HandleTypeDef *hfdcan, uint32_t rx_location, FDCAN_RxHeaderTypeDef *header, uint8_t *data);
uint32_t HAL_FDCAN_GetTxFifoFreeLevel(FDCAN_HandleTypeDef *hfdcan);
uint32_t HAL_FDCAN_GetRxFifoFillLevel(FDCAN_HandleTypeDef *hfdcan, uint32_t rx_fifo);
void HAL_FDCAN_IRQHandler(FDCAN_HandleTypeDef *hfdcan);

/* Hooks defined by the firmware, called from HAL_FDCAN_IRQHandler. */
void HAL_FDCAN_RxFifo0Callback(FDCAN_HandleTypeDef *hfdcan, uint32_t rx_fifo0_its);
void HAL_FDCAN_RxFifo1Callback(FDCAN_HandleTypeDef *hfdcan, uint32_t rx_fifo1_its);
void HAL_FDCAN_ErrorCallback(FDCAN_HandleTypeDef *hfdcan);

#ifdef __cplusplus
}
#endif

#endif
