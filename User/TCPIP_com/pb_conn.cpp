/* One host connection of a protobuf server. */
#include "pb_conn.h"

#include <errno.h>
#include <string.h>

#include "elog.h"
#include "host_control.h"
#include "pb_decode.h"
#include "pb_parse.h"
#include "str_utils.h"
#include "sys_thread_sem.h"
#include "tcp_server.h"

pb_conn::pb_conn()
    : newconn_(-1), header_(0), already_read_(0), prefix_have_(0), skip_(0), undecodable_(0), last_active_(0),
      peer_addr_(0), owner_(NULL), name_(), thread_(NULL), parsing_(NULL), go_(NULL), send_lock_(osMutexNew(NULL)),
      send_failures_(SOCK_UTIL_FAIL_RUN_INIT), pending_len_(0), pending_off_(0), stalled_since_(0)
{
    memset(buffer_, 0, sizeof(buffer_));
    memset(prefix_, 0, sizeof(prefix_));
    memset(pending_, 0, sizeof(pending_));
}

bool pb_conn_may_give_way(const pb_conn *c)
{
    return !HostControlHeldBy(c);
}

pb_conn *pb_conn::answering()
{
    const osThreadId_t self = osThreadGetId();
    for (int s = 0; s < tcp_server::count(); s++) {
        tcp_server *srv = tcp_server::at(s);
        for (int i = 0; i < PB_CONN_SLOTS; i++) {
            if (srv->conn(i)->parsing_ == self)
                return srv->conn(i);
        }
    }
    return NULL;
}

void pb_conn::threadEntry(void *arg)
{
    static_cast<pb_conn *>(arg)->serveLoop();
}

void pb_conn::serveLoop()
{
    /* The semaphore this thread waits on in the stack's calls, made now
     * rather than with the first client's. */
    (void)sys_thread_sem_get();
    for (;;) {
        (void)osSemaphoreAcquire(go_, osWaitForever);
        const int conn = newconn_;
        if (conn < 0)
            continue;
        serveClient(conn);
        closeClient(conn);
    }
}

void pb_conn::resetStream()
{
    /* A frame cut off by the previous client's disconnect must not swallow
     * this client's first bytes (only this thread parses). */
    header_ = 0;
    already_read_ = 0;
    prefix_have_ = 0;
    skip_ = 0;
    undecodable_ = 0;
}

void pb_conn::serveClient(int conn)
{
    uint8_t data[PB_RECV_BUF_SIZE];

    resetStream();
    for (;;) {
        const int n = (int)lwip_read(conn, data, sizeof(data));
        if (n < 0)
            break;
        last_active_ = osKernelGetTickCount();
        Parse(data, (uint16_t)n);
        /* Idle counts from the end of the last request's handling. */
        last_active_ = osKernelGetTickCount();
        /* End of stream: this stack may keep answering 0. */
        if (n == 0)
            break;
    }
    if (undecodable_ > 1U)
        elog_w("TCPs", "con:%d %lu more requests did not decode", conn, (unsigned long)(undecodable_ - 1U));
}

void pb_conn::closeClient(int conn)
{
    int ended_conn;

    osMutexAcquire(send_lock_, osWaitForever);
    const uint32_t repeats = sock_util_fail_end(&send_failures_, &ended_conn);
    pending_len_ = 0;
    pending_off_ = 0;
    stalled_since_ = 0;
    osMutexRelease(send_lock_);
    sock_util_fail_report(ended_conn, repeats);
    elog_i("TCPs", "con:%d close", conn);
    HostControlDrop(this);
    osMutexAcquire(send_lock_, osWaitForever);
    newconn_ = -1;
    lwip_close(conn);
    osMutexRelease(send_lock_);
}

void pb_conn::giveUp(int conn)
{
    /* Later sends before the close fail too and only add to the run of
     * failures. */
    (void)lwip_shutdown(conn, SHUT_RDWR);
}

void pb_conn::Parse(const uint8_t *data, uint16_t length)
{
    /* Answers of the requests handled below go to this connection. */
    parsing_ = osThreadGetId();
    parseBytes(data, length);
    parsing_ = NULL;
}

void pb_conn::parseBytes(const uint8_t *data, uint16_t length)
{
    if (length == 0) {
        /* End of stream (or an empty read) says nothing about the frame. */
        if (header_ == 0) {
            /* A host that closes between frames: the ordinary end. */
            elog_i("TCPs", "con:%d Parse err", (int)newconn_);
        } else {
            elog_w("TCPs", "there are too few data, header = %d, already_read =%d, want = %d", (int)header_,
                   (int)already_read_, (int)(header_ - already_read_));
        }
        return;
    }

    uint16_t pos = 0;
    while (pos < length) {
        if (skip_ > 0) {
            const uint32_t n = (skip_ < (uint32_t)(length - pos)) ? skip_ : (uint32_t)(length - pos);
            skip_ -= n;
            pos = (uint16_t)(pos + n);
            continue;
        }
        if (header_ == 0) {
            /* A segment may end inside a prefix: its bytes wait for the
             * next read, or the stream would be misaligned from here on. */
            uint16_t take = (uint16_t)(PB_FRAME_HEAD_SIZE - prefix_have_);
            if (take > (uint16_t)(length - pos))
                take = (uint16_t)(length - pos);
            memcpy(prefix_ + prefix_have_, data + pos, take);
            prefix_have_ = (uint8_t)(prefix_have_ + take);
            pos = (uint16_t)(pos + take);
            if (prefix_have_ < PB_FRAME_HEAD_SIZE)
                return;
            prefix_have_ = 0;
            PB_HEAD_TYPE announced;
            memcpy(&announced, prefix_, sizeof(announced));
            const PB_HEAD_TYPE n = reverse_bytes_uint32(announced);
            if (n > PB_RECV_BUF_SIZE) {
                /* Its bytes are not frames: discard them all. */
                elog_w("TCPs", "con:%d frame of %lu bytes above %d, skipped", (int)newconn_, (unsigned long)n,
                       (int)PB_RECV_BUF_SIZE);
                skip_ = n;
                continue;
            }
            header_ = n;
            already_read_ = 0;
            memset(buffer_, 0, sizeof(buffer_));
            if (header_ == 0) {
                (void)ParsePbMessage(buffer_, 0);
                continue;
            }
        }

        const uint16_t part = (uint16_t)(length - pos);
        const uint16_t want = (uint16_t)(header_ - already_read_);
        if (part < want) {
            memcpy(buffer_ + already_read_, data + pos, part);
            already_read_ = (uint16_t)(already_read_ + part);
            /* Ordinary segmentation of the stream: not a fault. */
            elog_d("TCPs", "there are too few data, header = %d, already_read =%d, want = %d", (int)header_,
                   (int)already_read_, (int)(header_ - already_read_));
            return;
        }
        memcpy(buffer_ + already_read_, data + pos, want);
        const uint16_t frame_len = (uint16_t)header_;
        header_ = 0;
        already_read_ = 0;
        pos = (uint16_t)(pos + want);
        (void)ParsePbMessage(buffer_, frame_len);
    }
}

int pb_conn::ParsePbMessage(const uint8_t *data, uint16_t length)
{
    ReqPbStruct_Def request;
    pb_istream_t stream = pb_istream_from_buffer(data, length);

    if (!pb_decode(&stream, MainArmRequestMsg_fields, &request)) {
        /* Once per connection, the rest counted: a host sending garbage
         * must not flood the log. */
        if (undecodable_++ == 0U)
            elog_w("TCPs", "con:%d request of %u bytes does not decode", (int)newconn_, (unsigned)length);
        (void)ReqRefuseUndecodable(data, length);
        return 0;
    }
    ReqParseHandler(&request);
    return 1;
}

bool pb_conn::noteWrite(int conn, int written, int want, int *ended_conn, uint32_t *ended, bool *first)
{
    *ended_conn = -1;
    *ended = 0U;
    *first = false;
    if (written == want) {
        *ended = sock_util_fail_end(&send_failures_, ended_conn);
        return false;
    }
    *first = sock_util_fail_note(&send_failures_, conn, ended_conn, ended) != 0;
    giveUp(conn);
    return true;
}

uint16_t pb_conn::SendFrame(const uint8_t *frame, uint16_t len)
{
    int ended_conn = -1;
    uint32_t ended = 0U;
    bool first = false;

    osMutexAcquire(send_lock_, osWaitForever);
    const int conn = newconn_;
    if (conn < 0) {
        osMutexRelease(send_lock_);
        return PB_SEND_NO_CLIENT;
    }
    /* A state the stack took in part goes out whole before this frame. */
    const int rest = pending_len_ - pending_off_;
    bool cut = false;
    if (rest > 0)
        cut = noteWrite(conn, (int)lwip_write(conn, pending_ + pending_off_, (size_t)rest), rest, &ended_conn, &ended,
                        &first);
    pending_len_ = 0;
    pending_off_ = 0;
    if (!cut) {
        const int written = (int)lwip_write(conn, frame, len);
        /* Anything but the whole frame leaves the stream cut: the stack
         * may have queued part of it and still report a failure (no
         * route). The connection is given up; the host reconnects on a
         * clean stream. */
        (void)noteWrite(conn, written, len, &ended_conn, &ended, &first);
    }
    osMutexRelease(send_lock_);
    sock_util_fail_report(ended_conn, ended);
    if (first)
        elog_e("TCPs", "con:%d send failed", conn);
    return len;
}

void pb_conn::OfferState(const uint8_t *frame, uint16_t len)
{
    /* The publisher never waits: an answer being written takes this
     * state's turn. */
    if (newconn_ < 0 || osMutexAcquire(send_lock_, 0U) != osOK)
        return;
    const int conn = newconn_;
    /* Cable out: a state that cannot leave now is stale by the time it
     * could, and writing it would only fill the queue. */
    if (conn < 0 || !sock_util_route_up()) {
        osMutexRelease(send_lock_);
        return;
    }
    int ended_conn = -1;
    uint32_t ended = 0U;
    bool first = false, cut = false, taken = false;
    if (pending_off_ < pending_len_) {
        const int want = pending_len_ - pending_off_;
        const int n = sock_util_send_nowait(conn, pending_ + pending_off_, (size_t)want);
        if (n < 0)
            cut = noteWrite(conn, n, want, &ended_conn, &ended, &first);
        else
            pending_off_ = (uint16_t)(pending_off_ + n);
        taken = n == want;
    }
    if (!cut && pending_off_ >= pending_len_) {
        pending_len_ = pending_off_ = 0;
        const int n = sock_util_send_nowait(conn, frame, len);
        if (n < 0) {
            cut = noteWrite(conn, n, len, &ended_conn, &ended, &first);
        } else if (n < len) {
            memcpy(pending_, frame + n, (size_t)(len - n));
            pending_len_ = (uint16_t)(len - n);
        } else {
            taken = true;
        }
    }
    const uint32_t now = osKernelGetTickCount();
    bool stalled = false;
    if (taken) {
        stalled_since_ = 0;
        last_active_ = now;
    } else if (stalled_since_ == 0) {
        stalled_since_ = now;
    } else if (!cut && now - stalled_since_ >= PB_STATE_STALL_MS) {
        stalled = true;
        giveUp(conn);
    }
    osMutexRelease(send_lock_);
    sock_util_fail_report(ended_conn, ended);
    if (first)
        elog_e("TCPs", "con:%d send failed", conn);
    if (stalled)
        elog_w("TCPs", "con:%d took no state for %u ms, dropped", conn, (unsigned)PB_STATE_STALL_MS);
}
