/*
 * The serial debug port (USART1): blocking transmit, receive-to-idle with
 * interrupts, and the hooks the driver calls from its interrupt service.
 */
#ifndef HAL_UART_H
#define HAL_UART_H

#include <stdint.h>
#include "hal_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct USART_TypeDef USART_TypeDef;
extern USART_TypeDef *const USART1;

typedef struct {
    uint32_t BaudRate;
    uint32_t WordLength;
    uint32_t StopBits;
    uint32_t Parity;
    uint32_t Mode;
    uint32_t HwFlowCtl;
    uint32_t OverSampling;
    uint32_t OneBitSampling;
    uint32_t ClockPrescaler;
} UART_InitTypeDef;

typedef struct {
    uint32_t AdvFeatureInit;
} UART_AdvFeatureInitTypeDef;

/* Settings (the values only need to be distinct; the host model uses the
 * baud rate, word length, stop bits and parity for the character time). */
#define UART_WORDLENGTH_8B 0x0000u
#define UART_WORDLENGTH_9B 0x1000u
#define UART_WORDLENGTH_7B 0x2000u
#define UART_STOPBITS_1 0x0000u
#define UART_STOPBITS_2 0x2000u
#define UART_PARITY_NONE 0x0000u
#define UART_PARITY_EVEN 0x0400u
#define UART_PARITY_ODD 0x0600u
#define UART_MODE_RX 0x04u
#define UART_MODE_TX 0x08u
#define UART_MODE_TX_RX 0x0Cu
#define UART_HWCONTROL_NONE 0x0000u
#define UART_OVERSAMPLING_16 0x0000u
#define UART_OVERSAMPLING_8 0x8000u
#define UART_ONE_BIT_SAMPLE_DISABLE 0x0000u
#define UART_ONE_BIT_SAMPLE_ENABLE 0x0800u
#define UART_PRESCALER_DIV1 0x0000u
#define UART_ADVFEATURE_NO_INIT 0x0000u
#define UART_TXFIFO_THRESHOLD_1_8 0x0000u
#define UART_RXFIFO_THRESHOLD_1_8 0x0000u

#define HAL_UART_ERROR_NONE 0x00u
#define HAL_UART_ERROR_PE 0x01u
#define HAL_UART_ERROR_NE 0x02u
#define HAL_UART_ERROR_FE 0x04u
#define HAL_UART_ERROR_ORE 0x08u

typedef struct UART_HandleTypeDef {
    USART_TypeDef *Instance;
    UART_InitTypeDef Init;
    UART_AdvFeatureInitTypeDef AdvancedInit;
    volatile uint32_t ErrorCode;
} UART_HandleTypeDef;

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart);
/* Sends size bytes, blocking the caller for their transmission time. A port
 * already busy with another transmission refuses at once (HAL_BUSY). */
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef *huart, const uint8_t *data, uint16_t size, uint32_t timeout);
/* Arms reception of up to size bytes into buf; ends, with
 * HAL_UARTEx_RxEventCallback, when the line goes idle or buf is full. */
HAL_StatusTypeDef HAL_UARTEx_ReceiveToIdle_IT(UART_HandleTypeDef *huart, uint8_t *buf, uint16_t size);
HAL_StatusTypeDef HAL_UART_AbortReceive(UART_HandleTypeDef *huart);
/* FIFO set-up: the host model has no FIFO; these only check the handle. */
HAL_StatusTypeDef HAL_UARTEx_SetTxFifoThreshold(UART_HandleTypeDef *huart, uint32_t threshold);
HAL_StatusTypeDef HAL_UARTEx_SetRxFifoThreshold(UART_HandleTypeDef *huart, uint32_t threshold);
HAL_StatusTypeDef HAL_UARTEx_DisableFifoMode(UART_HandleTypeDef *huart);
void HAL_UART_IRQHandler(UART_HandleTypeDef *huart);

/* Hooks defined by the firmware, called from the interrupt service. */
void HAL_UARTEx_RxEventCallback(UART_HandleTypeDef *huart, uint16_t size);
void HAL_UART_ErrorCallback(UART_HandleTypeDef *huart);
/* Pin and clock set-up of the port, called by HAL_UART_Init. */
void HAL_UART_MspInit(UART_HandleTypeDef *huart);

#ifdef __cplusplus
}
#endif

#endif
