/* USB CDC console: what the CDC class calls, and the transmit entry. */
#include "usbd_cdc_if.h"

#include <stdbool.h>
#include <string.h>

#include "hal_base.h"
#include "usb_device.h"

uint8_t UserRxBufferHS[APP_RX_DATA_SIZE];
uint8_t UserTxBufferHS[APP_TX_DATA_SIZE];

/* Held by one caller from its check of the class's busy state until its
 * transfer has started. The logger and the shell transmit from different
 * threads, and the logger's lock does not cover the shell: a caller
 * preempted between check and start must not let another copy into the
 * buffer while that one's transfer reads it. */
static volatile uint8_t tx_claimed;

static int8_t CDC_Init_HS(void);
static int8_t CDC_DeInit_HS(void);
static int8_t CDC_Control_HS(uint8_t cmd, uint8_t *pbuf, uint16_t length);
static int8_t CDC_Receive_HS(uint8_t *Buf, uint32_t *Len);
static int8_t CDC_TransmitCplt_HS(uint8_t *Buf, uint32_t *Len, uint8_t epnum);

USBD_CDC_ItfTypeDef USBD_Interface_fops_HS = {
    CDC_Init_HS, CDC_DeInit_HS, CDC_Control_HS, CDC_Receive_HS, CDC_TransmitCplt_HS,
};

/* The host configured the device. */
static int8_t CDC_Init_HS(void)
{
    USBD_CDC_SetTxBuffer(&hUsbDeviceHS, UserTxBufferHS, 0);
    USBD_CDC_SetRxBuffer(&hUsbDeviceHS, UserRxBufferHS);
    return USBD_OK;
}

static int8_t CDC_DeInit_HS(void)
{
    return USBD_OK;
}

/* Line coding, control-line state and break are accepted and ignored: the
 * console has no real line behind it, so any baud rate works. */
static int8_t CDC_Control_HS(uint8_t cmd, uint8_t *pbuf, uint16_t length)
{
    (void)cmd;
    (void)pbuf;
    (void)length;
    return USBD_OK;
}

/* Interrupt context: one OUT packet. Reception is re-armed before the shell
 * gets the bytes, so the host can send the next packet meanwhile. */
static int8_t CDC_Receive_HS(uint8_t *Buf, uint32_t *Len)
{
    USBD_CDC_SetRxBuffer(&hUsbDeviceHS, &Buf[0]);
    USBD_CDC_ReceivePacket(&hUsbDeviceHS);
    CDC_Receive_HS_Callback(Buf, *Len);
    return USBD_OK;
}

static int8_t CDC_TransmitCplt_HS(uint8_t *Buf, uint32_t *Len, uint8_t epnum)
{
    (void)Buf;
    (void)Len;
    (void)epnum;
    return USBD_OK;
}

/* Claims the transmit buffer if no transfer runs and no other caller holds
 * it; interrupts are off for the test and set only, so no thread switch can
 * come between them. */
static bool claim_tx(const USBD_CDC_HandleTypeDef *hcdc)
{
    uint32_t masked = __get_PRIMASK();
    __disable_irq();
    bool mine = tx_claimed == 0u && hcdc->TxState == 0u;
    if (mine) {
        tx_claimed = 1u;
    }
    if (masked == 0u) {
        __enable_irq();
    }
    return mine;
}

uint8_t CDC_Transmit_HS(uint8_t *Buf, uint16_t Len)
{
    USBD_CDC_HandleTypeDef *hcdc = (USBD_CDC_HandleTypeDef *)hUsbDeviceHS.pClassData;

    if (hcdc == NULL) {
        return USBD_FAIL; /* not configured by a host */
    }
    if (!claim_tx(hcdc)) {
        return USBD_BUSY;
    }
    uint8_t status = USBD_OK;
    if (Buf != NULL && Len != 0u) {
        /* The transfer reads its buffer after we return, while callers
         * reuse theirs at once: send a copy. A text longer than the copy
         * buffer is cut at APP_TX_DATA_SIZE bytes. */
        uint16_t n = Len > APP_TX_DATA_SIZE ? (uint16_t)APP_TX_DATA_SIZE : Len;
        memcpy(UserTxBufferHS, Buf, n);
        USBD_CDC_SetTxBuffer(&hUsbDeviceHS, UserTxBufferHS, n);
        status = USBD_CDC_TransmitPacket(&hUsbDeviceHS);
    }
    /* From here the class's busy state keeps others out until the transfer
     * completes. */
    tx_claimed = 0u;
    return status;
}
