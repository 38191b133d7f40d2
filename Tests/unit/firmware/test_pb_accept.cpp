// New connections while every slot of a protobuf server is taken, on the
// real network stack over the loopback interface: hosts that connect and
// reset at once do not fill the stack's queue of new connections (the board
// survived none of that before), hosts that wait are served in order as
// slots free, one that has asked before those that have not, and none whose
// host has closed its connection meanwhile.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loopback_net.h"
#include "lwip/api.h"
#include "lwip/tcp.h"
#include "pb_decode.h"
#include "pb_parse.h"
#include "serial_capture.h"
#include "tcp_server.h"

namespace {

using boardtest::run_ms;

const std::string kAskType1("\0\0\0\2\x08\x01", 6);

// Connects to the board's port and resets the connection at once, before
// the board took it from its queue: its place there stays taken while the
// stack's backlog no longer counts it. False when the connect failed.
bool connect_and_reset(uint16_t port)
{
    struct netconn *c = netconn_new(NETCONN_TCP);
    if (c == nullptr)
        return false;
    ip_addr_t board;
    IP_ADDR4(&board, 192, 168, 23, 40);
    const bool up = netconn_connect(c, &board, port) == ERR_OK;
    if (up) {
        LOCK_TCPIP_CORE();
        if (c->pcb.tcp != nullptr)
            tcp_abort(c->pcb.tcp);
        UNLOCK_TCPIP_CORE();
    }
    (void)netconn_delete(c);
    return up;
}

size_t answers(const loopnet::Client &c)
{
    size_t n = 0, pos = 0;
    while (c.got.size() - pos >= 4) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(c.got.data() + pos);
        const uint32_t len = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        if (c.got.size() - pos - 4 < len)
            break;
        MainArmRespMsg m = {};
        pb_istream_t s = pb_istream_from_buffer(p + 4, len);
        EXPECT_TRUE(pb_decode(&s, MainArmRespMsg_fields, &m));
        EXPECT_EQ(int(m.RequestType), 1);
        n++;
        pos += 4 + len;
    }
    return n;
}

class PbAccept : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(loopnet::boot_with_protocol_servers(nif));
        busy.resize(PB_CONN_SLOTS);
        for (loopnet::Client &c : busy) {
            c.port = 8007;
            c.start(3072);
        }
        run_ms(100);
    }

    // The slots' clients ask once every 200 ms for ms: none is idle long
    // enough to give way.
    void keep_busy(uint32_t ms)
    {
        for (uint32_t t = 0; t < ms; t += 200) {
            for (loopnet::Client &c : busy)
                c.to_send += kAskType1;
            run_ms(200);
        }
    }

    struct netif nif = {};
    std::vector<loopnet::Client> busy;
};

// Far more resets than the stack's queue of new connections holds, on both
// ports, while every slot is at work and a host waits for one: no client
// loses its slot, and as slots free the waiting host and a new one are
// answered at once.
TEST_F(PbAccept, ResetsWhileEverySlotIsBusyLeaveThePortsServing)
{
    loopnet::Client first; // waits for a slot throughout
    first.port = 8007;
    first.to_send = kAskType1;
    first.start();
    keep_busy(200);
    int refused = 0;
    boardtest::Body *churn = boardtest::spawn_sized(
        [&refused] {
            for (int i = 0; i < 200; i++)
                refused += connect_and_reset(i % 2 ? 8007 : 8006) ? 0 : 1;
        },
        8192);
    keep_busy(2000);
    ASSERT_TRUE(churn->done) << "the resets did not finish";
    EXPECT_EQ(refused, 0) << "every connect was taken";
    for (size_t k = 0; k < busy.size(); k++) {
        EXPECT_FALSE(busy[k].closed) << "client " << k;
        EXPECT_EQ(answers(busy[k]), 11u) << "client " << k;
    }

    EXPECT_EQ(answers(first), 0u);
    EXPECT_FALSE(first.closed);

    busy[0].stop = true;
    busy[1].stop = true;
    loopnet::Client late, state;
    late.port = 8007;
    late.to_send = kAskType1;
    late.start();
    state.port = 8006;
    state.to_send = kAskType1;
    state.start();
    run_ms(300);
    EXPECT_EQ(answers(first), 1u) << serial_capture_text();
    EXPECT_EQ(answers(late), 1u) << serial_capture_text();
    EXPECT_EQ(answers(state), 1u) << serial_capture_text();
    first.stop = late.stop = state.stop = true;
    for (loopnet::Client &c : busy)
        c.stop = true;
    run_ms(100);
}

// Hosts that wait while every slot is at work, each with its request sent,
// are answered in the order they came as slots free. (More than the waiting
// queue holds do not fit here: the clients' connections come out of the
// same stack as the board's.)
TEST_F(PbAccept, WaitingHostsAreServedInOrder)
{
    const size_t n = 6;
    std::vector<loopnet::Client> wait(n);
    for (loopnet::Client &c : wait) {
        c.port = 8007;
        c.to_send = kAskType1;
        c.start(3072);
        keep_busy(200); // one after the other
    }
    keep_busy(400);
    for (size_t k = 0; k < n; k++) {
        EXPECT_EQ(answers(wait[k]), 0u) << "waiting " << k;
        EXPECT_FALSE(wait[k].closed) << "waiting " << k;
    }

    // The slots free one after the other: the waiting take them in turn.
    std::vector<int> served_at(n, -1);
    for (int step = 0; step < 4; step++) {
        busy[size_t(step)].stop = true;
        run_ms(100);
        for (size_t k = 0; k < n; k++) {
            if (served_at[k] < 0 && answers(wait[k]) == 1)
                served_at[k] = step;
        }
    }
    for (size_t k = 0; k < n; k++)
        EXPECT_EQ(served_at[k], k < 4 ? int(k) : -1) << "waiting " << k << ": " << serial_capture_text();
    for (size_t k = 0; k < 4; k++)
        wait[k].stop = true;
    run_ms(300);
    for (size_t k = 4; k < n; k++)
        EXPECT_EQ(answers(wait[k]), 1u) << "waiting " << k;
    for (loopnet::Client &c : wait)
        c.stop = true;
    run_ms(100);
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// While every slot is at work: two hosts wait that have sent nothing yet,
// two that closed their connections already, then one that asks. The slot
// that frees goes to the one that asks; the closed ones are never served
// (no slot, no "connected" line), the quiet ones keep waiting.
TEST_F(PbAccept, AWaitingHostThatAsksGoesBeforeQuietOnesAndGoneOnesAreNotServed)
{
    std::vector<loopnet::Client> quiet(2);
    for (loopnet::Client &c : quiet) {
        c.port = 8007;
        c.start(3072);
    }
    keep_busy(200);
    std::vector<loopnet::Client> gone(2);
    for (loopnet::Client &c : gone) {
        c.port = 8007;
        c.start(3072);
    }
    keep_busy(200);
    for (loopnet::Client &c : gone)
        c.stop = true; // closes its connection while it waits
    keep_busy(200);
    loopnet::Client asker;
    asker.port = 8007;
    asker.to_send = kAskType1;
    asker.start(3072);
    keep_busy(400);
    ASSERT_EQ(answers(asker), 0u) << "every slot is at work";
    const size_t connected_before = count_of(serial_capture_text(), " connected (");

    busy[0].stop = true;
    run_ms(100);
    EXPECT_EQ(answers(asker), 1u) << serial_capture_text();
    EXPECT_EQ(count_of(serial_capture_text(), " connected ("), connected_before + 1) << serial_capture_text();
    for (loopnet::Client &c : quiet)
        EXPECT_FALSE(c.closed);

    asker.stop = true;
    for (loopnet::Client &c : quiet)
        c.stop = true;
    for (loopnet::Client &c : busy)
        c.stop = true;
    run_ms(100);
}

} // namespace
