/* The accept loop and client bookkeeping shared by the board's TCP servers. */
#include "socket_server.h"

#include <string.h>

// The send lock is created before the socket is opened, so it exists whatever the listen result.
// sock_util_listen returns 0 on success, which is what makes listening_ true.
socket_server::socket_server(uint16_t listen_port)
    : thread_(NULL), sock_(-1), newconn_(-1), size_(0), send_lock_(NULL), listening_(false)
{
    memset(&address_, 0, sizeof(address_));
    memset(&remote_address_, 0, sizeof(remote_address_));
    send_lock_ = osMutexNew(NULL);
    listening_ = sock_util_listen(&sock_, &address_, listen_port) == 0;
}

// Copies the listener's descriptor number instead of opening a socket, so the listener must
// already be constructed. The client slot, send lock and failure run are this server's own.
socket_server::socket_server(const socket_server *listener)
    : thread_(NULL), sock_(listener->sock_), newconn_(-1), size_(0), send_lock_(NULL), listening_(listener->listening_)
{
    memset(&address_, 0, sizeof(address_));
    memset(&remote_address_, 0, sizeof(remote_address_));
    address_ = listener->address_;
    send_lock_ = osMutexNew(NULL);
}

void socket_server::startThread(const char *td_name, uint32_t stack_size)
{
    thread_ = sock_util_start_thread(td_name, stack_size, threadEntry, this);
}

void socket_server::threadEntry(void *arg)
{
    static_cast<socket_server *>(arg)->acceptLoop();
}

void socket_server::acceptLoop()
{
    for (;;) {
        // A negative result needs no pause here: sock_util_accept has already waited, unless the
        // client had merely reset.
        const int conn = sock_util_take_client(sock_, &remote_address_, &size_, &newconn_, send_lock_);
        if (conn < 0)
            continue;
        serveClient(conn);
        closeConn();
    }
}

void socket_server::closeConn()
{
    int conn;

    // The failure run is taken under the lock that senders update it under, and logged after the
    // release so that logging does not hold them up.
    osMutexAcquire(send_lock_, osWaitForever);
    const uint32_t repeats = sock_util_fail_end(&send_failures_, &conn);
    osMutexRelease(send_lock_);
    sock_util_fail_report(conn, repeats);
    sock_util_drop_client(&newconn_, send_lock_);
}
