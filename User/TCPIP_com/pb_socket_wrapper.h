/*
 * Creation and send entry points of the two protobuf servers: port 8007
 * (requests and their answers) and port 8006 (the arm's state messages).
 * Plain C, free of the socket and protobuf headers, so start-up and task
 * code can include it.
 */
#ifndef PB_SOCKET_WRAPPER_H
#define PB_SOCKET_WRAPPER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The protobuf library's message descriptor. */
struct pb_msgdesc_s;

/* What a send returns when no client is connected. */
#define PB_SEND_NO_CLIENT 0xFFFFU

/* Create the port-8007 server and the port-8006 server and start their
 * threads "TCPs8007" and "TCPs8006". Once each, at start-up, after the
 * network is up. */
void message_process(void);
void message_process2(void);

/* Encode message and send it as one frame: SendProto, an answer, on the
 * connection whose request the calling thread handles (either port);
 * SendProto2, a state, to every connection of port 8006. Returns the frame
 * length (also when the write failed, which is logged), 65535 with no
 * client, 0 when the encoding does not fit (logged "encode failed") or
 * before the server exists (logged "send failed. NULL ptr"). */
uint16_t SendProto(const struct pb_msgdesc_s *fields, const void *message);
uint16_t SendProto2(const struct pb_msgdesc_s *fields, const void *message);

/* The host connection whose request the calling thread handles (an opaque
 * identity, for the rule of one host in control); NULL outside a request. */
const void *ReqCurrentHost(void);
/* Its IPv4 address, a.b.c.d as (a << 24) | ... | d; 0 for none. */
uint32_t ReqCurrentHostAddr(void);

#ifdef __cplusplus
}
#endif

#endif
