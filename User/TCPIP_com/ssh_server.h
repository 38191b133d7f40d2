/* Console TCP server: up to SSH_CONSOLE_CLIENTS raw console clients at once
 * on port 8022, each a console of its own (its own command line). Every
 * byte a client sends goes to the console's input through the receive
 * callback with the client's slot; the replies to what it typed go back to
 * it alone, log lines to every client. */
#ifndef SSH_SERVER_H
#define SSH_SERVER_H

#include <stdbool.h>
#include <stdint.h>

/* Console clients served at once; a further one waits in the backlog. */
#define SSH_CONSOLE_CLIENTS 2

#ifdef __cplusplus
extern "C" {
#endif

/* Receive callback: one read of 1 to 1500 bytes from the client in slot
 * (0 .. SSH_CONSOLE_CLIENTS - 1), or the read's result (0 at end of stream,
 * negative on error); false ends the connection. Runs in the slot's thread. */
typedef bool (*SSH_RECV_FUN)(int slot, uint8_t *data, int len);

/* Starts the console server on port 8022 with the given receive callback.
 * Called once by the shell task. */
void SSHServerStart(SSH_RECV_FUN recv_fun);

/* Puts len bytes, whole, in the output buffer of every console client:
 * len when some client took them, 0 when dropped (clients that do not read:
 * the buffer stayed full for CONSOLE_OUT_WAIT_MS), -1 with no client or
 * before the server exists. Not from an interrupt handler. */
int SSHServerSend(const uint8_t *data, uint16_t len);

/* The same for the client in one slot only: the shell's replies to it. */
int SSHServerSendTo(int slot, const uint8_t *data, uint16_t len);

/* The same for the logger's own lines, to every client: they never wait
 * for room. */
int SSHServerSendFromLog(const uint8_t *data, uint16_t len);

#ifdef __cplusplus
}

#include "console_out.h"
#include "socket_server.h"

class ssh_server final : public socket_server {
public:
    /* The first slot: listens. recv_fun is kept only when it listens. */
    ssh_server(uint16_t listen_port, SSH_RECV_FUN recv_fun);
    /* A further slot on the first one's listening socket. */
    ssh_server(const ssh_server *first, int slot);

    /* Starts the server's thread and its output writer's. */
    void start(const char *td_name, const char *writer_name);
    /* from_log: the logger's own line, which never waits for room. */
    int sendData(const uint8_t *data, int len, bool from_log = false);

    SSH_RECV_FUN recv_fun_;

private:
    /* Hands every read to recv_fun_ until it declines. */
    void serveClient(int conn) override;

    int slot_;
    console_out out_;
};
#endif

#endif
