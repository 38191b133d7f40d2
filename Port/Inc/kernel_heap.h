/*
 * The kernel heap (a fixed arena) and the kernel's task list, as the
 * firmware reports them. Thread stacks and control blocks that are not
 * static, queues, semaphores and the JSON parser's allocations come from it.
 */
#ifndef KERNEL_HEAP_H
#define KERNEL_HEAP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KERNEL_HEAP_SIZE 131048u

void *pvPortMalloc(size_t size);      /* NULL when the arena cannot serve it */
void vPortFree(void *ptr);            /* NULL is ignored */
size_t xPortGetFreeHeapSize(void);
size_t xPortGetMinimumEverFreeHeapSize(void);

/* One line per thread: name, state letter (X running, R ready, B blocked,
 * D deleted), priority, minimum free stack in words, number. Never writes
 * more than size bytes (terminator included); a list that does not fit is
 * cut at a line end. */
void vTaskListTasks(char *buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif
