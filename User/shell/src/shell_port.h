/*
 * The console's input channels: one queue fed by the serial port and USB
 * (from their interrupts) and by the TCP console's clients (from their
 * threads), drained by the shell task into each console's own command line.
 */
#ifndef SHELL_PORT_H
#define SHELL_PORT_H

#include <stdbool.h>
#include <stdint.h>

#include "cmsis_os2.h"
#include "hal_uart.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SHELL_RECV_BUF_SIZE 64
#define SHELL_RECV_QUE_LEN 10

/* SHELL_FROM_TCP + slot: the TCP console client in that slot. */
enum { SHELL_FROM_UART = 1, SHELL_FROM_USB = 2, SHELL_FROM_TCP = 3 };

typedef struct {
    uint16_t from; /* SHELL_FROM_*: the console, SHELL_CON_* + 1 */
    uint16_t size; /* valid bytes in buf */
    uint8_t buf[SHELL_RECV_BUF_SIZE];
} ShellRecvBuf_t;

/* The interrupt sources' slots: serial, USB. The serial slot's buf is the
 * serial receive buffer. (Each TCP client's thread fills its own.) */
extern ShellRecvBuf_t shell_buf[2];

extern osMessageQueueId_t ShellRecvQueHandle;
extern osThreadId_t ShellTaskHandle;

/* Creates the input queue, then the shell task. */
void StartShellTask(void);
void ShellTask(void *argument);

/* Producers. Each copies into its slot and queues it; the interrupt-side
 * ones never wait, and a full queue drops the chunk (a dropped serial chunk
 * re-arms serial reception at once). */
void DebugUartRxCallback(UART_HandleTypeDef *huart, uint16_t size);
void CDC_Receive_HS_Callback(uint8_t *Buf, uint32_t Len);
/* The TCP console client in slot: chunks of any length are queued in pieces
 * of at most 64 bytes, in order, waiting up to a second for room for each.
 * For size 0 or less (the client went) its line is emptied for the next
 * client and the answer is false (the server then closes). */
bool sshServerCallBack(int slot, uint8_t *data, int size);

/* A chunk ending in "\r\n" ends in one "\n" instead, so it runs its line
 * once. */
void changeReturn(ShellRecvBuf_t *msg);

#ifdef __cplusplus
}
#endif

#endif
