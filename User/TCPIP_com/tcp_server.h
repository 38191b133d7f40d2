/*
 * Framed protobuf server: one client at a time on its port, frames of a
 * 4-byte big-endian payload length followed by the encoding. Port 8007
 * carries requests and their answers, port 8006 the arm's state messages;
 * a request that arrives on either port is handled, and its answer goes out
 * on the port-8007 connection.
 */
#ifndef TCP_SERVER_H
#define TCP_SERVER_H

#include <stdint.h>

#include "pb.h"
#include "pb_socket_wrapper.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t PB_HEAD_TYPE;

#define PB_FRAME_HEAD_SIZE 4
/* Largest request payload taken in; a frame announced longer is skipped
 * whole, its bytes discarded. */
#define PB_RECV_BUF_SIZE 1500
/* Outgoing frame buffer: the prefix and at most 508 bytes of encoding. */
#define PB_SEND_BUF_SIZE 512

#ifdef __cplusplus
}

#include "socket_server.h"

class tcp_server final : public socket_server {
public:
    /* Opens, binds and listens; a failure is logged and leaves the object
     * without a usable socket (its thread then only retries accept). */
    explicit tcp_server(uint16_t listen_port);

    /* Starts the server's thread: accept, read and reassemble, close;
     * forever. */
    void Process(const char *td_name);
    /* Feeds the bytes of one read into the frame reassembly; every frame
     * completed by them is decoded and handled in turn. A read may end
     * anywhere, inside a length prefix too: what it leaves is kept for the
     * next one. */
    void Parse(const uint8_t *data, uint16_t length);
    /* 1 when the payload decoded and was handled, 0 when it did not decode
     * (dropped without an answer). */
    int ParsePbMessage(const uint8_t *data, uint16_t length);
    /* Encodes message and writes it as one frame on the connection; a
     * frame the stack does not take whole closes the connection.
     * skip_unrouted: send nothing while the board has no route (the
     * cable out), for messages that a later one replaces. */
    uint16_t SendPbMessage(const pb_msgdesc_t *fields, const void *message, bool skip_unrouted = false);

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

private:
    /* Reads and reassembles one client's frames. */
    void serveClient(int conn) override;
    /* Gives up a connection whose stream a write left cut (a client that
     * stopped reading, a cable pulled mid-frame). */
    void giveUp(int conn);
};

/* The two servers; null until created. */
extern tcp_server *net_interface;
extern tcp_server *net_interface2;
#endif

#endif
