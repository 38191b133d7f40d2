/*
 * Framed protobuf server: up to PB_CONN_SLOTS hosts at once on its port,
 * frames of a 4-byte big-endian payload length followed by the encoding.
 * Port 8007 carries requests and their answers, port 8006 the arm's state
 * messages, which go to every host connected there; a request that arrives
 * on either port is handled and answered on its own connection. One thread
 * accepts; each connection slot has a thread of its own. When every slot is
 * taken, the client idle for longest (at least 1 s, and not the host in
 * control) gives way to a new one.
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
    /* A slot for the new client fd: a free one, else the one a client
     * idle for long gives up; waits until there is one. */
    int slotFor(int fd);

    pb_conn conns_[PB_CONN_SLOTS];
    bool listening_;
};

/* Encodes message as one frame into frame (PB_SEND_BUF_SIZE bytes): its
 * length, or 0 when it does not fit (logged "encode failed"). */
uint16_t pb_encode_frame(const pb_msgdesc_t *fields, const void *message, uint8_t *frame);

/* The two servers; null until created. */
extern tcp_server *net_interface;
extern tcp_server *net_interface2;
#endif

#endif
