/* First kernel objects: the logger lock and the start-up thread. */
#ifndef FREERTOS_INIT_H
#define FREERTOS_INIT_H

#include "cmsis_os2.h"

#ifdef __cplusplus
extern "C" {
#endif

extern osSemaphoreId_t elog_lockHandle;
extern osThreadId_t StartUpHandle;

/* Between kernel initialisation and kernel start. */
void MX_FREERTOS_Init(void);

#ifdef __cplusplus
}
#endif

#endif
