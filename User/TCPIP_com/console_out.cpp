/* Output buffer and writer of one console connection. */
#include "console_out.h"

#include <errno.h>
#include <string.h>

#include "elog.h"
#include "lwip/sockets.h"

#define CONSOLE_WRITER_STACK_SIZE 2048U
/* A put finds the lock held only while another put copies. */
#define CONSOLE_LOCK_WAIT_MS 5U
/* The writer looks again this often while the cable is out or the client
 * takes nothing. */
#define CONSOLE_RETRY_MS 20U

console_out::console_out(volatile int *conn, osMutexId_t send_lock)
    : conn_(conn), send_lock_(send_lock), lock_(osMutexNew(NULL)), wake_(osSemaphoreNew(1U, 0U, NULL)), writer_(NULL), tail_(0), used_(0),
      generation_(0), lost_(0), stalled_(false), failures_(SOCK_UTIL_FAIL_RUN_INIT)
{
    memset(ring_, 0, sizeof(ring_));
}

void console_out::start(const char *name)
{
    writer_ = sock_util_start_thread(name, CONSOLE_WRITER_STACK_SIZE, writerEntry, this);
}

void console_out::writerEntry(void *arg)
{
    static_cast<console_out *>(arg)->writerLoop();
}

void console_out::wake()
{
    /* Already signalled when it is at its count of 1: the writer looks
     * again before it waits. */
    (void)osSemaphoreRelease(wake_);
}

int console_out::put(const uint8_t *data, int len, uint32_t wait_ms)
{
    if (*conn_ < 0)
        return -1;
    if (data == NULL || len <= 0)
        return 0;
    /* A text longer than the ring goes in ring-sized pieces. */
    int taken = 0;
    while (taken < len) {
        const uint32_t piece = ((uint32_t)(len - taken) < CONSOLE_OUT_SIZE) ? (uint32_t)(len - taken) : CONSOLE_OUT_SIZE;
        const int r = putWhole(data + taken, piece, wait_ms);
        if (r <= 0)
            return taken > 0 ? taken : r;
        taken += r;
    }
    return taken;
}

int console_out::putWhole(const uint8_t *data, uint32_t len, uint32_t wait_ms)
{
    const uint32_t start = osKernelGetTickCount();
    for (;;) {
        if (osMutexAcquire(lock_, CONSOLE_LOCK_WAIT_MS) == osOK) {
            if (*conn_ < 0) {
                osMutexRelease(lock_);
                return -1;
            }
            if (CONSOLE_OUT_SIZE - used_ >= len) {
                const uint32_t head = (tail_ + used_) % CONSOLE_OUT_SIZE;
                const uint32_t first = (len < CONSOLE_OUT_SIZE - head) ? len : CONSOLE_OUT_SIZE - head;
                memcpy(ring_ + head, data, first);
                memcpy(ring_, data + first, len - first);
                used_ += len;
                osMutexRelease(lock_);
                wake();
                return (int)len;
            }
            const bool give_up = stalled_ || osKernelGetTickCount() - start >= wait_ms;
            if (give_up) {
                lost_ += len;
                stalled_ = stalled_ || wait_ms > 0;
                osMutexRelease(lock_);
                return 0;
            }
            osMutexRelease(lock_);
        } else if (osKernelGetTickCount() - start >= wait_ms) {
            /* Only another put holds the lock this long: the board is
             * overloaded. Counted without the lock, as the loss it is. */
            __atomic_fetch_add(&lost_, len, __ATOMIC_RELAXED);
            return 0;
        }
        wake();
        osDelay(1);
    }
}

void console_out::writerLoop()
{
    for (;;) {
        (void)osSemaphoreAcquire(wake_, CONSOLE_RETRY_MS);
        while (writeSome()) {
        }
    }
}

bool console_out::writeSome()
{
    osMutexAcquire(lock_, osWaitForever);
    const uint32_t generation = generation_;
    const uint32_t tail = tail_;
    const uint32_t piece = (used_ < CONSOLE_OUT_SIZE - tail) ? used_ : CONSOLE_OUT_SIZE - tail;
    const bool report = used_ == 0 && lost_ > 0;
    if (used_ == 0)
        stalled_ = false;
    osMutexRelease(lock_);
    if (report)
        reportLoss(*conn_);
    /* While the cable is out nothing is written: the stack would queue an
     * unknown part of it and report a failure. */
    if (piece == 0 || !sock_util_route_up())
        return false;

    /* Puts only append: the piece is not touched until it is consumed. */
    osMutexAcquire(send_lock_, osWaitForever);
    const int conn = *conn_;
    const int n = (conn >= 0) ? (int)lwip_write(conn, ring_ + tail, piece) : 0;
    const bool timed_out = n < 0 && (errno == EWOULDBLOCK || errno == EAGAIN);
    int ended_conn = -1;
    uint32_t ended = 0U;
    bool first = false;
    if (n > 0) {
        ended = sock_util_fail_end(&failures_, &ended_conn);
    } else if (conn >= 0 && n < 0 && !timed_out) {
        /* How much the stack queued is unknown: the client's text would
         * be cut or doubled. Given up; the client connects again. */
        first = sock_util_fail_note(&failures_, conn, &ended_conn, &ended) != 0;
        (void)lwip_shutdown(conn, SHUT_RDWR);
    }
    osMutexRelease(send_lock_);
    sock_util_fail_report(ended_conn, ended);
    if (first)
        elog_e("TCPs", "con:%d send failed", conn);
    if (n <= 0)
        return false;

    osMutexAcquire(lock_, osWaitForever);
    if (generation == generation_) {
        tail_ = (tail_ + (uint32_t)n) % CONSOLE_OUT_SIZE;
        used_ -= (uint32_t)n;
    }
    osMutexRelease(lock_);
    return true;
}

void console_out::end(int conn)
{
    osMutexAcquire(send_lock_, osWaitForever);
    osMutexAcquire(lock_, osWaitForever);
    lost_ += used_;
    tail_ = 0;
    used_ = 0;
    generation_++;
    stalled_ = false;
    osMutexRelease(lock_);
    int ended_conn = -1;
    const uint32_t ended = sock_util_fail_end(&failures_, &ended_conn);
    osMutexRelease(send_lock_);
    sock_util_fail_report(ended_conn, ended);
    reportLoss(conn);
}

void console_out::reportLoss(int conn)
{
    osMutexAcquire(lock_, osWaitForever);
    const uint32_t lost = lost_;
    lost_ = 0;
    osMutexRelease(lock_);
    if (lost > 0)
        elog_w("TCPs", "con:%d lost %lu bytes of output: the client did not read them", conn, (unsigned long)lost);
}
