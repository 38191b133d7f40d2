/*
 * Replaces the kernel, pins, logger port and CAN controller with single-threaded state. A frame
 * sent through HAL_FDCAN_AddMessageToTxFifoQ goes straight to bench_motor_frame, and replies
 * queued with bench_reply wait in a ring. When osDelay advances the tick, deliver_replies invokes
 * the receive callback, which can fetch them through HAL_FDCAN_GetRxMessage. The tick, the ring
 * indices and in_isr are shared without locking, since these interrupts are ordinary nested calls.
 */
#include "bench_port.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "cmsis_os2.h"
#include "elog.h"
#include "hal_base.h"
#include "hal_fdcan.h"
#include "hal_gpio.h"
#include "fdcan.h"
#include "icount.h"
#include "semihost.h"
#include "usart.h"

uint64_t bench_isr_instructions;
uint32_t bench_isr_count;
uint32_t bench_log_lines;
int bench_log_echo = 1;

static uint32_t tick_ms;
static int in_isr;

/* ---- kernel ------------------------------------------------------------- */

uint32_t bench_tick(void) { return tick_ms; }

void bench_advance_to(uint32_t ms)
{
    /* The signed difference keeps the order right across the 32-bit wrap: from 0xFFFFFFFE, a
       target of 3 is 5 ms ahead and is taken, while 0xFFFFFFFC gives -2 and is ignored. */
    if ((int32_t)(ms - tick_ms) > 0)
        tick_ms = ms;
}

#define RX_QUEUE 32
static struct {
    uint32_t id;
    uint8_t data[8];
} rx_queue[RX_QUEUE];
/* Both indices run freely and are reduced only on access, so tail minus head is the fill level:
   head 30 and tail 33 mean three frames, in slots 30, 31 and 0. */
static uint32_t rx_head, rx_tail;

void bench_reply(uint32_t can_id, const uint8_t data[8])
{
    if (rx_tail - rx_head >= RX_QUEUE)
        return; /* FIFO overrun: the frame is lost, as on the controller */
    rx_queue[rx_tail % RX_QUEUE].id = can_id;
    memcpy(rx_queue[rx_tail % RX_QUEUE].data, data, 8);
    rx_tail++;
}

/* Pending replies arrive as receive interrupts. */
static void deliver_replies(void)
{
    /* The tail is read again on each pass, so a reply queued from within the callback is delivered
       before this returns. */
    while (rx_head != rx_tail) {
        const uint32_t head = rx_head;
        uint32_t t0 = icount_now();
        in_isr = 1;
        HAL_FDCAN_RxFifo0Callback(&hfdcan1, FDCAN_IT_RX_FIFO0_NEW_MESSAGE);
        in_isr = 0;
        uint32_t t1 = icount_now();
        /* The total needs 64 bits because it accumulates over the whole run; the cost of the
           counter reads is not subtracted here. */
        bench_isr_instructions += (uint64_t)icount_ticks(t0, t1) * ICOUNT_PER_TICK;
        bench_isr_count++;
        /* A handler that leaves the frame unread must not hang the run. */
        if (rx_head == head)
            rx_head++;
    }
}

osStatus_t osDelay(uint32_t ticks)
{
    /* Replies are delivered after each single tick, so one queued before the call arrives in its
       first millisecond; a delay of 0 delivers nothing. */
    for (uint32_t i = 0; i < ticks; i++) {
        tick_ms++;
        deliver_replies();
    }
    return osOK;
}

uint32_t osKernelGetTickCount(void) { return tick_ms; }
osKernelState_t osKernelGetState(void) { return osKernelRunning; }

static int mutex_token;
osMutexId_t osMutexNew(const osMutexAttr_t *attr)
{
    (void)attr;
    /* Each mutex gets this same handle; it must be non-null, because CMSIS-RTOS2 reports a failed
       creation as NULL. */
    return &mutex_token;
}
osStatus_t osMutexAcquire(osMutexId_t mutex_id, uint32_t timeout)
{
    (void)mutex_id;
    (void)timeout;
    return osOK;
}
osStatus_t osMutexRelease(osMutexId_t mutex_id)
{
    (void)mutex_id;
    return osOK;
}

/* ---- processor ---------------------------------------------------------- */

/* Inside a receive interrupt: the CAN line 0 exception number. */
uint32_t __get_IPSR(void) { return in_isr ? 19u + 16u : 0u; }
uint32_t __get_PRIMASK(void) { return 0; }
void __disable_irq(void) {}
void __enable_irq(void) {}
/* Takes no simulated time: the tick stays put and no replies are delivered, unlike in osDelay. */
void port_busy_wait_us(uint32_t us) { (void)us; }

/* ---- pins --------------------------------------------------------------- */

struct GPIO_TypeDef {
    uint16_t odr;
};
static struct GPIO_TypeDef port_e;
GPIO_TypeDef *const GPIOE = &port_e;

void HAL_GPIO_WritePin(GPIO_TypeDef *port, uint16_t pin, GPIO_PinState state)
{
    if (state == GPIO_PIN_SET)
        port->odr |= pin;
    else
        port->odr &= (uint16_t)~pin;
}

void HAL_GPIO_TogglePin(GPIO_TypeDef *port, uint16_t pin) { port->odr ^= pin; }

/* ---- logger port: lines go to the host console -------------------------- */

ElogErrCode elog_port_init(void)
{
    for (uint8_t lvl = ELOG_LVL_ASSERT; lvl <= ELOG_LVL_VERBOSE; lvl++)
        elog_set_fmt(lvl, ELOG_FMT_LVL | ELOG_FMT_TAG | ELOG_FMT_TIME);
    return ELOG_NO_ERR;
}

void elog_port_output(const char *log, size_t size)
{
    /* Counted before the echo check, so silenced lines still show up in the total. */
    bench_log_lines++;
    if (bench_log_echo)
        sh_write(log, size);
}

void elog_port_output_lock(void) {}
void elog_port_output_unlock(void) {}

const char *elog_port_get_time(void)
{
    /* Static because the pointer outlives the call; the next call overwrites the text. */
    static char text[16];
    snprintf(text, sizeof(text), "%lu", (unsigned long)tick_ms);
    return text;
}

const char *elog_port_get_p_info(void) { return ""; }
const char *elog_port_get_t_info(void) { return ""; }
bool elog_port_in_isr(void) { return in_isr != 0; }

void elog_port_halt(void)
{
    sh_write0("cycle budget: assertion failed\n");
    sh_exit(2);
}

/* The CAN layer's own error line. */
int uart_printf(const char *fmt, ...)
{
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    /* vsnprintf returns the untruncated length, so a 200-character message sends 127 bytes yet
       returns 200. */
    if (n > 0)
        sh_write(buf, (size_t)n < sizeof(buf) ? (size_t)n : sizeof(buf) - 1);
    return n;
}

/* A fatal error in the bring-up this program does ends the run. */
void Error_Handler(void)
{
    sh_write0("cycle budget: Error_Handler called\n");
    sh_exit(2);
}

/* ---- CAN controller ----------------------------------------------------- */

FDCAN_HandleTypeDef hfdcan1;

HAL_StatusTypeDef HAL_FDCAN_Start(FDCAN_HandleTypeDef *hfdcan)
{
    hfdcan->State = HAL_FDCAN_STATE_BUSY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_FDCAN_ConfigFilter(FDCAN_HandleTypeDef *hfdcan, const FDCAN_FilterTypeDef *filter)
{
    (void)hfdcan;
    (void)filter;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_FDCAN_ActivateNotification(FDCAN_HandleTypeDef *hfdcan, uint32_t active_its,
                                                 uint32_t buffer_indexes)
{
    (void)hfdcan;
    (void)active_its;
    (void)buffer_indexes;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_FDCAN_AddMessageToTxFifoQ(FDCAN_HandleTypeDef *hfdcan, const FDCAN_TxHeaderTypeDef *header,
                                                const uint8_t *data)
{
    (void)hfdcan;
    /* Runs synchronously, so replies may already be queued when the send returns, but the callback
       sees them only at the next osDelay. */
    bench_motor_frame(header->Identifier, data, header->DataLength);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_FDCAN_GetRxMessage(FDCAN_HandleTypeDef *hfdcan, uint32_t rx_location,
                                         FDCAN_RxHeaderTypeDef *header, uint8_t *data)
{
    (void)hfdcan;
    (void)rx_location;
    /* On an empty queue, header and data are left untouched. */
    if (rx_head == rx_tail)
        return HAL_ERROR;
    header->Identifier = rx_queue[rx_head % RX_QUEUE].id;
    header->IdType = FDCAN_STANDARD_ID;
    header->DataLength = FDCAN_DLC_BYTES_8;
    memcpy(data, rx_queue[rx_head % RX_QUEUE].data, 8);
    /* Advancing the head frees the slot and shows deliver_replies that the frame was read. */
    rx_head++;
    return HAL_OK;
}
