// The console TCP server on the real network stack, over the interface's
// own-address loopback: a client that never reads must not make senders
// (the logger's callers, the shell) wait; its output is dropped instead.
// The stack's options header declares its lock functions without C linkage.
extern "C" {
#include "lwip/init.h"
#include "lwip/netif.h"
#include "lwip/sockets.h"
#include "lwip/tcpip.h"
}

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "cmsis_os2.h"
#include "elog.h"
#include "host_kernel.h"
#include "kernel_test_support.h"
#include "serial_capture.h"
#include "ssh_server.h"
#include "usart.h"

extern "C" osSemaphoreId_t elog_lockHandle;

namespace {

constexpr hostk::TimeNs kMs = hostk::kNsPerMs;

using boardtest::Body;

// The server's sends and the client's loops want more than the default stack.
Body *spawn(std::function<void()> fn, osPriority_t prio = osPriorityNormal)
{
    return boardtest::spawn_sized(std::move(fn), 8192, prio);
}

std::string received;
bool console_input(uint8_t *data, int len)
{
    if (len <= 0) return false;
    received.append(reinterpret_cast<char *>(data), size_t(len));
    return true;
}

// Frames to other hosts go nowhere; the test only talks to its own address.
err_t drop_output(struct netif *, struct pbuf *, const ip4_addr_t *) { return ERR_OK; }
err_t loop_only_init(struct netif *n)
{
    n->mtu = 1500;
    n->output = drop_output;
    n->flags |= NETIF_FLAG_BROADCAST;
    return ERR_OK;
}

int connect_client()
{
    int s = lwip_socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = lwip_htons(8022);
    a.sin_addr.s_addr = lwip_htonl(0xC0A81728);  // 192.168.23.40
    EXPECT_EQ(lwip_connect(s, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), 0);
    return s;
}

class SshServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(boardtest::boot_with_log());
        tcpip_init(nullptr, nullptr);
        spawn([this] {
            LOCK_TCPIP_CORE();
            boardtest::add_board_netif(nif, loop_only_init, tcpip_input);
            netif_set_default(&nif);
            netif_set_up(&nif);
            netif_set_link_up(&nif);
            UNLOCK_TCPIP_CORE();
            EXPECT_EQ(SSHServerSend(reinterpret_cast<const uint8_t *>("x"), 1), -1) << "no server yet";
            SSHServerStart(console_input);
            EXPECT_EQ(SSHServerSend(reinterpret_cast<const uint8_t *>("x"), 1), -1) << "no client yet";
        });
        hostk::run_for(50 * kMs);
    }

    struct netif nif = {};
};

TEST_F(SshServer, AClientThatNeverReadsDoesNotStallSenders)
{
    int client = -1;
    spawn([&] {
        client = connect_client();
        const char line[] = "help\r";
        lwip_write(client, line, sizeof(line) - 1);
    });
    hostk::run_for(100 * kMs);
    ASSERT_GE(client, 0);
    EXPECT_EQ(received, "help\r") << "the client's bytes reach the console input unchanged";
    EXPECT_NE(serial_capture_text().find("connected (192.168.23.40, "), std::string::npos) << serial_capture_text();

    // A sender at the control task's priority pushes far more than the
    // connection can hold while the client reads nothing.
    static uint8_t chunk[1000];
    memset(chunk, 'x', sizeof(chunk));
    size_t accepted = 0, calls = 0, dropped_calls = 0;
    hostk::TimeNs longest = 0;
    Body *sender = spawn(
        [&] {
            for (int i = 0; i < 2000; i++) {
                hostk::TimeNs t0 = hostk::now();
                int n = SSHServerSend(chunk, sizeof(chunk));
                hostk::TimeNs d = hostk::now() - t0;
                if (d > longest) longest = d;
                calls++;
                if (n > 0) accepted += size_t(n);
                if (n == 0) dropped_calls++;
                osDelay(1);
            }
        },
        osPriorityRealtime);
    hostk::run_for(2500 * kMs);
    EXPECT_TRUE(sender->done) << "a send waited on the client";
    EXPECT_EQ(calls, 2000u);
    EXPECT_LT(longest, kMs) << "no send took a tick of board time";
    EXPECT_GT(accepted, 0u);
    EXPECT_LT(accepted, 2000u * sizeof(chunk)) << "what did not fit was dropped";
    EXPECT_GT(dropped_calls, 0u);

    // The client goes; the server logs the close and sends find no client.
    serial_capture_clear();
    spawn([&] { lwip_close(client); });
    hostk::run_for(200 * kMs);
    EXPECT_NE(serial_capture_text().find("con:"), std::string::npos);
    EXPECT_NE(serial_capture_text().find(" close\r\n"), std::string::npos) << serial_capture_text();
    int after = 0;
    spawn([&] { after = SSHServerSend(chunk, 10); });
    hostk::run_for(10 * kMs);
    EXPECT_EQ(after, -1);
}

TEST_F(SshServer, ASecondClientIsServedOnlyAfterTheFirstCloses)
{
    int first = -1, second = -1;
    spawn([&] {
        first = connect_client();
        lwip_write(first, "a", 1);
    });
    hostk::run_for(50 * kMs);
    spawn([&] {
        second = connect_client();
        lwip_write(second, "b", 1);
    });
    hostk::run_for(200 * kMs);
    EXPECT_EQ(received, "a");
    spawn([&] { lwip_close(first); });
    hostk::run_for(200 * kMs);
    EXPECT_EQ(received, "ab");
    spawn([&] { lwip_close(second); });
    hostk::run_for(100 * kMs);
}

// A write that fails again and again (no route: the interface is down) is
// logged once; the repeats are counted and reported when writing works again.
TEST_F(SshServer, RepeatedSendFailuresAreLoggedOnceThenCounted)
{
    int client = -1;
    spawn([&] {
        client = connect_client();
        lwip_write(client, "a", 1);
    });
    hostk::run_for(100 * kMs);
    ASSERT_EQ(received, "a");

    serial_capture_clear();
    int failed = 0, after = 0;
    spawn([&] {
        LOCK_TCPIP_CORE();
        netif_set_down(&nif);
        UNLOCK_TCPIP_CORE();
        for (int i = 0; i < 50; i++) {
            if (SSHServerSend(reinterpret_cast<const uint8_t *>("x"), 1) < 0) failed++;
            osDelay(1);
        }
        LOCK_TCPIP_CORE();
        netif_set_up(&nif);
        UNLOCK_TCPIP_CORE();
        // What the failed calls left queued goes out with the next traffic.
        lwip_write(client, "b", 1);
        osDelay(20);
        after = SSHServerSend(reinterpret_cast<const uint8_t *>("y"), 1);
    });
    hostk::run_for(200 * kMs);
    ASSERT_EQ(failed, 50);
    EXPECT_EQ(received, "ab");
    EXPECT_EQ(after, 1);
    const std::string log = serial_capture_text();
    const size_t first = log.find(" send failed\r\n");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(" send failed\r\n", first + 1), std::string::npos) << "logged once: " << log;
    // The 49 after the first, and the failure line's own copy for this client.
    EXPECT_NE(log.find(" send failed 50 more times\r\n"), std::string::npos) << log;
    spawn([&] { lwip_close(client); });
    hostk::run_for(100 * kMs);
}

} // namespace
