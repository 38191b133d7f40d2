/* Socket helpers shared by the board's TCP servers. */
#include "socket_util.h"

#include <errno.h>
#include <string.h>

#include "cmsis_os2.h"
#include "elog.h"
#include "lwip/def.h"
#include "lwip/inet.h"
#include "lwip/netif.h"
#include "lwip/sockets.h"

/* Socket-level option numbers with the values the listening socket is
 * given (the stack's TCP-level numbers for keep-alive idle time, probe
 * count and interval). The stack ignores them at socket level; accepted
 * connections get real keep-alive timing in sock_util_conn_options. */
#define LISTEN_OPT_IDLE 3
#define LISTEN_OPT_CNT 5
#define LISTEN_OPT_INTVL 4

static void set_int_option(int sock, int level, int name, int value)
{
    (void)lwip_setsockopt(sock, level, name, &value, sizeof(value));
}

int sock_util_listen(int *sock, struct sockaddr_in *address, uint16_t port)
{
    *sock = lwip_socket(AF_INET, SOCK_STREAM, 0);
    if (*sock < 0) {
        elog_e("TCPs", "create socket failed");
        return -1;
    }
    memset(address, 0, sizeof(*address));
    address->sin_family = AF_INET;
    address->sin_port = lwip_htons(port);
    address->sin_addr.s_addr = lwip_htonl(INADDR_ANY);

    set_int_option(*sock, SOL_SOCKET, LISTEN_OPT_IDLE, SOCK_UTIL_KEEPIDLE_S);
    set_int_option(*sock, SOL_SOCKET, LISTEN_OPT_CNT, SOCK_UTIL_KEEPCNT);
    set_int_option(*sock, SOL_SOCKET, LISTEN_OPT_INTVL, SOCK_UTIL_KEEPINTVL_S);

    if (lwip_bind(*sock, (struct sockaddr *)address, SOCK_UTIL_ADDR_LEN) < 0) {
        elog_e("TCPs", "bind port failed");
        return -1;
    }
    if (lwip_listen(*sock, SOCK_UTIL_BACKLOG) < 0)
        return -1;
    return 0;
}

/* Returns the new descriptor or -1, and -1 means try again. errno is read straight after
   lwip_accept, before another call can change it. */
int sock_util_accept(int sock, struct sockaddr_in *remote, int *size)
{
    int conn;

    *size = SOCK_UTIL_ADDR_LEN;
    conn = lwip_accept(sock, (struct sockaddr *)remote, (socklen_t *)size);
    if (conn >= 0)
        return conn;
    /* A client that reset before it was taken from the backlog: the next
     * one may be waiting already. */
    if (errno == ECONNABORTED || errno == ECONNRESET || errno == ENOTCONN)
        return -1;
    elog_e("TCPs", "socket:%d accept failed", sock);
    /* Without this pause a lasting error would make the caller's accept loop spin and flood the
       log. */
    osDelay(SOCK_UTIL_ACCEPT_RETRY_MS);
    return -1;
}

osThreadId_t sock_util_start_thread(const char *name, uint32_t stack_size, osThreadFunc_t func, void *arg)
{
    osThreadAttr_t attr;
    osThreadId_t id;

    /* Zeroed attributes leave the control block and stack memory to the kernel to allocate. */
    memset(&attr, 0, sizeof(attr));
    attr.name = name;
    attr.stack_size = stack_size;
    attr.priority = osPriorityNormal;
    id = osThreadNew(func, arg, &attr);
    if (id == NULL)
        elog_e("TCPs", "Create thread failed");
    return id;
}

/* Waits for a client and publishes its descriptor through conn under the lock, so a sender holding
   that lock sees either the old value or the new one. Returns the same descriptor for the serving
   thread, or -1 with conn left unchanged. */
int sock_util_take_client(int sock, struct sockaddr_in *remote, int *size, volatile int *conn, osMutexId_t lock)
{
    char addr_text[SOCK_UTIL_ADDR_LEN];
    int fd = sock_util_accept(sock, remote, size);

    if (fd < 0)
        return -1;
    osMutexAcquire(lock, osWaitForever);
    *conn = fd;
    osMutexRelease(lock);
    elog_i("TCPs", "socket:%d con:%d connected (%s, %d)", sock, fd,
           sock_util_addr_text(remote, addr_text, sizeof(addr_text)), (int)lwip_ntohs(remote->sin_port));
    sock_util_conn_options(fd);
    return fd;
}

/* Unpublishes and closes in one locked step: a sender that gets the lock first finishes its write
   on the open descriptor, and one that comes later finds -1. A slot already at -1 is left alone,
   so a repeated call does nothing. */
void sock_util_drop_client(volatile int *conn, osMutexId_t lock)
{
    const int fd = *conn;

    if (fd < 0)
        return;
    elog_i("TCPs", "con:%d close", fd);
    osMutexAcquire(lock, osWaitForever);
    *conn = -1;
    lwip_close(fd);
    osMutexRelease(lock);
}

void sock_util_conn_options(int conn)
{
    struct timeval send_timeout;

    /* The three timings below take effect only with keep-alive switched on. A silent peer is
       probed after the idle time and dropped once the set number of probes, one interval apart, go
       unanswered, which ends a blocked read. */
    set_int_option(conn, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int_option(conn, IPPROTO_TCP, TCP_KEEPIDLE, SOCK_UTIL_KEEPIDLE_S);
    set_int_option(conn, IPPROTO_TCP, TCP_KEEPINTVL, SOCK_UTIL_KEEPINTVL_S);
    set_int_option(conn, IPPROTO_TCP, TCP_KEEPCNT, SOCK_UTIL_KEEPCNT);
    /* Small messages leave at once instead of waiting for earlier data to be acknowledged. */
    set_int_option(conn, IPPROTO_TCP, TCP_NODELAY, 1);
    memset(&send_timeout, 0, sizeof(send_timeout));
    /* Splits milliseconds into whole seconds and the remaining microseconds: 2500 would give 2 s
       and 500000 us. The timeout bounds how long a blocking write, and the send lock held around
       it, can last. */
    send_timeout.tv_sec = SOCK_UTIL_SEND_TIMEOUT_MS / 1000;
    send_timeout.tv_usec = (SOCK_UTIL_SEND_TIMEOUT_MS % 1000) * 1000;
    (void)lwip_setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof(send_timeout));
}

/* Returns buf so the call can stand inside a log statement. When the address does not fit, the
   text is empty rather than unterminated. */
const char *sock_util_addr_text(const struct sockaddr_in *address, char *buf, size_t len)
{
    if (lwip_inet_ntop(AF_INET, &address->sin_addr, buf, (socklen_t)len) == NULL && len > 0)
        buf[0] = '\0';
    return buf;
}

int sock_util_route_up(void)
{
    /* Flags read without the core lock: a change just after the look is
     * caught by the write's own result. */
    const struct netif *n = netif_default;
    /* The null test comes first because there may be no default interface. Both the interface and
       its link must be up. */
    return n != NULL && netif_is_up(n) && netif_is_link_up(n);
}

/* Returns 1 when the caller should log this failure and 0 when it was only counted. Three failures
   on connection 3 return 1, 0, 0 and leave repeats at 2; a failure on connection 5 then returns 1
   and hands back 3 and 2 for sock_util_fail_report. The caller serialises access to run. */
int sock_util_fail_note(sock_util_fail_run_t *run, int conn, int *ended_conn, uint32_t *ended_repeats)
{
    *ended_conn = -1;
    *ended_repeats = 0U;
    if (conn < 0)
        return 1; /* no connection: nothing to count against */
    if (run->conn == conn) {
        run->repeats++;
        return 0;
    }
    if (run->conn >= 0) {
        *ended_conn = run->conn;
        *ended_repeats = run->repeats;
    }
    run->conn = conn;
    run->repeats = 0U;
    return 1;
}

uint32_t sock_util_fail_end(sock_util_fail_run_t *run, int *conn)
{
    const uint32_t repeats = run->repeats;

    *conn = run->conn;
    /* Descriptor numbers get reused, so without this reset a new client's first failure could be
       counted as a repeat of the old run. */
    run->conn = -1;
    run->repeats = 0U;
    return repeats;
}

void sock_util_fail_report(int conn, uint32_t repeats)
{
    /* A run of one failure has zero repeats and stays silent here, since its first failure was
       already announced through sock_util_fail_note's result. */
    if (repeats > 0U)
        elog_w("TCPs", "con:%d send failed %lu more times", conn, (unsigned long)repeats);
}
