/* First kernel objects: the logger's lock and the start-up thread. */
#include "freertos_init.h"

#include "kernel_static.h"
#include "startup_task.h"
#include "usart.h"

#define STARTUP_STACK_BYTES 4096

osSemaphoreId_t elog_lockHandle;
osThreadId_t StartUpHandle;

/* The kernel uses this memory for the thread's whole life, so it is static; 4096 / 4 = 1024 words,
   while .stack_size takes the 4096 bytes. */
static uint32_t StartUpBuffer[STARTUP_STACK_BYTES / sizeof(uint32_t)];
static osStaticThreadDef_t StartUpControlBlock;

static const osSemaphoreAttr_t elog_lock_attributes = {
    .name = "elog_lock",
};

static const osThreadAttr_t StartUp_attributes = {
    .name = "StartUp",
    .cb_mem = &StartUpControlBlock,
    .cb_size = sizeof(StartUpControlBlock),
    .stack_mem = StartUpBuffer,
    .stack_size = sizeof(StartUpBuffer),
    .priority = osPriorityNormal,
};

void MX_FREERTOS_Init(void)
{
    /* Works before the kernel runs because it polls the port, which main has already set up. */
    uart_printf("MX_FREERTOS_Init\r\n");

    /* One token: the logger's lock. */
    elog_lockHandle = osSemaphoreNew(1, 1, &elog_lock_attributes);

    /* Created after the lock, so StartUpTask finds it; the thread first runs once main calls
       osKernelStart. */
    StartUpHandle = osThreadNew(StartUpTask, NULL, &StartUp_attributes);
}
