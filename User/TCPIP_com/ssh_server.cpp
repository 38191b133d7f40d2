/* Console TCP server. Output comes from any thread that logs (the control
 * task among them) and from the shell; it goes through the connection's
 * output buffer, whose writer thread alone waits on the client. */
#include "ssh_server.h"

#include "elog.h"
#include "socket_util.h"

#define SSH_RECV_BUF_SIZE 1500
#define SSH_THREAD_STACK_SIZE 3072U

ssh_server::ssh_server(uint16_t listen_port, SSH_RECV_FUN recv_fun)
    : socket_server(listen_port), recv_fun_(listening() ? recv_fun : NULL), slot_(0), out_(&newconn_, send_lock_)
{
}

ssh_server::ssh_server(const ssh_server *first, int slot)
    : socket_server(first), recv_fun_(first->recv_fun_), slot_(slot), out_(&newconn_, send_lock_)
{
}

void ssh_server::start(const char *td_name, const char *writer_name)
{
    startThread(td_name, SSH_THREAD_STACK_SIZE);
    out_.start(writer_name);
}

void ssh_server::serveClient(int conn)
{
    uint8_t buffer[SSH_RECV_BUF_SIZE];

    for (;;) {
        int n = (int)lwip_recv(conn, buffer, sizeof(buffer), 0);
        if (recv_fun_ == NULL || !recv_fun_(slot_, buffer, n))
            break;
    }
    out_.end(conn);
}

int ssh_server::sendData(const uint8_t *data, int len, bool from_log)
{
    if (sock_ < 0)
        return -1;
    /* The logger's lines never wait: its callers include the control task,
     * and it holds the logger's lock. */
    return out_.put(data, len, from_log ? 0U : CONSOLE_OUT_WAIT_MS);
}
