/*
 * Output buffer of one console connection: what the shell and the logger
 * print is put in whole (or not at all) and a writer thread of its own
 * writes it to the client as fast as the client takes it, so a reading
 * client gets every byte however small the pieces (an echo is one byte) and
 * however bursty. The logger's lines never wait for room; the shell's own
 * output may wait a bounded time. Only a client that stops reading loses
 * output, and the loss is logged once, with its count, when output flows
 * again or the connection closes.
 */
#ifndef CONSOLE_OUT_H
#define CONSOLE_OUT_H

#include <stdint.h>

#include "cmsis_os2.h"
#include "socket_util.h"

/* Bytes held for a client: a burst of log lines and a command's replies. */
#define CONSOLE_OUT_SIZE 4096U
/* Longest the shell's output waits for room before it is dropped. */
#define CONSOLE_OUT_WAIT_MS 1000U

class console_out {
public:
    /* conn: the server's client connection (-1 when none), read and
     * written under send_lock, which also covers every write to it. */
    console_out(volatile int *conn, osMutexId_t send_lock);

    /* Starts the writer thread under the given name. */
    void start(const char *name);
    /* Puts len bytes in whole: len when taken, 0 when dropped (no room
     * within wait_ms), -1 with no client. */
    int put(const uint8_t *data, int len, uint32_t wait_ms);
    /* The connection ends (server thread, before it closes): what is still
     * held is dropped and counted, the loss reported. */
    void end(int conn);

private:
    static void writerEntry(void *arg);
    void writerLoop();
    /* Writes one contiguous piece of what is held; false when there is
     * nothing to write now (empty, no client, cable out, client full). */
    bool writeSome();
    int putWhole(const uint8_t *data, uint32_t len, uint32_t wait_ms);
    void wake();
    /* Logs a loss once: "con:%d lost %lu bytes of output ..." */
    void reportLoss(int conn);

    volatile int *conn_;
    osMutexId_t send_lock_;
    /* Guards the ring and the counters; held only to copy. */
    osMutexId_t lock_;
    /* Given by a put, taken by the writer. */
    osSemaphoreId_t wake_;
    osThreadId_t writer_;
    uint8_t ring_[CONSOLE_OUT_SIZE];
    uint32_t tail_;
    uint32_t used_;
    /* Changes when the ring is emptied at a close, so a write under way
     * does not take bytes out of the next client's output. */
    uint32_t generation_;
    /* Bytes dropped since the last report. */
    uint32_t lost_;
    /* Set when a wait for room ran out: later output does not wait until
     * the client takes what is held, or every echo would. */
    bool stalled_;
    sock_util_fail_run_t failures_;
};

#endif
