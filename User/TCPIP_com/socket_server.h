/*
 * What the board's TCP servers (console and protobuf) have in common: one
 * client at a time on a listening socket (several servers may share one), served by a thread of the
 * server's own that accepts a client, lets the server read from it until it
 * ends, closes it and waits for the next. The client's connection is
 * published to senders under the send lock, so a send never races a close.
 * A server says what it does with one client in serveClient.
 */
#ifndef SOCKET_SERVER_H
#define SOCKET_SERVER_H

#include <stdint.h>

#include "cmsis_os2.h"
#include "lwip/sockets.h"
#include "socket_util.h"

class socket_server {
public:
    osThreadId_t thread_;
    int sock_;
    /* Read and written whole by the server thread and the senders. */
    volatile int newconn_;
    int size_;
    struct sockaddr_in address_;
    struct sockaddr_in remote_address_;

protected:
    /* Creates the send lock, then opens, binds and listens; a failure is
     * logged and leaves the server without a usable socket (its thread then
     * only retries accept). */
    explicit socket_server(uint16_t listen_port);
    /* A further server on another's listening socket: each server's thread
     * accepts from it, so the port serves a client per server at once. */
    explicit socket_server(const socket_server *listener);
    /* Servers live in static storage for good: never destroyed through
     * this class. */
    ~socket_server() = default;

    /* Starts the server's thread at normal priority. */
    void startThread(const char *td_name, uint32_t stack_size);
    /* Reads from the accepted client conn until it ends or fails; the
     * accept loop closes it afterwards. Runs in the server's thread. */
    virtual void serveClient(int conn) = 0;
    bool listening() const { return listening_; }

    /* Keeps a close from racing a send: without it a message could go out
     * on a descriptor the stack has just handed to another client. */
    osMutexId_t send_lock_;
    /* Failed sends of the current connection, logged once, then counted
     * (guarded by send_lock_). */
    sock_util_fail_run_t send_failures_ = SOCK_UTIL_FAIL_RUN_INIT;

private:
    static void threadEntry(void *arg);
    /* Accept, serve, close; forever. */
    void acceptLoop();
    /* Reports the connection's run of failed sends, then closes it. */
    void closeConn();

    bool listening_;
};

#endif
