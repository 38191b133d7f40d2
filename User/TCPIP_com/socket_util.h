/* Socket helpers shared by the board's TCP servers (console and protobuf):
 * the listening socket, the receive thread, taking and dropping the one
 * client, the options of an accepted connection, the text of a peer
 * address and whether the cable is in. All log with
 * the tag "TCPs" and must not be called with the stack's core lock held. */
#ifndef SOCKET_UTIL_H
#define SOCKET_UTIL_H

#include <stddef.h>
#include <stdint.h>

#include "cmsis_os2.h"
#include "lwip/def.h"
#include "lwip/sockets.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Connections waiting to be taken: twenty hosts connecting at once wait
 * here (four are served at a time) rather than for their SYN retries. The
 * stack's pools are sized for it (LWIP/Target/lwipopts.h). */
#define SOCK_UTIL_BACKLOG BOARD_TCP_BACKLOG
#define SOCK_UTIL_ADDR_LEN 16
/* Pause after an accept that failed: a server whose listening socket is
 * broken must not spin. */
#define SOCK_UTIL_ACCEPT_RETRY_MS 1000U
/* Keep-alive on a connection: a peer that vanished frees the server in
 * about idle + interval * count seconds. */
#define SOCK_UTIL_KEEPIDLE_S 10
#define SOCK_UTIL_KEEPINTVL_S 5
#define SOCK_UTIL_KEEPCNT 3
/* A blocking write that cannot finish within this time (a client that does
 * not read) gives up. */
#define SOCK_UTIL_SEND_TIMEOUT_MS 3000

/* Creates an IPv4 stream socket into *sock (-1 when that fails), fills
 * *address with 0.0.0.0:port, hands the listening socket its options, binds
 * and listens with a backlog of 5. Returns 0 when listening, -1 otherwise
 * (logged "create socket failed" or "bind port failed"; after a failed
 * bind the socket stays open). */
int sock_util_listen(int *sock, struct sockaddr_in *address, uint16_t port);

/* Blocking accept on sock; *size is set to 16 first. Returns the
 * connection, or -1: at once for a client that reset while it waited in the
 * backlog, otherwise (a broken listening socket, no free socket) after
 * logging the failure and the pause above. */
int sock_util_accept(int sock, struct sockaddr_in *remote, int *size);

/* Starts a server's receive thread at normal priority; NULL (logged
 * "Create thread failed") when the kernel has no room for it. */
osThreadId_t sock_util_start_thread(const char *name, uint32_t stack_size, osThreadFunc_t func, void *arg);

/* Waits for the next client on sock (as sock_util_accept), publishes it in
 * *conn under lock so senders see it, logs "socket:%d con:%d connected
 * (%s, %d)" and sets its options. Returns the connection or -1. */
int sock_util_take_client(int sock, struct sockaddr_in *remote, int *size, volatile int *conn, osMutexId_t lock);

/* Logs "con:%d close" and closes the client in *conn, if any; *conn is set
 * to -1 under lock, so a send racing the close never writes to a closed or
 * reused socket. */
void sock_util_drop_client(volatile int *conn, osMutexId_t lock);

/* Keep-alive (idle 10 s, interval 5 s, 3 probes), no-delay and the send
 * time-out on an accepted connection; results are ignored. */
void sock_util_conn_options(int conn);

/* Dotted text of an IPv4 address into buf (at least 16 bytes); returns buf. */
const char *sock_util_addr_text(const struct sockaddr_in *address, char *buf, size_t len);

/* 1 while the board's interface is up with its link (the cable in), so
 * that a write can leave; 0 otherwise. */
int sock_util_route_up(void);

/* Writes what fits of len bytes without waiting: the count written, 0 when
 * nothing fits now, -1 on a connection error. */
int sock_util_send_nowait(int conn, const void *data, size_t len);

/* A send that fails again and again (the cable pulled: one failure per
 * message every 30 ms) is logged once, then counted: a run of failures on
 * one connection. Callers update it under their send lock and log after
 * releasing it. */
typedef struct {
    int conn;         /* connection of the run; -1 when none */
    uint32_t repeats; /* failures after the first */
} sock_util_fail_run_t;

#define SOCK_UTIL_FAIL_RUN_INIT {-1, 0U}

/* Notes a failed send on conn. Returns 1 when it starts a run (log it),
 * 0 when it only adds to the current one. A failure on another connection
 * ends the previous run: its repeats go to *ended_conn / *ended_repeats
 * (0 when there is nothing to report). */
int sock_util_fail_note(sock_util_fail_run_t *run, int conn, int *ended_conn, uint32_t *ended_repeats);

/* Ends the current run (a send went through, or the connection closes).
 * Returns its repeats (0: nothing to report) and its connection in *conn. */
uint32_t sock_util_fail_end(sock_util_fail_run_t *run, int *conn);

/* Logs the end of a run: "con:%d send failed %lu more times". */
void sock_util_fail_report(int conn, uint32_t repeats);

#ifdef __cplusplus
}
#endif

#endif
