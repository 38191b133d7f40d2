/* Console TCP server: raw console clients on port 8022. */
#ifndef SSH_SERVER_H
#define SSH_SERVER_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sends len bytes to every connected console client; no client, no effect.
 * Called by the logger under its lock, so it must not log. */
void SSHServerSend(const uint8_t *data, uint16_t len);

/* Receive callback: one chunk read from the client; false ends the
 * connection. */
typedef bool (*SSH_RECV_FUN)(uint8_t *data, int len);

/* Starts the console server on port 8022 with the given receive callback.
 * Called once by the shell task. */
void SSHServerStart(SSH_RECV_FUN recv_fun);

#ifdef __cplusplus
}
#endif

#endif
