/*
 * Framed protobuf server: up to PB_CONN_SLOTS hosts at once on its port,
 * frames of a 4-byte big-endian payload length followed by the encoding.
 * Port 8007 carries requests and their answers, port 8006 the arm's state
 * messages, which go to every host connected there; a request that arrives
 * on either port is handled and answered on its own connection. One thread
 * accepts; each connection slot has a thread of its own. When every slot is
 * taken, the client idle for longest (at least 1 s, not the host in control
 * and not one whose request is being handled) gives way to a new one.
 * Meanwhile the accept thread keeps taking connections from the stack, so
 * that the stack's queue of them never fills: they wait in a queue of
 * PB_ACCEPT_WAITING (fd and peer address) and are served in order as slots
 * free, those whose hosts have sent a request first; one whose host closed
 * it while it waited is closed without being served, one that finds this
 * queue full is closed at once.
 */
#ifndef TCP_SERVER_H
#define TCP_SERVER_H

#include <stdint.h>

#include "pb.h"
#include "pb_socket_wrapper.h"

#ifdef __cplusplus
#include "cmsis_os2.h"
#include "lwip/sockets.h"
#include "pb_conn.h"

/* Connections taken from the stack that wait for a slot: as many as the
 * listen backlog holds, so that twenty hosts connecting at once are all
 * served. */
#define PB_ACCEPT_WAITING SOCK_UTIL_BACKLOG

struct pb_waiting_conn {
    int fd;
    struct sockaddr_in remote;
};

class tcp_server final {
public:
    /* Opens, binds and listens; a failure is logged and leaves the server
     * without a usable socket (its thread then only retries accept). */
    explicit tcp_server(uint16_t listen_port);

    /* Starts the accept thread, named td_name, and the slots' threads. */
    void Process(const char *td_name);
    /* Encodes message once and offers it to every connection as a state
     * (OfferState: never waits). */
    uint16_t SendPbMessage(const pb_msgdesc_t *fields, const void *message);

    pb_conn *conn(int i) { return &conns_[i]; }
    /* The servers built so far, for finding a request's connection. */
    static int count();
    static tcp_server *at(int i);

    osThreadId_t TcpServerTaskHandle;
    int sock_;
    int size_;
    struct sockaddr_in address_;
    struct sockaddr_in remote_address_;

private:
    static void acceptEntry(void *arg);
    void acceptLoop();
    int freeSlot() const;
    /* A free slot for the client fd, or -1: then, when none is closing for
     * it already, the client idle for longest is asked to give way. */
    int slotFor(int fd);
    /* Hands waiting connection which to slot. */
    void handOver(int slot, int which);
    /* Takes every connection the stack holds, without waiting, into the
     * waiting queue. */
    void takeBacklog();
    /* Appends fd; false when the queue is full. */
    bool queueWaiting(int fd, const struct sockaddr_in *remote);
    /* Closes the waiting connections their hosts closed already; returns
     * the place of the first that has sent something, else 0. */
    int pruneWaiting();
    /* Closes fd at once: the waiting queue is full (rate-limited line). */
    void refuse(int fd);

    pb_conn conns_[PB_CONN_SLOTS];
    bool listening_;
    pb_waiting_conn waiting_[PB_ACCEPT_WAITING];
    int waiting_count_;
    /* The slot whose client gives way to the first waiting one, and that
     * client; -1 when none is closing. */
    int giving_way_;
    int giving_way_fd_;
    /* Connections closed at once since the last line about it. */
    uint32_t refused_;
    uint32_t refused_logged_at_;
    bool refused_logged_;
};

/* Encodes message as one frame into frame (PB_SEND_BUF_SIZE bytes): its
 * length, or 0 when it does not fit (logged "encode failed"). */
uint16_t pb_encode_frame(const pb_msgdesc_t *fields, const void *message, uint8_t *frame);

/* The two servers; null until created. */
extern tcp_server *net_interface;
extern tcp_server *net_interface2;
#endif

#endif
