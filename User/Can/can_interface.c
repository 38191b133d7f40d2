/*
 * Bus access layer over the controller driver of hfdcan1. The hooks at the
 * end run in the controller's interrupt.
 */
#include "can_interface.h"

#include <string.h>

#include "cmsis_os2.h"
#include "elog.h"
#include "fdcan.h"
#include "main.h"
#include "usart.h"

static CAN_RxFifoXHandler fifo0_handler;
static CAN_RxFifoXHandler fifo1_handler;
static uint32_t fdcan_buffer_index;
static volatile uint32_t tx_refused;
static volatile uint32_t controller_errors;
/* Error interrupts of the run in progress (0: none) and the tick of the
 * last one; both touched only in the controller's interrupt. */
static uint32_t error_run;
static uint32_t error_run_last;
/* A run ends when a frame arrives this long after its last error. */
#define CAN_ERROR_QUIET_MS 100U

uint32_t CanTxRefusedCount(void)
{
    return tx_refused;
}

uint32_t CanErrorCount(void)
{
    return controller_errors;
}

void CanStart(FDCAN_HandleTypeDef *hfdcan)
{
    if (HAL_FDCAN_Start(hfdcan) != HAL_OK) {
        Error_Handler();
    }
    elog_d("Can", "CAN_Start");
}

void CanSetFilterMask(FDCAN_HandleTypeDef *hfdcan, uint16_t filter, uint16_t mask, uint32_t fifo,
                      uint32_t buffer_index)
{
    if (fifo > 1) {
        elog_d("Can", "FIFO should <= 1");
        Error_Handler();
        return;
    }

    FDCAN_FilterTypeDef cfg;
    cfg.IdType = FDCAN_STANDARD_ID;
    cfg.FilterIndex = buffer_index;
    cfg.FilterType = FDCAN_FILTER_MASK;
    cfg.FilterConfig = fifo;
    /* Standard identifiers have 11 bits; the start-up's 0xFFFF means "all
     * ones" and the element is disabled by its configuration anyway. */
    cfg.FilterID1 = filter & 0x7FFu;
    cfg.FilterID2 = mask & 0x7FFu;
    if (HAL_FDCAN_ConfigFilter(hfdcan, &cfg) != HAL_OK) {
        elog_d("Can", "ConfigFilter fail");
        Error_Handler();
        return;
    }
    fdcan_buffer_index = buffer_index;
    elog_d("Can", "ConfigFilter");
}

int8_t CanRegisterFifo0CallBack(FDCAN_HandleTypeDef *hfdcan, CAN_RxFifoXHandler callback)
{
    fifo0_handler = callback;
    return (int8_t)HAL_FDCAN_ActivateNotification(hfdcan, FDCAN_IT_RX_FIFO0_NEW_MESSAGE, fdcan_buffer_index);
}

int8_t CanSend(uint32_t can_id, const uint8_t *data, uint8_t size)
{
    if (size > 8) {
        /* The controller's data length code would not be a byte count. */
        return -1;
    }

    FDCAN_TxHeaderTypeDef header;
    header.Identifier = can_id;
    header.IdType = FDCAN_STANDARD_ID;
    header.TxFrameType = FDCAN_DATA_FRAME;
    header.DataLength = size;
    header.ErrorStateIndicator = FDCAN_ESI_ACTIVE;
    header.BitRateSwitch = FDCAN_BRS_OFF;
    header.FDFormat = FDCAN_CLASSIC_CAN;
    header.TxEventFifoControl = FDCAN_NO_TX_EVENTS;
    header.MessageMarker = 0;

    if (HAL_FDCAN_AddMessageToTxFifoQ(&hfdcan1, &header, data) != HAL_OK) {
        tx_refused++;
        elog_e("CAN", "send failed! %lx", (unsigned long)hfdcan1.ErrorCode);
        HAL_FDCAN_ErrorCallback(&hfdcan1);
        return -1;
    }
    return 0;
}

/* One message per interrupt; the notification is armed again before the
 * handler runs so a frame arriving meanwhile raises the next one. */
/* A frame came in: a run of errors that has been quiet for a while has
 * cleared, and says so once with its count. */
static void ErrorRunCheck(void)
{
    if (error_run != 0U && osKernelGetTickCount() - error_run_last >= CAN_ERROR_QUIET_MS) {
        uart_printf("Can err cleared after %lu errors\r\n", (unsigned long)error_run);
        error_run = 0U;
    }
}

static void ReadOne(FDCAN_HandleTypeDef *hfdcan, uint32_t fifo, uint32_t notification, CAN_RxFifoXHandler handler)
{
    FDCAN_RxHeaderTypeDef header;
    uint8_t data[8];

    /* A short frame leaves the bytes past its length zero, not whatever the
     * stack held. */
    memset(&header, 0, sizeof(header));
    memset(data, 0, sizeof(data));
    (void)HAL_FDCAN_GetRxMessage(hfdcan, fifo, &header, data);
    (void)HAL_FDCAN_ActivateNotification(hfdcan, notification, fdcan_buffer_index);
    ErrorRunCheck();
    if (handler != NULL) {
        handler(&header, data);
    }
}

void HAL_FDCAN_RxFifo0Callback(FDCAN_HandleTypeDef *hfdcan, uint32_t rx_fifo0_its)
{
    if (hfdcan != &hfdcan1 || (rx_fifo0_its & FDCAN_IT_RX_FIFO0_NEW_MESSAGE) == 0) {
        return;
    }
    ReadOne(hfdcan, FDCAN_RX_FIFO0, FDCAN_IT_RX_FIFO0_NEW_MESSAGE, fifo0_handler);
}

void HAL_FDCAN_RxFifo1Callback(FDCAN_HandleTypeDef *hfdcan, uint32_t rx_fifo1_its)
{
    if (hfdcan != &hfdcan1 || (rx_fifo1_its & FDCAN_IT_RX_FIFO1_NEW_MESSAGE) == 0) {
        return;
    }
    ReadOne(hfdcan, FDCAN_RX_FIFO1, FDCAN_IT_RX_FIFO1_NEW_MESSAGE, fifo1_handler);
}

void HAL_FDCAN_ErrorCallback(FDCAN_HandleTypeDef *hfdcan)
{
    const uint32_t code = hfdcan->ErrorCode;
    /* The driver keeps its error code until it is cleared, and reports it
     * at every interrupt: uncleared, one error would count and print for
     * ever after the bus has recovered. */
    hfdcan->ErrorCode = HAL_FDCAN_ERROR_NONE;
    controller_errors++;
    error_run_last = osKernelGetTickCount();
    /* The first error of a run is printed, the rest counted. Straight to
     * the serial port: this runs in interrupts and must not depend on the
     * logger's state. */
    if (error_run++ == 0U)
        uart_printf("Can err: %x", (unsigned int)code);
}
