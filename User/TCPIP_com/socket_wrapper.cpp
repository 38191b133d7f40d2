/* Creation and send entry points of the board's TCP servers. */
#include "socket_wrapper.h"

#include <new>
#include <stdio.h>

#include "elog.h"

#define SSH_SERVER_PORT 8022

/* The console server's slots, built once in static storage; the first
 * listens, the others accept from its socket. */
static ssh_server *ssh_srv[SSH_CONSOLE_CLIENTS];
alignas(ssh_server) static unsigned char ssh_srv_mem[SSH_CONSOLE_CLIENTS][sizeof(ssh_server)];
static char ssh_names[SSH_CONSOLE_CLIENTS][2][16];

void SSHServerStart(SSH_RECV_FUN recv_fun)
{
    if (ssh_srv[0] != NULL)
        return;
    for (int i = 0; i < SSH_CONSOLE_CLIENTS; i++) {
        ssh_server *s = i == 0 ? new (ssh_srv_mem[i]) ssh_server(SSH_SERVER_PORT, recv_fun)
                               : new (ssh_srv_mem[i]) ssh_server(ssh_srv[0], i);
        /* "TCPs8022", "TCPs8022.2": the task list tells the slots apart. */
        if (i == 0) {
            (void)snprintf(ssh_names[i][0], sizeof ssh_names[i][0], "TCPs8022");
            (void)snprintf(ssh_names[i][1], sizeof ssh_names[i][1], "TCPs8022out");
        } else {
            (void)snprintf(ssh_names[i][0], sizeof ssh_names[i][0], "TCPs8022.%d", i + 1);
            (void)snprintf(ssh_names[i][1], sizeof ssh_names[i][1], "TCPs8022out.%d", i + 1);
        }
        s->start(ssh_names[i][0], ssh_names[i][1]);
        ssh_srv[i] = s;
    }
    elog_i("TCPs", "TCPs8022 ssh server start!");
}

int SSHServerSendTo(int slot, const uint8_t *data, uint16_t len)
{
    if (slot < 0 || slot >= SSH_CONSOLE_CLIENTS || ssh_srv[slot] == NULL)
        return -1;
    return ssh_srv[slot]->sendData(data, len);
}

/* The best outcome over the slots: taken by one, dropped, or no client. */
static int send_all(const uint8_t *data, uint16_t len, bool from_log)
{
    int best = -1;
    for (int i = 0; i < SSH_CONSOLE_CLIENTS && ssh_srv[i] != NULL; i++) {
        const int r = ssh_srv[i]->sendData(data, len, from_log);
        if (r > best)
            best = r;
    }
    return best;
}

int SSHServerSend(const uint8_t *data, uint16_t len)
{
    return send_all(data, len, false);
}

int SSHServerSendFromLog(const uint8_t *data, uint16_t len)
{
    return send_all(data, len, true);
}
