/*
 * Logger port layer: formats, the output lock, the clock text and the
 * consoles a line goes to.
 */
#include "elog.h"

#include <stdio.h>

#include "cmsis_os2.h"
#include "hal_base.h"
#include "ssh_server.h"
#include "usart.h"
#include "usbd_cdc_if.h"

#define ELOG_UART_TIMEOUT_MS 200

/* Created with the first kernel objects (Core/Src/freertos.c). */
extern osSemaphoreId_t elog_lockHandle;

static char cur_system_time[16];

ElogErrCode elog_port_init(void)
{
    elog_set_fmt(ELOG_LVL_ASSERT, ELOG_FMT_ALL & ~ELOG_FMT_P_INFO);
    elog_set_fmt(ELOG_LVL_ERROR, ELOG_FMT_LVL | ELOG_FMT_TAG | ELOG_FMT_TIME);
    elog_set_fmt(ELOG_LVL_WARN, ELOG_FMT_LVL | ELOG_FMT_TAG | ELOG_FMT_TIME);
    elog_set_fmt(ELOG_LVL_INFO, ELOG_FMT_LVL | ELOG_FMT_TAG | ELOG_FMT_TIME);
    elog_set_fmt(ELOG_LVL_DEBUG, ELOG_FMT_LVL | ELOG_FMT_TAG | ELOG_FMT_TIME);
    elog_set_fmt(ELOG_LVL_VERBOSE, ELOG_FMT_LVL | ELOG_FMT_TAG | ELOG_FMT_TIME);
    /* The logger is set up before the lock exists; then this is a no-op. */
    elog_port_output_unlock();
    return ELOG_NO_ERR;
}

void elog_port_output(const char *log, size_t size)
{
    /* A busy port or a time-out loses (part of) the line; nothing to do. */
    HAL_UART_Transmit(&huart1, (const uint8_t *)log, (uint16_t)size, ELOG_UART_TIMEOUT_MS);
    if (elog_port_in_isr())
        return;
    /* The USB channel copies the bytes, so the next line cannot overwrite a
     * transfer in flight; a busy or unconfigured port skips the line. */
    (void)CDC_Transmit_HS((uint8_t *)log, (uint16_t)size);
    SSHServerSendFromLog((const uint8_t *)log, (uint16_t)size);
}

void elog_port_output_lock(void)
{
    if (elog_lockHandle != NULL)
        osSemaphoreAcquire(elog_lockHandle, osWaitForever);
}

void elog_port_output_unlock(void)
{
    if (elog_lockHandle != NULL)
        osSemaphoreRelease(elog_lockHandle);
}

const char *elog_port_get_time(void)
{
    snprintf(cur_system_time, sizeof(cur_system_time), "%lu", (unsigned long)osKernelGetTickCount());
    return cur_system_time;
}

const char *elog_port_get_p_info(void)
{
    return "";
}

const char *elog_port_get_t_info(void)
{
    return "";
}

bool elog_port_in_isr(void)
{
    return __get_IPSR() != 0;
}

void elog_port_halt(void)
{
    /* A thread parks for good and the rest of the system runs on; an
     * interrupt handler (or code before the kernel runs) has nowhere to go
     * but a spin. */
    if (__get_IPSR() == 0 && osKernelGetState() == osKernelRunning) {
        for (;;)
            osDelay(1000);
    }
    for (;;)
        port_busy_wait_us(1000);
}
