/* Creation and send entry points of the two protobuf servers. */
#include "pb_socket_wrapper.h"

#include <new>

#include "elog.h"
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

uint16_t sendOn(const PbServer &s, const pb_msgdesc_t *fields, const void *message, bool skip_unrouted)
{
    if (s.instance == NULL) {
        elog_e("TCPs", "send failed. NULL ptr");
        return 0;
    }
    return s.instance->SendPbMessage(fields, message, skip_unrouted);
}

} // namespace

void message_process(void)
{
    startServer(servers[kRequestServer]);
}

void message_process2(void)
{
    startServer(servers[kStateServer]);
}

uint16_t SendProto(const pb_msgdesc_t *fields, const void *message)
{
    return sendOn(servers[kRequestServer], fields, message, false);
}

uint16_t SendProto2(const pb_msgdesc_t *fields, const void *message)
{
    /* States are replaced every period: none is queued into a pulled
     * cable. */
    return sendOn(servers[kStateServer], fields, message, true);
}
