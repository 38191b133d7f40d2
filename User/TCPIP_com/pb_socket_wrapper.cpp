/* Creation and send entry points of the two protobuf servers. */
#include "pb_socket_wrapper.h"

#include <new>

#include "elog.h"
#include "tcp_server.h"

#define PB_REQ_PORT 8007
#define PB_STATE_PORT 8006

tcp_server *net_interface;
tcp_server *net_interface2;

/* Both servers are built once, in static storage. */
alignas(tcp_server) static unsigned char net_interface_mem[sizeof(tcp_server)];
alignas(tcp_server) static unsigned char net_interface2_mem[sizeof(tcp_server)];

void message_process(void)
{
    if (net_interface != NULL)
        return;
    net_interface = new (net_interface_mem) tcp_server(PB_REQ_PORT);
    net_interface->Process("TCPs8007");
    elog_i("TCPs", "TCPs8007 server start!");
}

void message_process2(void)
{
    if (net_interface2 != NULL)
        return;
    net_interface2 = new (net_interface2_mem) tcp_server(PB_STATE_PORT);
    net_interface2->Process("TCPs8006");
    elog_i("TCPs", "TCPs8006 server start!");
}

uint16_t SendProto(const pb_msgdesc_t *fields, const void *message)
{
    if (net_interface == NULL) {
        elog_e("TCPs", "send failed. NULL ptr");
        return 0;
    }
    return net_interface->SendPbMessage(fields, message);
}

uint16_t SendProto2(const pb_msgdesc_t *fields, const void *message)
{
    if (net_interface2 == NULL) {
        elog_e("TCPs", "send failed. NULL ptr");
        return 0;
    }
    return net_interface2->SendPbMessage(fields, message);
}
