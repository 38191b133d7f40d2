/* Creation and send entry points of the two protobuf servers. */
#include "pb_socket_wrapper.h"

#include <new>

#include "elog.h"
#include "host_control.h"
#include "tcp_server.h"

tcp_server *net_interface;
tcp_server *net_interface2;

namespace {

/* Both servers are built once, in static storage (zero-filled, so it takes
 * no room in the image). */
alignas(tcp_server) unsigned char request_mem[sizeof(tcp_server)];
alignas(tcp_server) unsigned char state_mem[sizeof(tcp_server)];

/* One protobuf server: its port, its thread's name (which the start line
 * repeats), where it is published and where it is built. */
struct PbServer {
    uint16_t port;
    const char *name;
    tcp_server *&instance;
    unsigned char *mem;
};

enum { kRequestServer, kStateServer };

const PbServer servers[] = {
    {8007, "TCPs8007", net_interface, request_mem}, /* requests and their answers */
    {8006, "TCPs8006", net_interface2, state_mem},  /* the arm's state messages */
};

/* Once: a second call finds the server built. */
void startServer(const PbServer &s)
{
    if (s.instance != NULL)
        return;
    s.instance = new (s.mem) tcp_server(s.port);
    s.instance->Process(s.name);
    elog_i("TCPs", "%s server start!", s.name);
}

} // namespace

const void *ReqCurrentHost(void)
{
    return pb_conn::answering();
}

uint32_t ReqCurrentHostAddr(void)
{
    const pb_conn *c = pb_conn::answering();
    return c != NULL ? c->peer_addr_ : 0U;
}

void message_process(void)
{
    HostControlInit();
    startServer(servers[kRequestServer]);
}

void message_process2(void)
{
    startServer(servers[kStateServer]);
}

uint16_t SendProto(const pb_msgdesc_t *fields, const void *message)
{
    if (net_interface == NULL) {
        elog_e("TCPs", "send failed. NULL ptr");
        return 0;
    }
    /* An answer goes to the connection whose request this thread handles. */
    pb_conn *c = pb_conn::answering();
    if (c == NULL)
        return PB_SEND_NO_CLIENT;
    uint8_t frame[PB_SEND_BUF_SIZE];
    const uint16_t len = pb_encode_frame(fields, message, frame);
    if (len == 0)
        return 0;
    return c->SendFrame(frame, len);
}

uint16_t SendProto2(const pb_msgdesc_t *fields, const void *message)
{
    if (net_interface2 == NULL) {
        elog_e("TCPs", "send failed. NULL ptr");
        return 0;
    }
    return net_interface2->SendPbMessage(fields, message);
}
