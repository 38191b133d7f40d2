// The console TCP server on the real network stack, over the interface's
// own-address loopback: a client that reads gets every byte, however the
// output comes; one that never reads must not make the logger's callers
// wait, nor the shell for longer than its bound; its output is dropped and
// the loss logged once.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "cmsis_os2.h"
#include "elog.h"
#include "host_kernel.h"
#include "kernel_test_support.h"
#include "loopback_net.h"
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
std::string by_slot[SSH_CONSOLE_CLIENTS];
bool console_input(int slot, uint8_t *data, int len)
{
    if (len <= 0) return false;
    received.append(reinterpret_cast<char *>(data), size_t(len));
    by_slot[slot].append(reinterpret_cast<char *>(data), size_t(len));
    return true;
}

int connect_client()
{
    const int s = loopnet::connect_client(8022);
    EXPECT_GE(s, 0);
    return s;
}

class SshServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(boardtest::boot_with_log());
        loopnet::start(nif);
        spawn([] {
            EXPECT_EQ(SSHServerSend(reinterpret_cast<const uint8_t *>("x"), 1), -1) << "no server yet";
            SSHServerStart(console_input);
            EXPECT_EQ(SSHServerSend(reinterpret_cast<const uint8_t *>("x"), 1), -1) << "no client yet";
        });
        hostk::run_for(50 * kMs);
    }

    struct netif nif = {};
};

// A client that reads everything it is sent, until it is told to stop.
struct Reader {
    int sock = -1;
    std::string got;
    volatile bool stop = false;

    void start()
    {
        spawn([this] {
            sock = connect_client();
            lwip_write(sock, "a", 1);
            uint8_t buf[512];
            while (!stop) {
                const int n = (int)lwip_recv(sock, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0)
                    got.append(reinterpret_cast<char *>(buf), size_t(n));
                else if (n == 0 || (errno != EWOULDBLOCK && errno != EAGAIN))
                    break;
                else
                    osDelay(1);
            }
        });
        hostk::run_for(100 * kMs);
        ASSERT_GE(sock, 0);
        ASSERT_EQ(received, "a");
        // What came so far is the log line of the connect.
        EXPECT_NE(got.find(" connected ("), std::string::npos) << got;
        got.clear();
    }
    void close()
    {
        stop = true;
        hostk::run_for(10 * kMs);
        spawn([this] { lwip_close(sock); });
        hostk::run_for(100 * kMs);
    }
};

// An echo a byte at a time, lines and log lines, far faster than one send
// each could carry: the reading client gets them all, in order.
TEST_F(SshServer, AReadingClientGetsEveryByte)
{
    Reader r;
    ASSERT_NO_FATAL_FAILURE(r.start());
    std::string sent;
    spawn([&] {
        for (int i = 0; i < 3000; i++) {
            const std::string piece = (i % 10 == 9) ? "\r\nline " + std::to_string(i) + " of the reply\r\n"
                                                    : std::string(1, char('a' + i % 26));
            const bool log = i % 100 == 50;
            const int n = log ? SSHServerSendFromLog(reinterpret_cast<const uint8_t *>(piece.data()), piece.size())
                              : SSHServerSend(reinterpret_cast<const uint8_t *>(piece.data()), piece.size());
            EXPECT_EQ(n, int(piece.size())) << i;
            sent += piece;
        }
    });
    hostk::run_for(3000 * kMs);
    EXPECT_EQ(r.got.size(), sent.size());
    EXPECT_TRUE(r.got == sent) << "the client got the output in order, nothing lost";
    EXPECT_EQ(serial_capture_text().find(" lost "), std::string::npos) << serial_capture_text();
    r.close();
}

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

    // The logger's path at the control task's priority pushes far more than
    // the connection can hold while the client reads nothing.
    static uint8_t chunk[1000];
    memset(chunk, 'x', sizeof(chunk));
    size_t accepted = 0, calls = 0, dropped_calls = 0;
    hostk::TimeNs longest = 0;
    Body *sender = spawn(
        [&] {
            for (int i = 0; i < 2000; i++) {
                hostk::TimeNs t0 = hostk::now();
                int n = SSHServerSendFromLog(chunk, sizeof(chunk));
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

    // The shell's output waits for room once, for its bound; while the
    // client still takes nothing, later output does not wait again.
    hostk::TimeNs first_wait = 0, second_wait = 0;
    spawn([&] {
        hostk::TimeNs t0 = hostk::now();
        EXPECT_EQ(SSHServerSend(chunk, sizeof(chunk)), 0);
        first_wait = hostk::now() - t0;
        t0 = hostk::now();
        EXPECT_EQ(SSHServerSend(chunk, sizeof(chunk)), 0);
        second_wait = hostk::now() - t0;
    });
    hostk::run_for(1500 * kMs);
    EXPECT_GE(first_wait, 999 * kMs);
    EXPECT_LT(first_wait, 1100 * kMs);
    EXPECT_LT(second_wait, 2 * kMs);

    // The client goes; the server logs the close and the loss, once, and
    // sends find no client.
    serial_capture_clear();
    spawn([&] { lwip_close(client); });
    hostk::run_for(200 * kMs);
    const std::string log = serial_capture_text();
    EXPECT_NE(log.find(" close\r\n"), std::string::npos) << log;
    const size_t lost = log.find(" bytes of output: the client did not read them\r\n");
    EXPECT_NE(lost, std::string::npos) << log;
    EXPECT_EQ(log.find(" bytes of output", lost + 1), std::string::npos) << "logged once: " << log;
    int after = 0;
    spawn([&] { after = SSHServerSend(chunk, 10); });
    hostk::run_for(10 * kMs);
    EXPECT_EQ(after, -1);
}

// Two clients are served at once, each in a slot of its own, and what is
// sent to a slot reaches its client alone; a third waits in the backlog
// until one of them closes, then takes that slot.
TEST_F(SshServer, TwoClientsAtOnceEachWithItsOwnOutput)
{
    int c[3] = {-1, -1, -1};
    std::string got[3];
    volatile bool stop = false;
    for (int i = 0; i < 3; i++) {
        spawn([&, i] {
            c[i] = connect_client();
            const char mark = char('a' + i);
            lwip_write(c[i], &mark, 1);
            uint8_t buf[256];
            while (!stop) {
                const int n = (int)lwip_recv(c[i], buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0)
                    got[i].append(reinterpret_cast<char *>(buf), size_t(n));
                else if (n == 0 || (errno != EWOULDBLOCK && errno != EAGAIN))
                    break;
                else
                    osDelay(1);
            }
        });
        hostk::run_for(50 * kMs);
    }
    hostk::run_for(200 * kMs);
    ASSERT_EQ(received.size(), 2u) << received;
    const int slot_a = by_slot[0] == "a" ? 0 : 1;
    EXPECT_EQ(by_slot[slot_a], "a");
    EXPECT_EQ(by_slot[1 - slot_a], "b");
    spawn([&] {
        EXPECT_EQ(SSHServerSendTo(slot_a, reinterpret_cast<const uint8_t *>("<A>"), 3), 3);
        EXPECT_EQ(SSHServerSendTo(1 - slot_a, reinterpret_cast<const uint8_t *>("<B>"), 3), 3);
        EXPECT_EQ(SSHServerSend(reinterpret_cast<const uint8_t *>("<all>"), 5), 5);
    });
    hostk::run_for(100 * kMs);
    EXPECT_NE(got[0].find("<A><all>"), std::string::npos) << got[0];
    EXPECT_EQ(got[0].find("<B>"), std::string::npos) << got[0];
    EXPECT_NE(got[1].find("<B><all>"), std::string::npos) << got[1];
    EXPECT_EQ(got[1].find("<A>"), std::string::npos) << got[1];
    EXPECT_EQ(got[2], "") << "the third client is not served yet";

    spawn([&] { lwip_shutdown(c[0], SHUT_RDWR); });
    hostk::run_for(300 * kMs);
    EXPECT_EQ(by_slot[slot_a], "ac") << "the third client takes the freed slot";
    spawn([&] { EXPECT_EQ(SSHServerSendTo(slot_a, reinterpret_cast<const uint8_t *>("<C>"), 3), 3); });
    hostk::run_for(100 * kMs);
    EXPECT_NE(got[2].find("<C>"), std::string::npos) << got[2];
    EXPECT_EQ(got[1].find("<C>"), std::string::npos) << got[1];
    stop = true;
    hostk::run_for(10 * kMs);
    spawn([&] {
        for (int i = 0; i < 3; i++)
            lwip_close(c[i]);
    });
    hostk::run_for(100 * kMs);
}

// Output while the cable is out waits for it; after the replug the client
// gets all of it, and no send failed.
TEST_F(SshServer, OutputDuringAnOutageArrivesWholeAfterTheReplug)
{
    Reader r;
    ASSERT_NO_FATAL_FAILURE(r.start());
    serial_capture_clear();
    std::string sent;
    spawn([&] {
        loopnet::set_cable(nif, false);
        for (int i = 0; i < 50; i++) {
            const std::string piece = "out " + std::to_string(i) + "\r\n";
            EXPECT_EQ(SSHServerSend(reinterpret_cast<const uint8_t *>(piece.data()), piece.size()), int(piece.size()));
            sent += piece;
            osDelay(5);
        }
        loopnet::set_cable(nif, true);
    });
    hostk::run_for(600 * kMs);
    EXPECT_EQ(r.got, sent);
    EXPECT_EQ(serial_capture_text().find("send failed"), std::string::npos) << serial_capture_text();
    r.close();
}

} // namespace
