/*
 * One host connection of a protobuf server: its frame reassembly, its
 * requests (answered on this connection) and its share of the state
 * stream. Each connection is served by a thread of its own, which reads,
 * reassembles and handles the requests; the state publisher writes states
 * to it without ever waiting on it.
 */
#ifndef PB_CONN_H
#define PB_CONN_H

#include <stdint.h>

#include "cmsis_os2.h"
#include "pb.h"
#include "socket_util.h"

typedef uint32_t PB_HEAD_TYPE;

#define PB_FRAME_HEAD_SIZE 4
/* Largest request payload taken in; a frame announced longer is skipped
 * whole, its bytes discarded. */
#define PB_RECV_BUF_SIZE 1500
/* Outgoing frame buffer: the prefix and at most 508 bytes of encoding. */
#define PB_SEND_BUF_SIZE 512
class pb_conn;

/* Whether c may give way to a new client: not while it holds control. */
bool pb_conn_may_give_way(const pb_conn *c);

/* Connections a protobuf server serves at once. */
#define PB_CONN_SLOTS 4
/* A subscriber that takes no whole state for this long is dropped. */
#define PB_STATE_STALL_MS 3000U

class tcp_server;
class pb_conn;

/* Whether c may give way to a new client: not while it holds control. */
bool pb_conn_may_give_way(const pb_conn *c);

class pb_conn {
public:
    pb_conn();

    /* Feeds the bytes of one read into the frame reassembly; every frame
     * completed by them is decoded and handled in turn, its answer sent on
     * this connection. A read may end anywhere, inside a length prefix
     * too: what it leaves is kept for the next one. */
    void Parse(const uint8_t *data, uint16_t length);
    /* 1 when the payload decoded and was handled, 0 when it did not decode
     * (refused when its type can be read, otherwise dropped). */
    int ParsePbMessage(const uint8_t *data, uint16_t length);
    /* Writes one frame, blocking; a frame the stack does not take whole
     * closes the connection. Returns len. */
    uint16_t SendFrame(const uint8_t *frame, uint16_t len);
    /* Offers one state frame without waiting: taken whole (the part the
     * stack does not take at once goes out before the next state), or
     * dropped while the previous one is still going out. A subscriber that
     * takes no whole state for PB_STATE_STALL_MS is given up. */
    void OfferState(const uint8_t *frame, uint16_t len);
    /* The connection this thread is handling a request of, or NULL. */
    static pb_conn *answering();

    /* The client; -1 when the slot is free. Read whole by other threads. */
    volatile int newconn_;
    uint8_t buffer_[PB_RECV_BUF_SIZE];
    /* Announced payload length of the frame being received; 0: the next
     * byte starts a length prefix. */
    PB_HEAD_TYPE header_;
    uint16_t already_read_;
    /* Bytes of a length prefix that a read ended inside of. */
    uint8_t prefix_[PB_FRAME_HEAD_SIZE];
    uint8_t prefix_have_;
    /* Bytes still to discard of a frame announced above PB_RECV_BUF_SIZE. */
    uint32_t skip_;
    /* Requests of this connection that did not decode. */
    uint32_t undecodable_;
    /* Tick of the client's last sign of life: a read, the end of a
     * request's handling, a whole state taken; the longest idle gives way
     * when every slot is taken (never while a request is handled). */
    volatile uint32_t last_active_;
    /* The client's IPv4 address, a.b.c.d as (a << 24) | ... | d: who may
     * take control is judged by it. */
    volatile uint32_t peer_addr_;

private:
    friend class tcp_server;

    /* The slot thread's body: waits for a client, serves it, closes it. */
    static void threadEntry(void *arg);
    void serveLoop();
    void serveClient(int conn);
    void closeClient(int conn);
    /* Ends the slot thread's read; it then closes as for any client. */
    void giveUp(int conn);
    /* Under send_lock_: notes a write's outcome; true when it cut the
     * stream (the connection is then given up). */
    bool noteWrite(int conn, int written, int want, int *ended_conn, uint32_t *ended, bool *first);
    void resetStream();
    void parseBytes(const uint8_t *data, uint16_t length);

    tcp_server *owner_;
    char name_[16];
    osThreadId_t thread_;
    /* The thread inside Parse: its requests' answers come here. */
    volatile osThreadId_t parsing_;
    /* Given by the accept thread when it hands the slot a client. */
    osSemaphoreId_t go_;
    /* Covers every write to the client and its close. */
    osMutexId_t send_lock_;
    sock_util_fail_run_t send_failures_;
    /* What the stack did not take at once of the last state frame. */
    uint8_t pending_[PB_SEND_BUF_SIZE];
    uint16_t pending_len_;
    uint16_t pending_off_;
    /* Tick since which no whole state was taken; 0 while states flow. */
    uint32_t stalled_since_;
};

#endif
