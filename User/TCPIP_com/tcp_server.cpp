/* Framed protobuf server on the stack's sockets. */
#include "tcp_server.h"

#include <errno.h>
#include <string.h>

#include "elog.h"
#include "pb_decode.h"
#include "pb_encode.h"
#include "pb_parse.h"
#include "socket_util.h"
#include "str_utils.h"

#define PB_THREAD_STACK_SIZE 4096U

tcp_server::tcp_server(uint16_t listen_port)
    : socket_server(listen_port), header_(0), already_read_(0), prefix_have_(0), skip_(0)
{
    memset(buffer_, 0, sizeof(buffer_));
    memset(prefix_, 0, sizeof(prefix_));
}

void tcp_server::Process(const char *td_name)
{
    startThread(td_name, PB_THREAD_STACK_SIZE);
}

void tcp_server::giveUp(int conn)
{
    /* Ends the server thread's read; it then closes as for any client.
     * Later sends before that close fail here too and only add to the
     * run of failures. */
    (void)lwip_shutdown(conn, SHUT_RDWR);
}

void tcp_server::serveClient(int conn)
{
    uint8_t data[PB_RECV_BUF_SIZE];

    /* A frame cut off by the previous client's disconnect must not swallow
     * this client's first bytes (only this thread parses). */
    header_ = 0;
    already_read_ = 0;
    prefix_have_ = 0;
    skip_ = 0;

    for (;;) {
        const int n = (int)lwip_read(conn, data, sizeof(data));
        if (n < 0)
            break;
        Parse(data, (uint16_t)n);
        /* End of stream: this stack may keep answering 0. */
        if (n == 0)
            break;
    }
}

void tcp_server::Parse(const uint8_t *data, uint16_t length)
{
    if (length == 0) {
        /* End of stream (or an empty read) says nothing about the frame. */
        if (header_ == 0) {
            elog_e("TCPs", "con:%d Parse err", (int)newconn_);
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
            elog_w("TCPs", "there are too few data, header = %d, already_read =%d, want = %d", (int)header_,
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

int tcp_server::ParsePbMessage(const uint8_t *data, uint16_t length)
{
    ReqPbStruct_Def request;
    pb_istream_t stream = pb_istream_from_buffer(data, length);

    if (!pb_decode(&stream, MainArmRequestMsg_fields, &request))
        return 0;
    ReqParseHandler(&request);
    return 1;
}

uint16_t tcp_server::SendPbMessage(const pb_msgdesc_t *fields, const void *message, bool skip_unrouted)
{
    uint8_t frame[PB_SEND_BUF_SIZE];

    if (newconn_ < 0 || sock_ < 0)
        return PB_SEND_NO_CLIENT;
    memset(frame, 0, sizeof(frame));
    pb_ostream_t stream = pb_ostream_from_buffer(frame + PB_FRAME_HEAD_SIZE, PB_SEND_BUF_SIZE - PB_FRAME_HEAD_SIZE);
    if (!pb_encode(&stream, fields, message)) {
        elog_e("TCPs", "con:%d encode failed", (int)newconn_);
        return 0;
    }
    const PB_HEAD_TYPE head = reverse_bytes_uint32((PB_HEAD_TYPE)stream.bytes_written);
    memcpy(frame, &head, sizeof(head));
    const uint16_t frame_len = (uint16_t)(stream.bytes_written + PB_FRAME_HEAD_SIZE);

    osMutexAcquire(send_lock_, osWaitForever);
    const int conn = newconn_;
    if (conn >= 0 && skip_unrouted && !sock_util_route_up()) {
        /* Cable out: a state that cannot leave now is stale by the time it
         * could, and writing it would only fill the queue. */
        osMutexRelease(send_lock_);
        return frame_len;
    }
    const int written = (conn >= 0) ? (int)lwip_write(conn, frame, frame_len) : -1;
    /* Anything but the whole frame leaves the stream cut: the stack may
     * have queued part of it and still report a failure (no route). The
     * connection is given up; the host reconnects on a clean stream. */
    const bool cut = conn >= 0 && written != frame_len;
    int ended_conn = -1;
    uint32_t ended = 0U;
    bool first = false;
    if (written == frame_len)
        ended = sock_util_fail_end(&send_failures_, &ended_conn);
    else
        first = sock_util_fail_note(&send_failures_, conn, &ended_conn, &ended) != 0;
    if (cut)
        giveUp(conn);
    osMutexRelease(send_lock_);
    sock_util_fail_report(ended_conn, ended);
    if (first)
        elog_e("TCPs", "con:%d send failed", conn);
    return frame_len;
}
