// The board's TCP as a peer sees it on the cable: the whole stack on the
// network interface, the simulated MAC and PHY, and a hand-made peer that
// writes and reads raw Ethernet frames. What the board announces (segment
// size 536, window 2144, no window scaling), and that a connection whose
// reader never reads cannot make the board deaf to everyone else.
extern "C" {
#include "lwip/init.h"
#include "lwip/netif.h"
#include "lwip/sockets.h"
#include "lwip/tcpip.h"
}

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board_eth.h"
#include "cmsis_os2.h"
#include "elog.h"
#include "eth_phy.h"
#include "ethernetif.h"
#include "gpio.h"
#include "hal_eth.h"
#include "host_kernel.h"
#include "kernel_test_support.h"
#include "serial_capture.h"
#include "pb_socket_wrapper.h"
#include "socket_util.h"

extern "C" {
extern ETH_HandleTypeDef heth;
}

namespace {

using Bytes = std::vector<uint8_t>;
constexpr hostk::TimeNs kMs = hostk::kNsPerMs;

const uint8_t kBoardMac[6] = {0x00, 0x80, 0xE1, 0x00, 0x00, 0x00};
const uint8_t kPeerMac[6] = {0x52, 0x55, 0xC0, 0xA8, 0x17, 0x02};
const uint8_t kBoardIp[4] = {192, 168, 23, 40};
const uint8_t kPeerIp[4] = {192, 168, 23, 2};
constexpr uint16_t kPort = 8022;

struct Capture : world::NetBackend {
    std::vector<Bytes> frames;
    void send(const uint8_t *f, size_t n) override { frames.emplace_back(f, f + n); }
};

void put16(Bytes &b, size_t at, uint32_t v)
{
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}
void put32(Bytes &b, size_t at, uint32_t v)
{
    put16(b, at, v >> 16);
    put16(b, at + 2, v & 0xFFFF);
}
uint32_t get16(const Bytes &b, size_t at) { return uint32_t(b[at]) << 8 | b[at + 1]; }
uint32_t get32(const Bytes &b, size_t at) { return get16(b, at) << 16 | get16(b, at + 2); }

uint16_t checksum(const uint8_t *p, size_t n, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
    if (n & 1) sum += uint32_t(p[n - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

// A TCP segment from the peer to the board, with its Ethernet and IP headers.
Bytes segment(uint16_t sport, uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window, const Bytes &options,
              const Bytes &data, uint16_t dport = kPort)
{
    const size_t tcp_len = 20 + options.size() + data.size();
    Bytes f(14 + 20 + tcp_len, 0);
    memcpy(&f[0], kBoardMac, 6);
    memcpy(&f[6], kPeerMac, 6);
    put16(f, 12, 0x0800);
    f[14] = 0x45;
    put16(f, 16, uint32_t(20 + tcp_len));
    f[22] = 64;
    f[23] = 6;
    memcpy(&f[26], kPeerIp, 4);
    memcpy(&f[30], kBoardIp, 4);
    put16(f, 24, checksum(&f[14], 20));
    const size_t t = 34;
    put16(f, t, sport);
    put16(f, t + 2, dport);
    put32(f, t + 4, seq);
    put32(f, t + 8, ack);
    f[t + 12] = uint8_t((20 + options.size()) / 4 << 4);
    f[t + 13] = flags;
    put16(f, t + 14, window);
    if (!options.empty()) memcpy(&f[t + 20], options.data(), options.size());
    if (!data.empty()) memcpy(&f[t + 20 + options.size()], data.data(), data.size());
    uint32_t pseudo = get16(f, 26) + get16(f, 28) + get16(f, 30) + get16(f, 32) + 6 + uint32_t(tcp_len);
    put16(f, t + 16, checksum(&f[t], tcp_len, pseudo));
    return f;
}

Bytes arp_reply()
{
    Bytes f(42, 0);
    memcpy(&f[0], kBoardMac, 6);
    memcpy(&f[6], kPeerMac, 6);
    put16(f, 12, 0x0806);
    put16(f, 14, 1);
    put16(f, 16, 0x0800);
    f[18] = 6;
    f[19] = 4;
    put16(f, 20, 2);
    memcpy(&f[22], kPeerMac, 6);
    memcpy(&f[28], kPeerIp, 4);
    memcpy(&f[32], kBoardMac, 6);
    memcpy(&f[38], kBoardIp, 4);
    return f;
}

constexpr uint8_t kSyn = 0x02, kAck = 0x10, kPsh = 0x08;

// A TCP segment the board sent, as the peer reads it.
struct Seg {
    uint16_t dport = 0;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
    uint16_t window = 0;
    int mss = -1;           // the segment-size option, -1 when absent
    bool wscale = false;    // a window-scale option was offered
    size_t len = 0;         // payload bytes
};

bool parse(const Bytes &f, Seg &s)
{
    if (f.size() < 54 || get16(f, 12) != 0x0800 || f[23] != 6) return false;
    const size_t t = 14 + size_t(f[14] & 0x0F) * 4;
    s.dport = uint16_t(get16(f, t + 2));
    s.seq = get32(f, t + 4);
    s.ack = get32(f, t + 8);
    s.flags = f[t + 13];
    s.window = uint16_t(get16(f, t + 14));
    const size_t end = t + size_t(f[t + 12] >> 4) * 4;
    s.len = 14 + get16(f, 16) - end;
    for (size_t o = t + 20; o < end && f[o] != 0;) {
        if (f[o] == 1) {
            o++;
            continue;
        }
        if (f[o] == 2) s.mss = int(get16(f, o + 2));
        if (f[o] == 3) s.wscale = true;
        o += f[o + 1] ? f[o + 1] : 1;
    }
    return true;
}

class NetWire : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(boardtest::boot_with_log());
        MX_GPIO_Init();
        tcpip_init(nullptr, nullptr);
        phy.set_backend(&wire);
        phy.attach();
        boardtest::spawn([this] {
            LOCK_TCPIP_CORE();
            boardtest::add_board_netif(nif, ethernetif_init, tcpip_input);
            netif_set_default(&nif);
            netif_set_up(&nif);
            UNLOCK_TCPIP_CORE();
        });
        run(300);
        // A listener that takes its clients and never reads from them.
        boardtest::spawn([this] {
            int s = lwip_socket(AF_INET, SOCK_STREAM, 0);
            struct sockaddr_in a;
            memset(&a, 0, sizeof(a));
            a.sin_family = AF_INET;
            a.sin_port = lwip_htons(kPort);
            EXPECT_EQ(lwip_bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), 0);
            EXPECT_EQ(lwip_listen(s, 5), 0);
            for (;;) {
                int c = lwip_accept(s, nullptr, nullptr);
                if (c >= 0) accepted++;
            }
        });
        run(10);
        wire.frames.clear();
    }

    void TearDown() override
    {
        if (board_eth::started()) HAL_ETH_Stop_IT(&heth);
        HAL_ETH_ReleaseTxPacket(&heth);
        phy.detach();
    }

    void run(uint64_t ms) { hostk::run_for(ms * kMs); }

    void deliver(const Bytes &f)
    {
        phy.deliver(f.data(), f.size());
        run(1);
    }

    // Board segments to the peer's port sport sent since the last call.
    std::vector<Seg> from_board(uint16_t sport)
    {
        std::vector<Seg> out;
        for (const Bytes &f : wire.frames) {
            Seg s;
            if (parse(f, s) && s.dport == sport) out.push_back(s);
        }
        wire.frames.clear();
        return out;
    }

    // Opens a connection from sport; the board's SYN-ACK.
    Seg open(uint16_t sport, uint32_t iss, uint16_t dport = kPort)
    {
        // The peer offers a large segment and window scaling.
        const Bytes opts = {2, 4, 0x05, 0xB4, 1, 3, 3, 7};
        deliver(segment(sport, iss, 0, kSyn, 65535, opts, {}, dport));
        if (!arp_answered) {
            deliver(arp_reply());
            arp_answered = true;
        }
        run(5);
        std::vector<Seg> segs = from_board(sport);
        for (const Seg &s : segs)
            if (s.flags == (kSyn | kAck)) {
                deliver(segment(sport, iss + 1, s.seq + 1, kAck, 65535, {}, {}, dport));
                return s;
            }
        return Seg{};
    }

    world::EthPhy phy;
    Capture wire;
    struct netif nif = {};
    bool arp_answered = false;
    int accepted = 0;
};

TEST_F(NetWire, TheBoardAnnouncesItsOwnSegmentSizeAndWindow)
{
    const Seg synack = open(40000, 1000);
    ASSERT_EQ(synack.flags, kSyn | kAck) << "the board answered the SYN";
    EXPECT_EQ(synack.mss, 536);
    EXPECT_EQ(synack.window, 2144);
    EXPECT_FALSE(synack.wscale) << "the window is not scaled";

    // Data the application does not read closes the window by its size.
    const Bytes data(500, 'x');
    deliver(segment(40000, 1001, synack.seq + 1, kAck | kPsh, 65535, {}, data));
    run(300);
    std::vector<Seg> acks = from_board(40000);
    ASSERT_FALSE(acks.empty());
    EXPECT_EQ(acks.back().ack, 1001u + 500u);
    EXPECT_EQ(acks.back().window, 2144 - 500);
}

TEST_F(NetWire, AReaderThatNeverReadsLeavesTheBoardListening)
{
    // Five clients send small requests one segment at a time and the board's
    // application reads none of them: each segment stays with the stack.
    uint32_t seqs[5];
    uint32_t board_seq[5];
    for (int c = 0; c < 5; c++) {
        Seg s = open(uint16_t(41000 + c), 5000u * uint32_t(c + 1));
        ASSERT_EQ(s.flags, kSyn | kAck) << "client " << c;
        seqs[c] = 5000u * uint32_t(c + 1) + 1;
        board_seq[c] = s.seq + 1;
    }
    const Bytes request = {0, 0, 0, 2, 0x08, 0x01};
    const uint64_t lost_before = board_eth::stats().rx_no_buffer;
    for (int round = 0; round < 6; round++)
        for (int c = 0; c < 5; c++) {
            deliver(segment(uint16_t(41000 + c), seqs[c], board_seq[c], kAck | kPsh, 65535, {}, request));
            seqs[c] += uint32_t(request.size());
        }
    run(300);
    EXPECT_EQ(board_eth::stats().rx_no_buffer, lost_before) << "every frame found a receive buffer";

    // The board still hears a new client and acknowledges data of the old ones.
    const Seg late = open(42000, 9000);
    EXPECT_EQ(late.flags, kSyn | kAck) << "a new client was answered";
    deliver(segment(41000, seqs[0], board_seq[0], kAck | kPsh, 65535, {}, request));
    run(300);
    std::vector<Seg> acks = from_board(41000);
    ASSERT_FALSE(acks.empty());
    EXPECT_EQ(acks.back().ack, seqs[0] + request.size()) << "the first client's data is all acknowledged";
}

// A client of the request port that stops reading (its window stays shut)
// holds the server thread in a write only for the send time-out: the board
// then gives the connection up, logs the failure once, and serves the next.
TEST_F(NetWire, AClientThatStopsReadingIsGivenUpAfterTheSendTimeOut)
{
    boardtest::spawn([] { message_process(); });
    run(10);
    const uint16_t kReq = 8007;
    Seg s = open(43000, 100, kReq);
    ASSERT_EQ(s.flags, kSyn | kAck);
    // Three segments of 89 requests each, every one announcing a shut window.
    Bytes requests;
    for (int i = 0; i < 89; i++) requests.insert(requests.end(), {0, 0, 0, 2, 0x08, 0x01});
    uint32_t seq = 101;
    for (int i = 0; i < 3; i++) {
        deliver(segment(43000, seq, s.seq + 1, kAck | kPsh, 0, {}, requests, kReq));
        seq += uint32_t(requests.size());
    }
    serial_capture_clear();
    run(uint64_t(SOCK_UTIL_SEND_TIMEOUT_MS) + 1500);
    const std::string log = serial_capture_text();
    size_t first = log.find(" send failed\r\n");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(" send failed\r\n", first + 1), std::string::npos) << "logged once: " << log;
    EXPECT_NE(log.find(" more times\r\n"), std::string::npos) << "the rest counted: " << log;
    EXPECT_NE(log.find(" close\r\n"), std::string::npos) << log;

    // The next client is served.
    Seg n = open(43001, 700, kReq);
    ASSERT_EQ(n.flags, kSyn | kAck);
    deliver(segment(43001, 701, n.seq + 1, kAck | kPsh, 65535, {}, {0, 0, 0, 2, 0x08, 0x01}, kReq));
    run(50);
    bool answered = false;
    for (const Seg &a : from_board(43001)) answered = answered || a.len > 0;
    EXPECT_TRUE(answered) << serial_capture_text();
}

} // namespace
