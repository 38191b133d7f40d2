/* Creation and send entry points of the board's TCP servers. */
#include "socket_wrapper.h"

#include <new>

#include "elog.h"

#define SSH_SERVER_PORT 8022

/* The one console server, built once in static storage. */
static ssh_server *ssh_srv;
alignas(ssh_server) static unsigned char ssh_srv_mem[sizeof(ssh_server)];

void SSHServerStart(SSH_RECV_FUN recv_fun)
{
    if (ssh_srv != NULL)
        return;
    ssh_srv = new (ssh_srv_mem) ssh_server(SSH_SERVER_PORT, recv_fun);
    ssh_srv->start("TCPs8022", "TCPs8022out");
    elog_i("TCPs", "TCPs8022 ssh server start!");
}

int SSHServerSend(const uint8_t *data, uint16_t len)
{
    if (ssh_srv == NULL)
        return -1;
    return ssh_srv->sendData(data, len);
}

int SSHServerSendFromLog(const uint8_t *data, uint16_t len)
{
    if (ssh_srv == NULL)
        return -1;
    return ssh_srv->sendData(data, len, true);
}
