/*
 * FDCAN1 set-up. Kernel clock 120 MHz; 120 MHz / 3 / (1 + 29 + 10) = 1 Mbit/s
 * with the sample point at 75 %. Automatic retransmission is off: a frame
 * nobody acknowledges is dropped rather than flooding the bus.
 */
#include "fdcan.h"

#include "main.h"

FDCAN_HandleTypeDef hfdcan1;

void MX_FDCAN1_Init(void)
{
    hfdcan1.Instance = FDCAN1;
    hfdcan1.Init.FrameFormat = FDCAN_FRAME_CLASSIC;
    hfdcan1.Init.Mode = FDCAN_MODE_NORMAL;
    hfdcan1.Init.AutoRetransmission = 0;
    hfdcan1.Init.TransmitPause = 0;
    hfdcan1.Init.ProtocolException = 1;
    hfdcan1.Init.NominalPrescaler = 3;
    hfdcan1.Init.NominalSyncJumpWidth = 10;
    hfdcan1.Init.NominalTimeSeg1 = 29;
    hfdcan1.Init.NominalTimeSeg2 = 10;
    /* The data phase only matters for flexible-rate frames, never sent. */
    hfdcan1.Init.DataPrescaler = 3;
    hfdcan1.Init.DataSyncJumpWidth = 10;
    hfdcan1.Init.DataTimeSeg1 = 29;
    hfdcan1.Init.DataTimeSeg2 = 10;
    hfdcan1.Init.MessageRAMOffset = 0;
    hfdcan1.Init.StdFiltersNbr = 1;
    hfdcan1.Init.ExtFiltersNbr = 0;
    hfdcan1.Init.RxFifo0ElmtsNbr = 3;
    hfdcan1.Init.RxFifo0ElmtSize = FDCAN_DATA_BYTES_8;
    hfdcan1.Init.RxFifo1ElmtsNbr = 0;
    hfdcan1.Init.RxFifo1ElmtSize = FDCAN_DATA_BYTES_8;
    hfdcan1.Init.RxBuffersNbr = 0;
    hfdcan1.Init.RxBufferSize = FDCAN_DATA_BYTES_8;
    hfdcan1.Init.TxEventsNbr = 0;
    hfdcan1.Init.TxBuffersNbr = 0;
    hfdcan1.Init.TxFifoQueueElmtsNbr = 3;
    hfdcan1.Init.TxFifoQueueMode = FDCAN_TX_FIFO_OPERATION;
    hfdcan1.Init.TxElmtSize = FDCAN_DATA_BYTES_8;
    if (HAL_FDCAN_Init(&hfdcan1) != HAL_OK) {
        Error_Handler();
    }

    HAL_NVIC_SetPriority(FDCAN1_IT0_IRQn, 5, 0);
    HAL_NVIC_EnableIRQ(FDCAN1_IT0_IRQn);
}

void FDCAN1_IT0_IRQHandler(void)
{
    HAL_FDCAN_IRQHandler(&hfdcan1);
}
