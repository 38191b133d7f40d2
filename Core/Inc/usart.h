/* Serial debug port (USART1, 921600 8N1) and the direct print helpers that
 * bypass the logger. */
#ifndef USART_H
#define USART_H

#include "hal_uart.h"

#ifdef __cplusplus
extern "C" {
#endif

extern UART_HandleTypeDef huart1;

void MX_USART1_UART_Init(void);

/* Formats into a 256-byte buffer (longer text is cut) and sends it on the
 * serial port with a time-out of one millisecond per character. Returns 0. */
int uart_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Character output of the C library's standard output. Returns ch. */
int __io_putchar(int ch);

#ifdef __cplusplus
}
#endif

#endif
