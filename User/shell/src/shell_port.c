/* Input queue, producers and the shell task. */
#include "shell_port.h"

#include <string.h>

#include "shell.h"
#include "ssh_server.h"
#include "usart.h"

#define SHELL_TASK_STACK_SIZE 8192u
#define SHELL_WAIT_MS 200u
#define SHELL_TCP_PUT_WAIT_MS 1000u

ShellRecvBuf_t shell_buf[2];
osMessageQueueId_t ShellRecvQueHandle;
osThreadId_t ShellTaskHandle;

static const osMessageQueueAttr_t ShellRecvQue_attributes = {.name = "ShellRecvQue"};
static const osThreadAttr_t ShellTask_attributes = {
    .name = "ShellTask",
    .stack_size = SHELL_TASK_STACK_SIZE,
    .priority = osPriorityLow,
};

static ShellRecvBuf_t *const uart_slot = &shell_buf[0];
static ShellRecvBuf_t *const usb_slot = &shell_buf[1];

void StartShellTask(void)
{
    ShellRecvQueHandle = osMessageQueueNew(SHELL_RECV_QUE_LEN, sizeof(ShellRecvBuf_t), &ShellRecvQue_attributes);
    ShellTaskHandle = osThreadNew(ShellTask, NULL, &ShellTask_attributes);
}

static void arm_uart_rx(void)
{
    /* Busy when an error re-arm got there first: nothing to do then. */
    (void)HAL_UARTEx_ReceiveToIdle_IT(&huart1, uart_slot->buf, SHELL_RECV_BUF_SIZE);
}

void changeReturn(ShellRecvBuf_t *msg)
{
    if (msg->size > 1u && msg->size <= SHELL_RECV_BUF_SIZE && msg->buf[msg->size - 2u] == '\r' &&
        msg->buf[msg->size - 1u] == '\n') {
        msg->buf[msg->size - 2u] = '\n';
        msg->buf[msg->size - 1u] = 0;
        msg->size--;
    }
}

/* A chunk to its console's line; an empty one from a TCP client that went
 * leaves that line empty for the next client. */
static void handle_chunk(ShellRecvBuf_t *msg)
{
    const uint8_t console = (uint8_t)(msg->from - SHELL_FROM_UART);
    if (msg->size == 0u && console >= SHELL_CON_TCP) {
        shell_reset_line(console);
        return;
    }
    changeReturn(msg);
    uint16_t n = msg->size <= SHELL_RECV_BUF_SIZE ? msg->size : SHELL_RECV_BUF_SIZE;
    shell_input(console, msg->buf, n);
}

void ShellTask(void *argument)
{
    ShellRecvBuf_t msg;
    (void)argument;

    shell_init();
    arm_uart_rx();
    SSHServerStart(sshServerCallBack);

    for (;;) {
        if (osMessageQueueGet(ShellRecvQueHandle, &msg, NULL, SHELL_WAIT_MS) == osOK) {
            if (msg.from == SHELL_FROM_UART) {
                arm_uart_rx();
            }
            handle_chunk(&msg);
        }
        osThreadYield();
    }
}

void DebugUartRxCallback(UART_HandleTypeDef *huart, uint16_t size)
{
    (void)huart;
    if (ShellRecvQueHandle == NULL) {
        return;
    }
    /* Reception is re-armed when the shell takes a serial chunk. A chunk
     * that is not queued (nothing received, or the queue full while the
     * shell is busy) is dropped, and reception starts again here, or the
     * serial console would stay deaf until a reset. */
    uart_slot->from = SHELL_FROM_UART;
    uart_slot->size = size <= SHELL_RECV_BUF_SIZE ? size : SHELL_RECV_BUF_SIZE;
    if (size == 0u || osMessageQueuePut(ShellRecvQueHandle, uart_slot, 0, 0) != osOK) {
        arm_uart_rx();
    }
}

void CDC_Receive_HS_Callback(uint8_t *Buf, uint32_t Len)
{
    /* USB is up before the shell: packets that come first find no queue. */
    if (Buf == NULL || Len == 0u || ShellRecvQueHandle == NULL) {
        return;
    }
    /* Full-speed packets hold 64 bytes; anything beyond is not ours to read
     * into the slot. */
    uint16_t n = Len <= SHELL_RECV_BUF_SIZE ? (uint16_t)Len : SHELL_RECV_BUF_SIZE;
    usb_slot->from = SHELL_FROM_USB;
    usb_slot->size = n;
    memcpy(usb_slot->buf, Buf, n);
    (void)osMessageQueuePut(ShellRecvQueHandle, usb_slot, 0, 0);
}

bool sshServerCallBack(int slot, uint8_t *data, int size)
{
    ShellRecvBuf_t piece;
    if (slot < 0 || slot >= SSH_CONSOLE_CLIENTS || ShellRecvQueHandle == NULL) {
        return false;
    }
    piece.from = (uint16_t)(SHELL_FROM_TCP + slot);
    if (data == NULL || size <= 0) {
        /* Waits like any piece: a lost reset would hand the next client
         * the last one's half-typed line. */
        piece.size = 0;
        (void)osMessageQueuePut(ShellRecvQueHandle, &piece, 0, SHELL_TCP_PUT_WAIT_MS);
        return false;
    }
    /* A network read can hold up to 1500 bytes, more than the whole queue:
     * queue it in slot-sized pieces, in order. This runs in the server's own
     * thread, so it may wait for the shell to make room; a shell that stays
     * stuck makes the rest of this read be dropped (never a gap in the
     * middle of it), as a full queue drops any other chunk. */
    int off = 0;
    while (off < size) {
        uint16_t n = (size - off) > SHELL_RECV_BUF_SIZE ? SHELL_RECV_BUF_SIZE : (uint16_t)(size - off);
        piece.size = n;
        memcpy(piece.buf, data + off, n);
        if (osMessageQueuePut(ShellRecvQueHandle, &piece, 0, SHELL_TCP_PUT_WAIT_MS) != osOK) {
            break;
        }
        off += n;
    }
    return true;
}

/* Receive events of the serial port: the debug port's go to the console. */
void HAL_UARTEx_RxEventCallback(UART_HandleTypeDef *huart, uint16_t size)
{
    if (huart == &huart1) {
        DebugUartRxCallback(huart, size);
    }
}

/* A receive error (overrun, framing, noise) ends the reception; start it
 * again here, or the serial console would stay deaf until a reset. */
void HAL_UART_ErrorCallback(UART_HandleTypeDef *huart)
{
    if (huart == &huart1) {
        arm_uart_rx();
    }
}
