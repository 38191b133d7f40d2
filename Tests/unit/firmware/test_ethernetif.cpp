// The network interface on the simulated MAC and PHY: the PHY reset and the
// first link state, the link watch's state table, the transmit path (chain
// limit, busy descriptors, bounded retry) and frames the stack keeps, which
// must never leave the receive descriptors without buffers.
extern "C" {
#include "lwip/init.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/stats.h"
#include "lwip/tcpip.h"
}

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "board_eth.h"
#include "board_gpio.h"
#include "cmsis_os2.h"
#include "elog.h"
#include "eth_phy.h"
#include "ethernetif.h"
#include "gpio.h"
#include "hal_eth.h"
#include "host_kernel.h"
#include "kernel_test_support.h"
#include "serial_capture.h"
#include "usart.h"

extern "C" {
extern ETH_HandleTypeDef heth;
extern osSemaphoreId_t TxPktSemaphore;
extern osSemaphoreId_t elog_lockHandle;
}

namespace {

using boardtest::spawn;
using world::EthPhy;
using Bytes = std::vector<uint8_t>;

constexpr hostk::TimeNs kMs = hostk::kNsPerMs;

struct Capture : world::NetBackend {
    std::vector<Bytes> frames;
    void send(const uint8_t *f, size_t n) override { frames.emplace_back(f, f + n); }
};

// Frames the interface handed to the stack; held (not freed) unless asked.
std::vector<struct pbuf *> received;
bool hold_received = true;

err_t record_input(struct pbuf *p, struct netif *)
{
    if (!hold_received) {
        Bytes b(p->tot_len);
        pbuf_copy_partial(p, b.data(), p->tot_len, 0);
        pbuf_free(p);
        return ERR_OK;
    }
    received.push_back(p);
    return ERR_OK;
}

Bytes frame(uint8_t tag, size_t len = 60)
{
    Bytes f(len, tag);
    // Broadcast destination, the peer's source, an unused EtherType.
    memset(f.data(), 0xFF, 6);
    const uint8_t src[6] = {0x52, 0x55, 0xC0, 0xA8, 0x17, 0x02};
    memcpy(f.data() + 6, src, 6);
    f[12] = 0x88;
    f[13] = 0xB5;
    return f;
}

class EthIf : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(boardtest::boot_with_log());
        MX_GPIO_Init();
        lwip_init();
        phy.set_backend(&wire);
        phy.attach();
        board_gpio_watch([this](GPIO_TypeDef *port, uint16_t pin, int level) {
            char p = board_gpio_port_letter(port);
            if ((p == 'E' && pin == GPIO_PIN_9) || (p == 'C' && pin == GPIO_PIN_0))
                pins.push_back({hostk::now(), p, level});
        });
    }

    // Frames still in the transmit descriptors hold their packet buffers;
    // give them back so the leak check sees only real leaks.
    void TearDown() override
    {
        if (board_eth::started()) HAL_ETH_Stop_IT(&heth);
        HAL_ETH_ReleaseTxPacket(&heth);
        phy.detach();
    }

    // Brings the interface up as the network bring-up does.
    void bring_up()
    {
        spawn([this] {
            LOCK_TCPIP_CORE();
            boardtest::add_board_netif(nif, ethernetif_init, record_input);
            UNLOCK_TCPIP_CORE();
            init_done_at = hostk::now();
        });
        run(300);
    }

    void start_link_thread()
    {
        osThreadAttr_t attr = {};
        attr.name = "EthLink";
        attr.stack_size = 2048;
        attr.priority = osPriorityBelowNormal;
        ASSERT_NE(osThreadNew(ethernet_link_thread, &nif, &attr), nullptr);
    }

    void run(uint64_t ms) { hostk::run_for(ms * kMs); }

    bool link_up() { return netif_is_link_up(&nif); }
    ETH_MACConfigTypeDef mac() { return board_eth::mac_config(); }

    struct PinEvent {
        hostk::TimeNs t;
        char port;
        int level;
    };
    EthPhy phy;
    Capture wire;
    struct netif nif = {};
    hostk::TimeNs init_done_at = 0;
    std::vector<PinEvent> pins;
};

TEST_F(EthIf, ResetPulsesThePhyAndStartsAtTheNegotiatedLink)
{
    bring_up();
    // PE9 low; 100 ms; PE9 high with PC0 low; 100 ms; PE9 low with PC0 high;
    // 50 ms. The pin set-up left both low already, so the PHY was held in
    // reset from the start.
    std::vector<std::string> seen;
    for (const PinEvent &e : pins) seen.push_back(std::to_string(e.t / kMs) + e.port + std::to_string(e.level));
    EXPECT_EQ(seen, (std::vector<std::string>{"100E1", "200E0", "200C1"}));
    EXPECT_GE(init_done_at, 250 * kMs);
    EXPECT_LT(init_done_at, 252 * kMs) << "the reset delays, then the PHY search and first state";
    EXPECT_FALSE(phy.in_reset());
    EXPECT_TRUE(board_eth::started());
    EXPECT_TRUE(link_up());
    EXPECT_TRUE(netif_is_up(&nif));
    EXPECT_EQ(mac().Speed, ETH_SPEED_100M);
    EXPECT_EQ(mac().DuplexMode, ETH_FULLDUPLEX_MODE);
    EXPECT_EQ(nif.mtu, 1500);
    EXPECT_EQ(nif.name[0], 's');
    EXPECT_EQ(nif.name[1], 't');
    const uint8_t expected_mac[6] = {0x00, 0x80, 0xE1, 0x00, 0x00, 0x00};
    EXPECT_EQ(memcmp(nif.hwaddr, expected_mac, 6), 0);
}

// First link state read at bring-up, and what it does to the MAC.
struct FirstState {
    const char *name;
    std::function<void(EthPhy &)> setup;
    bool up;
    uint32_t speed, duplex;
};

void PrintTo(const FirstState &s, std::ostream *os) { *os << s.name; }

class EthIfFirstState : public EthIf, public ::testing::WithParamInterface<FirstState> {};

TEST_P(EthIfFirstState, SetsTheMacFromTheState)
{
    GetParam().setup(phy);
    bring_up();
    EXPECT_EQ(link_up(), GetParam().up);
    EXPECT_EQ(board_eth::started(), GetParam().up);
    if (GetParam().up) {
        EXPECT_EQ(mac().Speed, GetParam().speed);
        EXPECT_EQ(mac().DuplexMode, GetParam().duplex);
    }
}

INSTANTIATE_TEST_SUITE_P(
    States, EthIfFirstState,
    ::testing::Values(
        FirstState{"Full100", [](EthPhy &p) { p.set_partner(EthPhy::Mode::Full100); }, true, ETH_SPEED_100M,
                   ETH_FULLDUPLEX_MODE},
        FirstState{"Half100", [](EthPhy &p) { p.set_partner(EthPhy::Mode::Half100); }, true, ETH_SPEED_100M,
                   ETH_HALFDUPLEX_MODE},
        FirstState{"Full10", [](EthPhy &p) { p.set_partner(EthPhy::Mode::Full10); }, true, ETH_SPEED_10M,
                   ETH_FULLDUPLEX_MODE},
        FirstState{"Half10", [](EthPhy &p) { p.set_partner(EthPhy::Mode::Half10); }, true, ETH_SPEED_10M,
                   ETH_HALFDUPLEX_MODE},
        // Negotiation still running: taken as 100 Mbit/s full duplex.
        FirstState{"AutonegPending",
                   [](EthPhy &p) {
                       p.set_partner(EthPhy::Mode::Half10);
                       p.set_autoneg_hold(true);
                   },
                   true, ETH_SPEED_100M, ETH_FULLDUPLEX_MODE},
        FirstState{"CableOut", [](EthPhy &p) { p.set_cable(false); }, false, 0, 0},
        // A PHY that does not answer: not found, the link stays down.
        FirstState{"PhySilent", [](EthPhy &p) { p.set_answering(false); }, false, 0, 0}),
    [](const ::testing::TestParamInfo<FirstState> &i) { return std::string(i.param.name); });

TEST_F(EthIf, MacSetUpFailureIsFatalOnlyWithAWorkingPhy)
{
    board_eth::set_init_fail(true);
    bring_up();
    run(1200);
    EXPECT_NE(serial_capture_text().find("unknown error"), std::string::npos) << serial_capture_text();
    EXPECT_FALSE(board_eth::started());
}

TEST_F(EthIf, MacSetUpFailureWithoutAPhyLeavesTheLinkDown)
{
    board_eth::set_init_fail(true);
    phy.set_answering(false);
    bring_up();
    run(1200);
    EXPECT_EQ(serial_capture_text().find("unknown error"), std::string::npos) << serial_capture_text();
    EXPECT_FALSE(link_up());
}

TEST_F(EthIf, LinkWatchFollowsCableAndSpeedWithin100ms)
{
    bring_up();
    start_link_thread();
    run(150);
    ASSERT_TRUE(link_up());

    phy.set_cable(false);
    hostk::TimeNs t = hostk::now();
    while (board_eth::started() && hostk::now() - t < 500 * kMs) run(1);
    EXPECT_LE(hostk::now() - t, 100 * kMs);
    EXPECT_FALSE(link_up());
    EXPECT_FALSE(netif_is_up(&nif));

    // Plugged into a 10 Mbit/s half-duplex peer: up within 100 ms of the PHY's link.
    phy.set_partner(EthPhy::Mode::Half10);
    phy.set_cable(true);
    t = hostk::now();
    while (!board_eth::started() && hostk::now() - t < 500 * kMs) run(1);
    EXPECT_LE(hostk::now() - t, EthPhy::kLinkDelay + 100 * kMs);
    EXPECT_TRUE(link_up());
    EXPECT_TRUE(netif_is_up(&nif));
    EXPECT_EQ(mac().Speed, ETH_SPEED_10M);
    EXPECT_EQ(mac().DuplexMode, ETH_HALFDUPLEX_MODE);

    // A PHY read error counts as link down; answering again brings it back.
    phy.set_answering(false);
    run(150);
    EXPECT_FALSE(link_up());
    EXPECT_FALSE(board_eth::started());
    phy.set_answering(true);
    run(150);
    EXPECT_TRUE(link_up());
    EXPECT_EQ(mac().Speed, ETH_SPEED_10M);
}

TEST_F(EthIf, NegotiationPendingCountsOnlyAfterARealLinkWasSeen)
{
    phy.set_autoneg_hold(true);
    bring_up();
    ASSERT_TRUE(link_up());  // state 6 at bring-up: up at 100/full
    start_link_thread();

    phy.set_cable(false);
    run(150);
    ASSERT_FALSE(link_up());
    phy.set_cable(true);
    run(1000);
    EXPECT_FALSE(link_up()) << "state 6 before any real link state must be ignored";
    EXPECT_FALSE(board_eth::started());

    phy.set_partner(EthPhy::Mode::Full10);
    phy.set_autoneg_hold(false);
    run(150);
    ASSERT_TRUE(link_up());
    EXPECT_EQ(mac().Speed, ETH_SPEED_10M);

    // Now a pending negotiation brings the link back with the last speed.
    phy.set_autoneg_hold(true);
    phy.set_partner(EthPhy::Mode::Half100);
    phy.set_cable(false);
    run(150);
    ASSERT_FALSE(link_up());
    phy.set_cable(true);
    run(150);
    EXPECT_TRUE(link_up());
    EXPECT_EQ(mac().Speed, ETH_SPEED_10M);
    EXPECT_EQ(mac().DuplexMode, ETH_FULLDUPLEX_MODE);
}

// A chain of n packet buffers of the given sizes.
struct pbuf *chain(const std::vector<uint16_t> &sizes, uint8_t first_byte = 1)
{
    struct pbuf *head = nullptr;
    uint8_t v = first_byte;
    for (uint16_t s : sizes) {
        struct pbuf *p = pbuf_alloc(PBUF_RAW, s, PBUF_RAM);
        for (uint16_t i = 0; i < s; i++) static_cast<uint8_t *>(p->payload)[i] = v++;
        if (head)
            pbuf_cat(head, p);
        else
            head = p;
    }
    return head;
}

TEST_F(EthIf, ChainsOfMoreThanEightBuffersAreRefused)
{
    bring_up();
    wire.frames.clear();
    spawn([this] {
        struct pbuf *nine = chain(std::vector<uint16_t>(9, 10));
        EXPECT_EQ(low_level_output(&nif, nine), -12);
        EXPECT_EQ(nine->ref, 1);  // nothing kept by the driver
        pbuf_free(nine);

        struct pbuf *eight = chain({14, 10, 10, 10, 10, 10, 10, 6});
        EXPECT_EQ(low_level_output(&nif, eight), ERR_OK);
        pbuf_free(eight);
    });
    run(10);
    ASSERT_EQ(wire.frames.size(), 1u);
    Bytes expect(80);
    for (size_t i = 0; i < expect.size(); i++) expect[i] = uint8_t(1 + i);
    EXPECT_EQ(wire.frames[0], expect) << "the eight pieces leave as one frame, in order";
}

TEST_F(EthIf, BusyDescriptorsAreWaitedForThenTheFrameGoesOut)
{
    bring_up();
    wire.frames.clear();
    std::vector<err_t> results;
    spawn([this, &results] {
        HAL_ETH_ReleaseTxPacket(&heth);
        std::vector<struct pbuf *> sent;
        for (int i = 0; i < 9; i++) {
            struct pbuf *p = chain({60}, uint8_t(i * 16));
            results.push_back(low_level_output(&nif, p));
            sent.push_back(p);
        }
        for (struct pbuf *p : sent) pbuf_free(p);
    });
    uint64_t busy_before = board_eth::stats().tx_busy;
    run(10);
    EXPECT_EQ(results, std::vector<err_t>(9, ERR_OK));
    EXPECT_GE(board_eth::stats().tx_busy, busy_before + 1) << "the ninth frame found every descriptor in use";
    ASSERT_EQ(wire.frames.size(), 9u);
    for (int i = 0; i < 9; i++) EXPECT_EQ(wire.frames[size_t(i)][0], uint8_t(i * 16));
    EXPECT_EQ(ethernetif_tx_drops(), 0u);
}

TEST_F(EthIf, StuckTransmitterGivesUpAfterBoundedWaitsAndTheLinkWatchReportsIt)
{
    bring_up();
    start_link_thread();
    run(10);
    board_eth::set_tx_stall(true);
    err_t last = ERR_OK;
    uint32_t waited = 0;
    struct pbuf *ninth = nullptr;
    spawn([&] {
        HAL_ETH_ReleaseTxPacket(&heth);
        osSemaphoreAcquire(TxPktSemaphore, 0);  // no completion pending
        for (int i = 0; i < 8; i++) {
            struct pbuf *p = chain({60});
            EXPECT_EQ(low_level_output(&nif, p), ERR_OK);
            pbuf_free(p);
        }
        ninth = chain({60});
        uint32_t t0 = osKernelGetTickCount();
        last = low_level_output(&nif, ninth);
        waited = osKernelGetTickCount() - t0;
    });
    serial_capture_clear();
    run(ETH_TX_BUSY_ATTEMPTS * ETH_DMA_TRANSMIT_TIMEOUT + 300);
    EXPECT_EQ(last, -12);
    EXPECT_EQ(waited, ETH_TX_BUSY_ATTEMPTS * ETH_DMA_TRANSMIT_TIMEOUT);
    ASSERT_NE(ninth, nullptr);
    EXPECT_EQ(ninth->ref, 1) << "the dropped frame keeps no reference in the driver";
    pbuf_free(ninth);
    EXPECT_EQ(ethernetif_tx_drops(), 1u);
    EXPECT_NE(serial_capture_text().find("W/ETH"), std::string::npos) << serial_capture_text();
    EXPECT_NE(serial_capture_text().find("1 frames dropped on transmit"), std::string::npos);
}

// Frames the stack keeps (a reader that does not read) no longer take the
// receive pool with them: past the first spare buffers each frame is copied
// into the stack's memory, so the descriptors are always refilled. When that
// memory is full too, frames are dropped at the driver, never left in the
// descriptors, and reception goes on the moment memory is back.
TEST_F(EthIf, HeldFramesNeverStarveTheDescriptors)
{
    bring_up();
    received.clear();
    const uint64_t lost_before = board_eth::stats().rx_no_buffer;
    const uint32_t copies_before = ethernetif_rx_copies();
    // What the bring-up itself holds (its announcement in the transmit
    // descriptors).
    const mem_size_t heap_before = lwip_stats.mem.used;
    for (int i = 1; i <= 40; i++) {
        Bytes f = frame(uint8_t(i));
        phy.deliver(f.data(), f.size());
        run(1);
    }
    ASSERT_EQ(received.size(), 40u) << "every small frame was taken while the stack held them all";
    for (size_t i = 0; i < received.size(); i++) {
        EXPECT_EQ(received[i]->tot_len, 60);
        EXPECT_EQ(static_cast<uint8_t *>(received[i]->payload)[20], uint8_t(i + 1)) << "in order, none twice";
    }
    EXPECT_EQ(board_eth::stats().rx_no_buffer, lost_before) << "no frame found an empty descriptor";
    EXPECT_EQ(RxAllocStatus, RX_ALLOC_OK);
    EXPECT_GE(ethernetif_rx_free(), ETH_RX_SPARE_MIN) << "the spare buffers stay in the pool";
    EXPECT_GE(ethernetif_rx_copies() - copies_before, 40u - (ETH_RX_BUFFER_CNT - ETH_RX_DESC_CNT));

    // Full-size frames until the stack's heap and pool are full as well.
    const uint32_t drops_before = ethernetif_rx_drops();
    for (int i = 0; i < 30; i++) {
        Bytes f = frame(uint8_t(100 + i), 1500);
        phy.deliver(f.data(), f.size());
        run(1);
    }
    EXPECT_GT(ethernetif_rx_drops(), drops_before) << "the stack's memory ran out";
    EXPECT_EQ(board_eth::stats().rx_no_buffer, lost_before) << "yet the descriptors were refilled";
    EXPECT_GT(lwip_stats.mem.err + lwip_stats.memp[MEMP_PBUF_POOL]->err, 0u);

    // The stack lets go of everything: its memory is free again and the next
    // frame is taken at once.
    std::vector<struct pbuf *> back = received;
    received.clear();
    spawn([back] {
        for (struct pbuf *p : back) pbuf_free(p);
    });
    run(2);
    EXPECT_EQ(lwip_stats.mem.used, heap_before);
    EXPECT_EQ(lwip_stats.memp[MEMP_PBUF_POOL]->used, 0u);
    EXPECT_EQ(ethernetif_rx_free(), ETH_RX_BUFFER_CNT - ETH_RX_DESC_CNT);
    Bytes f = frame(99);
    phy.deliver(f.data(), f.size());
    run(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(static_cast<uint8_t *>(received[0]->payload)[20], 99);
    for (struct pbuf *p : received) pbuf_free(p);
    received.clear();
}

} // namespace
