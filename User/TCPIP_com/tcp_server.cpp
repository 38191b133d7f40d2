/* Framed protobuf server on the stack's sockets: the accept thread and the
 * connection slots. */
#include "tcp_server.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "elog.h"
#include "pb_encode.h"
#include "socket_util.h"
#include "str_utils.h"
#include "sys_thread_sem.h"

#define PB_ACCEPT_STACK_SIZE 3072U
#define PB_CONN_STACK_SIZE 4096U
/* A client quiet this long gives way to a new one when every slot is
 * taken. */
#define PB_GIVE_WAY_IDLE_MS 1000U
#define PB_SLOT_POLL_MS 5U
/* At most one line a second about connections closed at once. */
#define PB_REFUSE_LOG_MS 1000U
#define PB_MAX_SERVERS 2

/* The stack's pools hold every connection the servers may keep. */
static_assert(PB_MAX_SERVERS * PB_ACCEPT_WAITING <= BOARD_TCP_WAITING, "waiting queues beyond the stack's pools");
static_assert(PB_MAX_SERVERS * PB_CONN_SLOTS <= BOARD_TCP_SERVED, "slots beyond the stack's pools");

namespace {
tcp_server *servers[PB_MAX_SERVERS];
int server_count;
} // namespace

int tcp_server::count()
{
    return server_count;
}

tcp_server *tcp_server::at(int i)
{
    return servers[i];
}

tcp_server::tcp_server(uint16_t listen_port)
    : TcpServerTaskHandle(NULL), sock_(-1), size_(0), listening_(false), waiting_count_(0), giving_way_(-1),
      giving_way_fd_(-1), refused_(0), refused_logged_at_(0), refused_logged_(false)
{
    memset(waiting_, 0, sizeof(waiting_));
    memset(&address_, 0, sizeof(address_));
    memset(&remote_address_, 0, sizeof(remote_address_));
    for (int i = 0; i < PB_CONN_SLOTS; i++) {
        conns_[i].owner_ = this;
        conns_[i].go_ = osSemaphoreNew(1U, 0U, NULL);
    }
    listening_ = sock_util_listen(&sock_, &address_, listen_port) == 0;
    if (server_count < PB_MAX_SERVERS)
        servers[server_count++] = this;
}

void tcp_server::Process(const char *td_name)
{
    TcpServerTaskHandle = sock_util_start_thread(td_name, PB_ACCEPT_STACK_SIZE, acceptEntry, this);
    for (int i = 0; i < PB_CONN_SLOTS; i++) {
        /* "TCPs8007.1" and so on: the task list tells the slots apart. */
        (void)snprintf(conns_[i].name_, sizeof(conns_[i].name_), "%s.%d", td_name, i + 1);
        conns_[i].thread_ = sock_util_start_thread(conns_[i].name_, PB_CONN_STACK_SIZE, pb_conn::threadEntry, &conns_[i]);
    }
}

void tcp_server::acceptEntry(void *arg)
{
    static_cast<tcp_server *>(arg)->acceptLoop();
}

int tcp_server::freeSlot() const
{
    for (int i = 0; i < PB_CONN_SLOTS; i++) {
        if (conns_[i].newconn_ < 0)
            return i;
    }
    return -1;
}

int tcp_server::slotFor(int fd)
{
    const int free = freeSlot();
    if (free >= 0)
        return free;
    /* One client gives way at a time: while it closes, no other is asked
     * for the same newcomer. */
    if (giving_way_ >= 0 && conns_[giving_way_].newconn_ == giving_way_fd_)
        return -1;
    giving_way_ = -1;
    /* Every slot taken: a client quiet for a while gives way, the one
     * quiet for longest, so that no set of clients can lock the others
     * out. Clients at work keep their slots (a request being handled
     * too); the new one waits for them (later ones in the queue). */
    const uint32_t now = osKernelGetTickCount();
    int victim = -1;
    uint32_t idle = 0;
    for (int i = 0; i < PB_CONN_SLOTS; i++) {
        const uint32_t d = now - conns_[i].last_active_;
        if (conns_[i].newconn_ >= 0 && conns_[i].parsing_ == NULL && d >= PB_GIVE_WAY_IDLE_MS &&
            pb_conn_may_give_way(&conns_[i]) && (victim < 0 || d > idle)) {
            victim = i;
            idle = d;
        }
    }
    if (victim >= 0) {
        const int old = conns_[victim].newconn_;
        if (old >= 0) {
            elog_w("TCPs", "con:%d idle for %lu ms gives way to con:%d", old, (unsigned long)idle, fd);
            conns_[victim].giveUp(old);
            /* Its slot thread closes it within a moment. */
            giving_way_ = victim;
            giving_way_fd_ = old;
        }
        conns_[victim].last_active_ = now;
    }
    return -1;
}

bool tcp_server::queueWaiting(int fd, const struct sockaddr_in *remote)
{
    if (waiting_count_ >= PB_ACCEPT_WAITING)
        return false;
    waiting_[waiting_count_].fd = fd;
    waiting_[waiting_count_].remote = *remote;
    waiting_count_++;
    return true;
}

int tcp_server::pruneWaiting()
{
    int kept = 0;
    int first_asking = -1;
    for (int i = 0; i < waiting_count_; i++) {
        uint8_t b;
        /* Only this thread reads a waiting connection: a peek is safe. */
        const int n = (int)lwip_recv(waiting_[i].fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EWOULDBLOCK && errno != EAGAIN)) {
            /* Its host closed or reset it already: no slot, no lines. */
            (void)lwip_close(waiting_[i].fd);
            continue;
        }
        if (n > 0 && first_asking < 0)
            first_asking = kept;
        waiting_[kept++] = waiting_[i];
    }
    waiting_count_ = kept;
    return first_asking < 0 ? 0 : first_asking;
}

void tcp_server::refuse(int fd)
{
    (void)lwip_close(fd);
    refused_++;
    const uint32_t now = osKernelGetTickCount();
    if (refused_logged_ && now - refused_logged_at_ < PB_REFUSE_LOG_MS)
        return;
    elog_w("TCPs", "socket:%d con:%d closed at once, %d waiting already (%lu closed so)", sock_, fd,
           (int)PB_ACCEPT_WAITING, (unsigned long)refused_);
    refused_ = 0;
    refused_logged_ = true;
    refused_logged_at_ = now;
}

void tcp_server::takeBacklog()
{
    int on = 1;

    if (lwip_ioctl(sock_, (long)FIONBIO, &on) != 0)
        return;
    for (;;) {
        struct sockaddr_in remote;
        socklen_t size = (socklen_t)sizeof(remote);
        const int fd = lwip_accept(sock_, (struct sockaddr *)&remote, &size);
        if (fd < 0) {
            /* A client that reset in the backlog: the next may be there. */
            if (errno == ECONNABORTED || errno == ECONNRESET || errno == ENOTCONN)
                continue;
            /* None waiting; any other failure the blocking accept reports. */
            break;
        }
        if (waiting_count_ >= PB_ACCEPT_WAITING)
            pruneWaiting();
        if (!queueWaiting(fd, &remote))
            refuse(fd);
    }
    on = 0;
    (void)lwip_ioctl(sock_, (long)FIONBIO, &on);
}

void tcp_server::handOver(int slot, int which)
{
    char addr_text[SOCK_UTIL_ADDR_LEN];
    const pb_waiting_conn w = waiting_[which];

    waiting_count_--;
    for (int i = which; i < waiting_count_; i++)
        waiting_[i] = waiting_[i + 1];
    remote_address_ = w.remote;
    pb_conn &c = conns_[slot];
    osMutexAcquire(c.send_lock_, osWaitForever);
    c.newconn_ = w.fd;
    c.peer_addr_ = lwip_ntohl(w.remote.sin_addr.s_addr);
    c.last_active_ = osKernelGetTickCount();
    osMutexRelease(c.send_lock_);
    elog_i("TCPs", "socket:%d con:%d connected (%s, %d)", sock_, w.fd,
           sock_util_addr_text(&w.remote, addr_text, sizeof(addr_text)), (int)lwip_ntohs(w.remote.sin_port));
    sock_util_conn_options(w.fd);
    (void)osSemaphoreRelease(c.go_);
}

void tcp_server::acceptLoop()
{
    (void)sys_thread_sem_get(); /* made at start, not with the first client */
    for (;;) {
        if (waiting_count_ == 0) {
            const int fd = sock_util_accept(sock_, &remote_address_, &size_);
            if (fd < 0 || !queueWaiting(fd, &remote_address_))
                continue;
        }
        /* Before a slot is given, or while waiting for one: every
         * connection the stack holds comes into the queue (the stack's own
         * queue must not fill: hosts that connect and close at once keep
         * their places in it), the ones whose hosts are gone already are
         * closed, and a host that has sent a request is served before
         * those that have sent nothing yet. No client gives way to a host
         * that is gone, and a live host is not kept waiting behind a run
         * of dead ones. */
        takeBacklog();
        const int next = pruneWaiting();
        if (waiting_count_ == 0)
            continue;
        const int slot = slotFor(waiting_[next].fd);
        if (slot >= 0) {
            handOver(slot, next);
            continue;
        }
        osDelay(PB_SLOT_POLL_MS);
    }
}

uint16_t pb_encode_frame(const pb_msgdesc_t *fields, const void *message, uint8_t *frame)
{
    memset(frame, 0, PB_SEND_BUF_SIZE);
    pb_ostream_t stream = pb_ostream_from_buffer(frame + PB_FRAME_HEAD_SIZE, PB_SEND_BUF_SIZE - PB_FRAME_HEAD_SIZE);
    if (!pb_encode(&stream, fields, message)) {
        elog_e("TCPs", "encode failed");
        return 0;
    }
    const PB_HEAD_TYPE head = reverse_bytes_uint32((PB_HEAD_TYPE)stream.bytes_written);
    memcpy(frame, &head, sizeof(head));
    return (uint16_t)(stream.bytes_written + PB_FRAME_HEAD_SIZE);
}

uint16_t tcp_server::SendPbMessage(const pb_msgdesc_t *fields, const void *message)
{
    static uint8_t frame[PB_SEND_BUF_SIZE]; /* the publisher's alone */

    bool any = false;
    for (int i = 0; i < PB_CONN_SLOTS; i++)
        any = any || conns_[i].newconn_ >= 0;
    if (!any || sock_ < 0)
        return PB_SEND_NO_CLIENT;
    const uint16_t len = pb_encode_frame(fields, message, frame);
    if (len == 0)
        return 0;
    for (int i = 0; i < PB_CONN_SLOTS; i++)
        conns_[i].OfferState(frame, len);
    return len;
}
