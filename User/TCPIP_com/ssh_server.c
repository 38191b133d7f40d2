/*
 * Console TCP server. Until the server exists there are no console clients,
 * so output for them goes nowhere; the server will send it to every
 * connected client.
 */
#include "ssh_server.h"

void SSHServerSend(const uint8_t *data, uint16_t len)
{
    (void)data;
    (void)len;
}

/* Until the network brings the server, only the callback is kept; the server
 * will hand it every chunk a client sends. */
static SSH_RECV_FUN ssh_recv_fun;

void SSHServerStart(SSH_RECV_FUN recv_fun)
{
    ssh_recv_fun = recv_fun;
    (void)ssh_recv_fun;
}
