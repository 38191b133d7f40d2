/* USB device library: the CDC class (abstract control model), full speed. */
#ifndef USBD_CDC_H
#define USBD_CDC_H

#include "usbd_def.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CDC_IN_EP 0x81U
#define CDC_OUT_EP 0x01U
#define CDC_CMD_EP 0x82U
#define CDC_DATA_FS_MAX_PACKET_SIZE 64U
#define CDC_CMD_PACKET_SIZE 8U
#define USB_CDC_CONFIG_DESC_SIZ 67U

/* Class requests, passed to the interface's Control operation. */
#define CDC_SEND_ENCAPSULATED_COMMAND 0x00U
#define CDC_GET_ENCAPSULATED_RESPONSE 0x01U
#define CDC_SET_COMM_FEATURE 0x02U
#define CDC_GET_COMM_FEATURE 0x03U
#define CDC_CLEAR_COMM_FEATURE 0x04U
#define CDC_SET_LINE_CODING 0x20U
#define CDC_GET_LINE_CODING 0x21U
#define CDC_SET_CONTROL_LINE_STATE 0x22U
#define CDC_SEND_BREAK 0x23U

/* The application's operations, in this order. Receive gets one OUT packet
 * in the buffer last set with USBD_CDC_SetRxBuffer; the next packet comes
 * only after USBD_CDC_ReceivePacket. */
typedef struct {
    int8_t (*Init)(void);
    int8_t (*DeInit)(void);
    int8_t (*Control)(uint8_t cmd, uint8_t *pbuf, uint16_t length);
    int8_t (*Receive)(uint8_t *Buf, uint32_t *Len);
    int8_t (*TransmitCplt)(uint8_t *Buf, uint32_t *Len, uint8_t epnum);
} USBD_CDC_ItfTypeDef;

/* The class's state while configured (pClassData). TxState is non-zero
 * while an IN transfer runs. */
typedef struct {
    uint32_t data[CDC_DATA_FS_MAX_PACKET_SIZE / 4U];  /* control data stage */
    uint8_t CmdOpCode;
    uint8_t CmdLength;
    uint8_t *RxBuffer;
    uint8_t *TxBuffer;
    uint32_t RxLength;
    uint32_t TxLength;
    volatile uint32_t TxState;
    volatile uint32_t RxState;
} USBD_CDC_HandleTypeDef;

extern USBD_ClassTypeDef USBD_CDC;
#define USBD_CDC_CLASS &USBD_CDC

uint8_t USBD_CDC_RegisterInterface(USBD_HandleTypeDef *pdev, USBD_CDC_ItfTypeDef *fops);
/* Sets the buffer and length of the next IN transfer (read while it runs). */
uint8_t USBD_CDC_SetTxBuffer(USBD_HandleTypeDef *pdev, uint8_t *pbuff, uint32_t length);
/* Sets the buffer the next OUT packet is received into (64 bytes room). */
uint8_t USBD_CDC_SetRxBuffer(USBD_HandleTypeDef *pdev, uint8_t *pbuff);
/* Arms reception of the next OUT packet. */
uint8_t USBD_CDC_ReceivePacket(USBD_HandleTypeDef *pdev);
/* Starts the IN transfer set up by USBD_CDC_SetTxBuffer; USBD_BUSY while the
 * previous one runs, USBD_FAIL when not configured. */
uint8_t USBD_CDC_TransmitPacket(USBD_HandleTypeDef *pdev);

#ifdef __cplusplus
}
#endif

#endif
