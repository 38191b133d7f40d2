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
} UART_InitTypeDef;

#define HAL_UART_ERROR_NONE 0x00u
#define HAL_UART_ERROR_PE 0x01u
#define HAL_UART_ERROR_NE 0x02u
#define HAL_UART_ERROR_FE 0x04u
#define HAL_UART_ERROR_ORE 0x08u

typedef struct UART_HandleTypeDef {
    USART_TypeDef *Instance;
    UART_InitTypeDef Init;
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
void HAL_UART_IRQHandler(UART_HandleTypeDef *huart);

/* Hooks defined by the firmware, called from the interrupt service. */
void HAL_UARTEx_RxEventCallback(UART_HandleTypeDef *huart, uint16_t size);
void HAL_UART_ErrorCallback(UART_HandleTypeDef *huart);

#ifdef __cplusplus
}
#endif

#endif
