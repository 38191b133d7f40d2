/* Console TCP server: one raw console client at a time on port 8022. Every
 * byte the client sends goes to the console's input through the receive
 * callback; console output and log lines go back to the client. */
#ifndef SSH_SERVER_H
#define SSH_SERVER_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Receive callback: one read of 1 to 1500 bytes from the client, or the
 * read's result (0 at end of stream, negative on error); false ends the
 * connection. Runs in the server's thread. */
typedef bool (*SSH_RECV_FUN)(uint8_t *data, int len);

/* Starts the console server on port 8022 with the given receive callback.
 * Called once by the shell task. */
void SSHServerStart(SSH_RECV_FUN recv_fun);

/* Puts len bytes, whole, in the console client's output buffer: len when
 * taken, 0 when dropped (a client that does not read: the buffer stayed
 * full for CONSOLE_OUT_WAIT_MS), -1 with no client or before the server
 * exists. The shell's output; not from an interrupt handler. */
int SSHServerSend(const uint8_t *data, uint16_t len);

/* The same for the logger's own lines: they never wait for room. */
int SSHServerSendFromLog(const uint8_t *data, uint16_t len);

#ifdef __cplusplus
}

#include "console_out.h"
#include "socket_server.h"

class ssh_server final : public socket_server {
public:
    /* recv_fun is kept only when the server listens. */
    ssh_server(uint16_t listen_port, SSH_RECV_FUN recv_fun);

    /* Starts the server's thread and its output writer's. */
    void start(const char *td_name, const char *writer_name);
    /* from_log: the logger's own line, which never waits for room. */
    int sendData(const uint8_t *data, int len, bool from_log = false);

    SSH_RECV_FUN recv_fun_;

private:
    /* Hands every read to recv_fun_ until it declines. */
    void serveClient(int conn) override;

    console_out out_;
};
#endif

#endif
