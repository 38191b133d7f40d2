/* Console TCP server. Sends come from any thread that logs (the control
 * task among them) and from the shell; they never wait on the client: a
 * short lock of the server's own and a non-blocking write, dropping what
 * does not fit, so a client that stops reading cannot stall the board. */
#include "ssh_server.h"

#include "elog.h"
#include "socket_util.h"

#define SSH_RECV_BUF_SIZE 1500
#define SSH_THREAD_STACK_SIZE 3072U
/* A sender finds the lock held only while another send is under way. */
#define SSH_SEND_LOCK_WAIT_MS 5U

ssh_server::ssh_server(uint16_t listen_port, SSH_RECV_FUN recv_fun)
    : socket_server(listen_port), recv_fun_(listening() ? recv_fun : NULL), dropped_(0)
{
}

void ssh_server::start(const char *td_name)
{
    startThread(td_name, SSH_THREAD_STACK_SIZE);
}

void ssh_server::serveClient(int conn)
{
    uint8_t buffer[SSH_RECV_BUF_SIZE];

    for (;;) {
        int n = (int)lwip_recv(conn, buffer, sizeof(buffer), 0);
        if (recv_fun_ == NULL || !recv_fun_(buffer, n))
            break;
    }
}

int ssh_server::sendData(const uint8_t *data, int len, bool report)
{
    if (newconn_ < 0 || sock_ < 0)
        return -1;
    if (data == NULL || len <= 0)
        return 0;
    if (osMutexAcquire(send_lock_, SSH_SEND_LOCK_WAIT_MS) != osOK) {
        dropped_ += (uint32_t)len;
        return 0;
    }
    int conn = newconn_;
    if (conn < 0) {
        osMutexRelease(send_lock_);
        return -1;
    }
    int n = sock_util_send_nowait(conn, data, (size_t)len);
    int ended_conn = -1;
    uint32_t ended = 0U;
    bool first = false;
    if (n >= 0) {
        dropped_ += (uint32_t)(len - n);
        ended = sock_util_fail_end(&send_failures_, &ended_conn);
    } else if (report || send_failures_.conn == conn) {
        first = sock_util_fail_note(&send_failures_, conn, &ended_conn, &ended) != 0;
    }
    osMutexRelease(send_lock_);
    /* Reported only off the logger's own path (it holds the logger's lock);
     * there a failure only adds to a run already reported. */
    if (report) {
        sock_util_fail_report(ended_conn, ended);
        if (first)
            elog_e("TCPs", "con:%d send failed", conn);
    }
    return n;
}
