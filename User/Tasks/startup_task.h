/* The start-up thread: brings the services up in order, then keeps the
 * one-second housekeeping loop. */
#ifndef STARTUP_TASK_H
#define STARTUP_TASK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Thread body of "StartUp"; never returns. */
void StartUpTask(void *argument);

#ifdef __cplusplus
}
#endif

#endif
