// The Ethernet MAC of the simulated board with its DMA descriptor rings
// (8 receive, 8 transmit), the MDIO master, and its interrupt.
#include "board_eth.h"

#include <cstring>
#include <deque>
#include <vector>

#include "hal_eth.h"
#include "host_kernel.h"

// Simulates one Ethernet MAC behind the HAL_ETH calls, with all its state in the single object m.
// A received frame is copied by board_eth::receive into a buffer that refill borrowed from the
// interface, and HAL_ETH_ReadData later hands that buffer over. A sent frame is copied, scheduled
// for the time its last bit leaves the wire, then passed to the attached Phy;
// HAL_ETH_ReleaseTxPacket gives the packet back afterwards. Both directions set a pending flag and
// raise the interrupt, which HAL_ETH_IRQHandler turns into callbacks. HAL_ETH_Init must succeed
// before HAL_ETH_Start_IT, and frames move only while started.
struct ETH_TypeDef {
    int number;
};
static ETH_TypeDef eth_regs{1};
ETH_TypeDef *const ETH = &eth_regs;

namespace {

// One MDIO frame: 64 bits at the 2.5 MHz management clock, polled.
constexpr hostk::TimeNs kMdioNs = 26 * hostk::kNsPerUs;
// Preamble with start delimiter, FCS, inter-frame gap.
constexpr uint32_t kFrameOverhead = 8 + 4 + 12;
// Without the FCS, which kFrameOverhead adds: 60 + 4 gives Ethernet's 64-byte minimum.
constexpr uint32_t kMinFrame = 60;

// A descriptor goes Empty to Ready in refill, Ready to Full in receive, and back to Empty in
// HAL_ETH_ReadData.
enum class RxState { Empty, Ready, Full };
struct RxDesc {
    uint8_t *buf = nullptr;
    RxState state = RxState::Empty;
    uint32_t len = 0;
};

struct TxPacket {
    uint32_t descs = 0;
    // The caller's pData: identifies the packet at completion and is what HAL_ETH_TxFreeCallback
    // gets back.
    void *data = nullptr;
    bool done = false;
};

struct Mac {
    ETH_HandleTypeDef *h = nullptr;
    bool inited = false;
    bool started = false;
    ETH_MACConfigTypeDef cfg{ETH_SPEED_100M, ETH_FULLDUPLEX_MODE};
    RxDesc rx[ETH_RX_DESC_CNT];
    // Next descriptor to receive into, to read out, and to give a buffer; each wraps on its own at
    // ETH_RX_DESC_CNT.
    uint32_t rx_dma = 0, rx_app = 0, rx_build = 0;
    std::deque<TxPacket> tx;
    // Descriptors held by the packets in tx, finished ones included until they are released.
    uint32_t tx_used = 0;
    // When the last scheduled frame leaves the wire; a later frame starts no earlier.
    hostk::TimeNs tx_line_free = 0;
    uint64_t generation = 0; // bumped at stop: completions of older frames are void
    bool rx_it = false, tx_it = false;
    uint32_t dma_err = 0;
    bool tx_stall = false;
    bool refilling = false;
    bool init_fail = false;
    board_eth::Phy *phy = nullptr;
    board_eth::Stats st{};
};

Mac m;

void raise()
{
    if (m.started) hostk::irq_raise(ETH_IRQn);
}

// Gives every descriptor without a buffer a fresh one from the interface,
// in ring order, until it has none to lend.
// An interrupt unmasked inside the allocate callback may let another thread
// read (and refill) meanwhile; the outer refill then finishes the ring.
void refill()
{
    if (m.refilling) return;
    m.refilling = true;
    for (uint32_t n = 0; n < ETH_RX_DESC_CNT; n++) {
        RxDesc &d = m.rx[m.rx_build];
        // The ring is filled without gaps, so the first descriptor still in use ends the work.
        if (d.state != RxState::Empty) break;
        uint8_t *buf = nullptr;
        HAL_ETH_RxAllocateCallback(&buf);
        // rx_build has not moved, so the next refill tries this same descriptor again.
        if (!buf) break;
        d.buf = buf;
        d.state = RxState::Ready;
        m.rx_build = (m.rx_build + 1) % ETH_RX_DESC_CNT;
    }
    m.refilling = false;
}

// Time on the wire: 60 bytes at 100 Mbit/s are (60 + 24) * 8 * 10 = 6720 ns, and ten times that at
// 10 Mbit/s.
hostk::TimeNs frame_ns(uint32_t len)
{
    uint32_t bytes = (len < kMinFrame ? kMinFrame : len) + kFrameOverhead;
    uint64_t bit_ns = m.cfg.Speed == ETH_SPEED_100M ? 10 : 100;
    return hostk::TimeNs(bytes) * 8 * bit_ns;
}

} // namespace

namespace board_eth {

void attach(Phy *phy) { m.phy = phy; }

bool receive(const uint8_t *frame, size_t len)
{
    // Zero until HAL_ETH_Init succeeds.
    uint32_t cap = m.h ? m.h->Init.RxBuffLen : 0;
    if (!m.started || len == 0 || len > cap) {
        m.st.rx_dropped++;
        return false;
    }
    RxDesc &d = m.rx[m.rx_dma];
    // The DMA has caught up with the reader or the pool ran dry: the frame is lost, and the error
    // interrupt reports it.
    if (d.state != RxState::Ready) {
        m.st.rx_no_buffer++;
        m.dma_err |= ETH_DMACSR_RBU;
        raise();
        return false;
    }
    memcpy(d.buf, frame, len);
    d.len = uint32_t(len);
    d.state = RxState::Full;
    m.rx_dma = (m.rx_dma + 1) % ETH_RX_DESC_CNT;
    m.st.rx_frames++;
    // Set before raise, since the handler acts only on the flags it finds.
    m.rx_it = true;
    raise();
    return true;
}

bool started() { return m.started; }
ETH_MACConfigTypeDef mac_config() { return m.cfg; }
void set_tx_stall(bool stall) { m.tx_stall = stall; }
void set_init_fail(bool fail) { m.init_fail = fail; }
Stats stats() { return m.st; }

void reset_for_test()
{
    Phy *phy = m.phy;
    m.generation++;
    uint64_t gen = m.generation;
    m = Mac{};
    // Carried over rather than restarted at 0, so completions scheduled before the reset can never
    // match a new generation.
    m.generation = gen;
    m.phy = phy;
}

} // namespace board_eth

extern "C" {

HAL_StatusTypeDef HAL_ETH_Init(ETH_HandleTypeDef *heth)
{
    if (!heth) return HAL_ERROR;
    HAL_ETH_MspInit(heth);
    if (m.init_fail || !heth->Init.MACAddr || !heth->Init.RxDesc || !heth->Init.TxDesc || heth->Init.RxBuffLen == 0 ||
        heth->Init.RxBuffLen > ETH_MAX_PACKET_SIZE) {
        heth->ErrorCode = HAL_ETH_ERROR_PARAM;
        heth->gState = HAL_ETH_STATE_ERROR;
        return HAL_ERROR;
    }
    m.h = heth;
    m.inited = true;
    heth->ErrorCode = HAL_ETH_ERROR_NONE;
    heth->DMAErrorCode = 0;
    heth->MACErrorCode = 0;
    heth->gState = HAL_ETH_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_ETH_Start_IT(ETH_HandleTypeDef *heth)
{
    if (!m.inited || heth != m.h || m.started) return HAL_ERROR;
    // Before started is set, so the first frame already finds buffers.
    refill();
    m.started = true;
    m.st.starts++;
    heth->gState = HAL_ETH_STATE_STARTED;
    hostk::safe_point();
    return HAL_OK;
}

HAL_StatusTypeDef HAL_ETH_Stop_IT(ETH_HandleTypeDef *heth)
{
    if (!m.inited || heth != m.h || !m.started) return HAL_ERROR;
    m.started = false;
    m.st.stops++;
    // Frames not yet on the wire are abandoned; their descriptors come back
    // through the next release.
    m.generation++;
    // Marked done without being counted as sent; this also frees the descriptors of frames held by
    // tx_stall.
    for (TxPacket &p : m.tx) p.done = true;
    m.rx_it = m.tx_it = false;
    m.dma_err = 0;
    heth->gState = HAL_ETH_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_ETH_Transmit_IT(ETH_HandleTypeDef *heth, ETH_TxPacketConfig *config)
{
    if (!config || heth != m.h || !m.started) {
        if (heth) heth->ErrorCode |= HAL_ETH_ERROR_PARAM;
        return HAL_ERROR;
    }
    uint32_t n = 0;
    size_t total = 0;
    for (ETH_BufferTypeDef *b = config->TxBuffer; b; b = b->next) {
        n++;
        total += b->len;
        // Stops an overlong chain at the first buffer too many.
        if (n > ETH_TX_DESC_CNT) break;
    }
    if (n == 0 || n > ETH_TX_DESC_CNT || total > ETH_MAX_PACKET_SIZE) {
        heth->ErrorCode |= HAL_ETH_ERROR_PARAM;
        return HAL_ERROR;
    }
    // One descriptor per buffer: with 6 in use, a chain of 3 is refused as busy, though it would
    // fit an empty ring.
    if (m.tx_used + n > ETH_TX_DESC_CNT) {
        heth->ErrorCode |= HAL_ETH_ERROR_BUSY;
        m.st.tx_busy++;
        return HAL_ERROR;
    }
    // The DMA reads the buffers while they are still the packet's own; the
    // packet stays referenced until HAL_ETH_TxFreeCallback.
    std::vector<uint8_t> frame;
    frame.reserve(total);
    for (ETH_BufferTypeDef *b = config->TxBuffer; b; b = b->next)
        frame.insert(frame.end(), b->buffer, b->buffer + b->len);
    m.tx.push_back(TxPacket{n, config->pData, false});
    m.tx_used += n;
    // Accepted but never completed, so the descriptors stay taken and later frames soon meet the
    // busy case.
    if (m.tx_stall) return HAL_OK;

    hostk::TimeNs start = m.tx_line_free > hostk::now() ? m.tx_line_free : hostk::now();
    hostk::TimeNs end = start + frame_ns(uint32_t(frame.size()));
    m.tx_line_free = end;
    uint64_t gen = m.generation;
    void *data = config->pData;
    hostk::at(end, [gen, data, frame = std::move(frame)] {
        // The MAC was stopped or reset since this frame was queued.
        if (gen != m.generation) return;
        // The same data may be queued twice; the oldest unfinished entry is the one completing.
        for (TxPacket &p : m.tx)
            if (!p.done && p.data == data) {
                p.done = true;
                break;
            }
        m.st.tx_frames++;
        if (m.phy) m.phy->transmit(frame.data(), frame.size());
        m.tx_it = true;
        raise();
    });
    return HAL_OK;
}

HAL_StatusTypeDef HAL_ETH_ReadData(ETH_HandleTypeDef *heth, void **app_buff)
{
    if (heth != m.h || !m.started || !app_buff) return HAL_ERROR;
    RxDesc &d = m.rx[m.rx_app];
    HAL_StatusTypeDef result = HAL_ERROR;
    if (d.state == RxState::Full) {
        void *start = nullptr, *end = nullptr;
        HAL_ETH_RxLinkCallback(&start, &end, d.buf, uint16_t(d.len));
        // Emptied before refill runs, so this descriptor can get a new buffer in the same call.
        d = RxDesc{};
        m.rx_app = (m.rx_app + 1) % ETH_RX_DESC_CNT;
        *app_buff = start;
        result = HAL_OK;
    }
    // Also when no frame was waiting: this is how buffers returned to the pool reach a ring that
    // had run dry.
    refill();
    return result;
}

HAL_StatusTypeDef HAL_ETH_ReleaseTxPacket(ETH_HandleTypeDef *heth)
{
    if (heth != m.h) return HAL_ERROR;
    // Releases in queue order and stops at the first unfinished packet.
    while (!m.tx.empty() && m.tx.front().done) {
        TxPacket p = m.tx.front();
        m.tx.pop_front();
        // The entry is off the queue and its descriptors are free before the callback runs.
        m.tx_used -= p.descs;
        HAL_ETH_TxFreeCallback(static_cast<uint32_t *>(p.data));
    }
    return HAL_OK;
}

HAL_StatusTypeDef HAL_ETH_GetMACConfig(ETH_HandleTypeDef *heth, ETH_MACConfigTypeDef *mac)
{
    if (heth != m.h || !mac) return HAL_ERROR;
    *mac = m.cfg;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_ETH_SetMACConfig(ETH_HandleTypeDef *heth, ETH_MACConfigTypeDef *mac)
{
    if (heth != m.h || !mac) return HAL_ERROR;
    // Frames already scheduled keep their end time; a new speed counts from the next one.
    m.cfg = *mac;
    return HAL_OK;
}

void HAL_ETH_SetMDIOClockRange(ETH_HandleTypeDef *) {}

HAL_StatusTypeDef HAL_ETH_ReadPHYRegister(ETH_HandleTypeDef *, uint32_t phy_addr, uint32_t phy_reg, uint32_t *value)
{
    // The bus time passes even when the access then fails.
    hostk::busy(kMdioNs);
    uint16_t v = 0;
    if (!value || !m.phy || phy_addr > 31 || phy_reg > 31 || !m.phy->mdio_read(phy_addr, phy_reg, v)) return HAL_ERROR;
    *value = v;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_ETH_WritePHYRegister(ETH_HandleTypeDef *, uint32_t phy_addr, uint32_t phy_reg, uint32_t value)
{
    hostk::busy(kMdioNs);
    if (!m.phy || phy_addr > 31 || phy_reg > 31 || !m.phy->mdio_write(phy_addr, phy_reg, uint16_t(value)))
        return HAL_ERROR;
    return HAL_OK;
}

uint32_t HAL_ETH_GetDMAError(ETH_HandleTypeDef *heth) { return heth ? heth->DMAErrorCode : 0; }
uint32_t HAL_ETH_GetError(ETH_HandleTypeDef *heth) { return heth ? heth->ErrorCode : 0; }

void HAL_ETH_IRQHandler(ETH_HandleTypeDef *heth)
{
    if (heth != m.h) return;
    if (m.rx_it) {
        // Cleared before the callback, so a frame arriving during it sets the flag again and is
        // not missed.
        m.rx_it = false;
        HAL_ETH_RxCpltCallback(heth);
    }
    if (m.tx_it) {
        m.tx_it = false;
        HAL_ETH_TxCpltCallback(heth);
    }
    if (m.dma_err) {
        heth->ErrorCode |= HAL_ETH_ERROR_DMA;
        heth->DMAErrorCode = m.dma_err;
        m.dma_err = 0;
        HAL_ETH_ErrorCallback(heth);
    }
}

// No data cache on the host: received bytes are already where the CPU reads.
void SCB_InvalidateDCache_by_Addr(void *, int32_t) {}

} // extern "C"
