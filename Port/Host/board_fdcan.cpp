// The CAN controller (FDCAN1) of the simulated board in classic-CAN use.
//
// What the firmware can rely on, as on the board: a transmit FIFO served in
// order, receive FIFOs that drop a frame arriving when they are full, one
// standard filter element per configured slot with the reset global filter
// (frames matching no element go to receive FIFO 0), no automatic
// retransmission, and an error code that only ever gains bits while the
// controller runs. The bus itself (timing, arbitration, the other nodes)
// lives behind board_fdcan::Wire.
#include "board_fdcan.h"

#include <cstring>

#include "hal_fdcan.h"
#include "host_kernel.h"

struct FDCAN_GlobalTypeDef {
    int number;
};
static FDCAN_GlobalTypeDef fdcan1_regs{1};
FDCAN_GlobalTypeDef *const FDCAN1 = &fdcan1_regs;

namespace {

constexpr uint32_t kMaxTx = 32;
constexpr uint32_t kMaxRx = 64;
constexpr uint32_t kMaxStdFilters = 128;

template <uint32_t N> struct Ring {
    board_fdcan::Frame f[N];
    uint32_t head = 0, count = 0, cap = 0;
    bool full() const { return count >= cap; }
    board_fdcan::Frame &front() { return f[head]; }
    void pop()
    {
        head = (head + 1) % N;
        --count;
    }
};

struct RxEntry {
    board_fdcan::Frame frame;
    uint32_t filter_index;
    bool matched;
};

struct RxFifo {
    RxEntry e[kMaxRx];
    uint32_t head = 0, count = 0, cap = 0;
    uint32_t new_events = 0; // new-message notifications not yet serviced
    uint32_t full_events = 0;
    uint32_t lost_events = 0;
};

struct Filter {
    uint32_t config = FDCAN_FILTER_DISABLE;
    uint32_t id = 0, mask = 0;
};

struct Controller {
    FDCAN_HandleTypeDef *h = nullptr;
    bool started = false;
    uint32_t active_its = 0;
    Filter filters[kMaxStdFilters];
    uint32_t filter_count = 0;
    Ring<kMaxTx> tx;
    bool on_bus = false; // tx head is being transmitted
    RxFifo rx[2];
    board_fdcan::Wire *wire = nullptr;
    board_fdcan::Stats st{};
};

Controller c;
board_fdcan::Hooks hooks{};
bool hooks_replaced = false;

void call_rx0(FDCAN_HandleTypeDef *h, uint32_t its)
{
    if (hooks_replaced)
        hooks.rx_fifo0(h, its);
    else
        HAL_FDCAN_RxFifo0Callback(h, its);
}
void call_rx1(FDCAN_HandleTypeDef *h, uint32_t its)
{
    if (hooks_replaced)
        hooks.rx_fifo1(h, its);
    else
        HAL_FDCAN_RxFifo1Callback(h, its);
}
void call_error(FDCAN_HandleTypeDef *h)
{
    if (hooks_replaced)
        hooks.error(h);
    else
        HAL_FDCAN_ErrorCallback(h);
}

void set_error(uint32_t bits)
{
    if (c.h) c.h->ErrorCode |= bits;
}

bool valid(FDCAN_HandleTypeDef *h) { return h != nullptr && h == c.h; }

void lone_tx();

void offer_tx()
{
    if (!c.started || c.on_bus || c.tx.count == 0) return;
    if (c.wire)
        c.wire->tx_pending();
    else
        lone_tx();
}

// Nobody else on the bus: the frame goes out and nobody acknowledges it.
void lone_tx()
{
    board_fdcan::Frame f;
    if (!board_fdcan::tx_take(f)) return;
    hostk::after(board_fdcan::frame_bits(f) * board_fdcan::kBitNs, [] { board_fdcan::tx_done(false); });
}

void raise_if_pending()
{
    const RxFifo &f0 = c.rx[0];
    const RxFifo &f1 = c.rx[1];
    bool pend = (f0.new_events && (c.active_its & FDCAN_IT_RX_FIFO0_NEW_MESSAGE)) ||
                (f0.full_events && (c.active_its & FDCAN_IT_RX_FIFO0_FULL)) ||
                (f0.lost_events && (c.active_its & FDCAN_IT_RX_FIFO0_MESSAGE_LOST)) ||
                (f1.new_events && (c.active_its & FDCAN_IT_RX_FIFO1_NEW_MESSAGE));
    if (pend) hostk::irq_raise(FDCAN1_IT0_IRQn);
}

// Which receive FIFO a frame goes to: the first enabled element that matches
// decides; a frame matching none is accepted into FIFO 0 (reset setting of
// the global filter). Returns -1 for a frame rejected by its element.
int route(uint32_t id, uint32_t &index, bool &matched)
{
    for (uint32_t i = 0; i < c.filter_count; ++i) {
        const Filter &fl = c.filters[i];
        if (fl.config == FDCAN_FILTER_DISABLE) continue;
        if ((id & fl.mask) != (fl.id & fl.mask)) continue;
        index = i;
        matched = true;
        return fl.config == FDCAN_FILTER_TO_RXFIFO1 ? 1 : 0;
    }
    index = 0;
    matched = false;
    return 0;
}

} // namespace

namespace board_fdcan {

static uint32_t count_frame_bits(const Frame &f);

// The frame's data bytes within its length, as one word (byte i in bits
// 8i..8i+7), the rest zero.
static uint64_t data_word(const Frame &f, uint8_t len)
{
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "data bytes read as a little-endian word");
    uint64_t data;
    std::memcpy(&data, f.data, 8);
    return len >= 8 ? data : data & ((uint64_t(1) << (8u * len)) - 1u);
}

uint32_t frame_bits(const Frame &f)
{
    // The same frames go out over and over (a motor's poll, its feedback):
    // remember the last frame seen per identifier (bits 0: none yet).
    // The data bytes past the length do not count.
    struct Seen {
        uint64_t data;
        uint8_t len;
        uint32_t bits;
    };
    static Seen seen[0x800];
    Seen &s = seen[f.id & 0x7FFu];
    const uint8_t len = f.len > 8 ? 8 : f.len;
    const uint64_t data = data_word(f, len);
    if (s.bits != 0 && s.len == len && s.data == data) return s.bits;
    s.len = len;
    s.data = data;
    s.bits = count_frame_bits(f);
    return s.bits;
}

static uint32_t count_frame_bits(const Frame &f)
{
    // Bits from start of frame to the end of the CRC, where stuffing applies.
    uint8_t bits[19 + 64 + 15];
    uint32_t n = 0;
    uint32_t len = f.len > 8 ? 8 : f.len;
    auto put = [&](uint32_t v, int count) {
        for (int i = count - 1; i >= 0; --i) bits[n++] = uint8_t((v >> i) & 1u);
    };
    put(0, 1); // start of frame
    put(f.id & 0x7FFu, 11);
    put(0, 1); // RTR: data frame
    put(0, 1); // IDE: standard
    put(0, 1); // r0
    put(len, 4);
    for (uint32_t i = 0; i < len; ++i) put(f.data[i], 8);
    uint32_t crc = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t next = bits[i] ^ ((crc >> 14) & 1u);
        crc = (crc << 1) & 0x7FFFu;
        if (next) crc ^= 0x4599u;
    }
    put(crc, 15);
    uint32_t stuffed = 0, run = 0;
    uint8_t last = 2;
    for (uint32_t i = 0; i < n; ++i) {
        if (bits[i] == last) {
            if (++run == 5) {
                // The stuff bit is the complement and starts a new run.
                ++stuffed;
                last = uint8_t(!bits[i]);
                run = 1;
            }
        } else {
            last = bits[i];
            run = 1;
        }
    }
    // CRC delimiter, ACK slot and delimiter, end of frame, interframe space.
    return n + stuffed + 1 + 2 + 7 + 3;
}

void attach(Wire *wire)
{
    c.wire = wire;
    offer_tx();
}

const Frame *tx_head()
{
    if (!c.started || c.on_bus || c.tx.count == 0) return nullptr;
    return &c.tx.front();
}

bool tx_peek(Frame &f)
{
    if (!c.started || c.on_bus || c.tx.count == 0) return false;
    f = c.tx.front();
    return true;
}

bool tx_take(Frame &f)
{
    if (!c.started || c.on_bus || c.tx.count == 0) return false;
    f = c.tx.front();
    c.on_bus = true;
    return true;
}

void tx_done(bool acknowledged)
{
    if (!c.on_bus) return;
    c.on_bus = false;
    c.tx.pop();
    if (acknowledged) {
        c.st.tx_ok++;
    } else {
        c.st.tx_failed++;
        set_error(HAL_FDCAN_ERROR_PROTOCOL_ARBT);
    }
    offer_tx();
}

bool receive(const Frame &f)
{
    if (!c.started) return false;
    uint32_t index = 0;
    bool matched = false;
    int which = route(f.id, index, matched);
    RxFifo &fifo = c.rx[which];
    if (fifo.count >= fifo.cap) {
        c.st.rx_lost++;
        if (fifo.cap) fifo.lost_events++;
        raise_if_pending();
        return true;
    }
    RxEntry &e = fifo.e[(fifo.head + fifo.count++) % kMaxRx];
    // What the message RAM holds past a short frame's length is not
    // defined on the board; here it reads as zero.
    e.frame.id = f.id;
    e.frame.len = f.len > 8 ? 8 : f.len;
    const uint64_t data = data_word(f, e.frame.len);
    std::memcpy(e.frame.data, &data, 8);
    e.filter_index = index;
    e.matched = matched;
    fifo.new_events++;
    if (fifo.count == fifo.cap) fifo.full_events++;
    c.st.rx_stored++;
    raise_if_pending();
    return true;
}

bool started() { return c.started; }

Stats stats() { return c.st; }

void reset_for_test() { c = Controller{}; }

void set_hooks_for_test(const Hooks *h)
{
    hooks_replaced = h != nullptr;
    if (h) hooks = *h;
}

} // namespace board_fdcan

extern "C" {

HAL_StatusTypeDef HAL_FDCAN_Init(FDCAN_HandleTypeDef *h)
{
    if (h == nullptr) return HAL_ERROR;
    if (h->Instance != FDCAN1 || h->Init.FrameFormat != FDCAN_FRAME_CLASSIC || h->Init.TxFifoQueueElmtsNbr > kMaxTx ||
        h->Init.RxFifo0ElmtsNbr > kMaxRx || h->Init.RxFifo1ElmtsNbr > kMaxRx ||
        h->Init.StdFiltersNbr > kMaxStdFilters || h->Init.TxFifoQueueMode != FDCAN_TX_FIFO_OPERATION) {
        h->ErrorCode |= HAL_FDCAN_ERROR_PARAM;
        return HAL_ERROR;
    }
    if (c.started && c.h == h) {
        h->ErrorCode |= HAL_FDCAN_ERROR_NOT_READY;
        return HAL_ERROR;
    }
    board_fdcan::Wire *wire = c.wire;
    board_fdcan::Stats st = c.st;
    c = Controller{};
    c.wire = wire;
    c.st = st;
    c.h = h;
    c.tx.cap = h->Init.TxFifoQueueElmtsNbr;
    c.rx[0].cap = h->Init.RxFifo0ElmtsNbr;
    c.rx[1].cap = h->Init.RxFifo1ElmtsNbr;
    c.filter_count = h->Init.StdFiltersNbr;
    h->ErrorCode = HAL_FDCAN_ERROR_NONE;
    h->State = HAL_FDCAN_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_FDCAN_Start(FDCAN_HandleTypeDef *h)
{
    if (!valid(h) || h->State != HAL_FDCAN_STATE_READY) {
        if (h) h->ErrorCode |= HAL_FDCAN_ERROR_NOT_READY;
        return HAL_ERROR;
    }
    h->State = HAL_FDCAN_STATE_BUSY;
    c.started = true;
    h->ErrorCode = HAL_FDCAN_ERROR_NONE;
    offer_tx();
    return HAL_OK;
}

HAL_StatusTypeDef HAL_FDCAN_ConfigFilter(FDCAN_HandleTypeDef *h, const FDCAN_FilterTypeDef *filter)
{
    if (!valid(h) || filter == nullptr) {
        if (h) h->ErrorCode |= HAL_FDCAN_ERROR_NOT_INITIALIZED;
        return HAL_ERROR;
    }
    if (filter->IdType != FDCAN_STANDARD_ID || filter->FilterType != FDCAN_FILTER_MASK ||
        filter->FilterIndex >= c.filter_count || filter->FilterConfig > FDCAN_FILTER_TO_RXFIFO1 ||
        filter->FilterID1 > 0x7FFu || filter->FilterID2 > 0x7FFu) {
        h->ErrorCode |= HAL_FDCAN_ERROR_PARAM;
        return HAL_ERROR;
    }
    Filter &fl = c.filters[filter->FilterIndex];
    fl.config = filter->FilterConfig;
    fl.id = filter->FilterID1;
    fl.mask = filter->FilterID2;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_FDCAN_ActivateNotification(FDCAN_HandleTypeDef *h, uint32_t active_its, uint32_t buffer_indexes)
{
    (void)buffer_indexes;
    if (!valid(h)) {
        if (h) h->ErrorCode |= HAL_FDCAN_ERROR_NOT_INITIALIZED;
        return HAL_ERROR;
    }
    c.active_its |= active_its;
    raise_if_pending();
    return HAL_OK;
}

HAL_StatusTypeDef HAL_FDCAN_AddMessageToTxFifoQ(FDCAN_HandleTypeDef *h, const FDCAN_TxHeaderTypeDef *header,
                                                const uint8_t *data)
{
    HAL_StatusTypeDef result = HAL_OK;
    if (!valid(h) || !c.started) {
        if (h) h->ErrorCode |= HAL_FDCAN_ERROR_NOT_STARTED;
        result = HAL_ERROR;
    } else if (header == nullptr || header->IdType != FDCAN_STANDARD_ID || header->TxFrameType != FDCAN_DATA_FRAME ||
               header->Identifier > 0x7FFu || header->DataLength > 8 || (header->DataLength > 0 && data == nullptr) ||
               header->FDFormat != FDCAN_CLASSIC_CAN) {
        h->ErrorCode |= HAL_FDCAN_ERROR_PARAM;
        result = HAL_ERROR;
    } else if (c.tx.full()) {
        h->ErrorCode |= HAL_FDCAN_ERROR_FIFO_FULL;
        result = HAL_ERROR;
    } else {
        // Straight into the FIFO's slot; the bytes past the length are zero.
        board_fdcan::Frame &f = c.tx.f[(c.tx.head + c.tx.count++) % kMaxTx];
        f.id = header->Identifier;
        f.len = uint8_t(header->DataLength);
        uint64_t word = 0;
        if (f.len == 8)
            std::memcpy(&word, data, 8);
        else if (f.len)
            std::memcpy(&word, data, f.len);
        std::memcpy(f.data, &word, 8);
        offer_tx();
    }
    if (result != HAL_OK) c.st.tx_refused++;
    hostk::safe_point();
    return result;
}

HAL_StatusTypeDef HAL_FDCAN_GetRxMessage(FDCAN_HandleTypeDef *h, uint32_t rx_location, FDCAN_RxHeaderTypeDef *header,
                                         uint8_t *data)
{
    if (!valid(h)) {
        if (h) h->ErrorCode |= HAL_FDCAN_ERROR_NOT_INITIALIZED;
        return HAL_ERROR;
    }
    if ((rx_location != FDCAN_RX_FIFO0 && rx_location != FDCAN_RX_FIFO1) || header == nullptr || data == nullptr) {
        h->ErrorCode |= HAL_FDCAN_ERROR_PARAM;
        return HAL_ERROR;
    }
    RxFifo &fifo = c.rx[rx_location == FDCAN_RX_FIFO0 ? 0 : 1];
    if (fifo.count == 0) {
        h->ErrorCode |= HAL_FDCAN_ERROR_FIFO_EMPTY;
        return HAL_ERROR;
    }
    const RxEntry &e = fifo.e[fifo.head];
    fifo.head = (fifo.head + 1) % kMaxRx;
    fifo.count--;
    // Every field is written (no memset first).
    static_assert(sizeof(*header) == 10 * sizeof(uint32_t), "a header field not written here");
    header->Identifier = e.frame.id;
    header->IdType = FDCAN_STANDARD_ID;
    header->RxFrameType = FDCAN_DATA_FRAME;
    header->DataLength = e.frame.len;
    header->ErrorStateIndicator = FDCAN_ESI_ACTIVE;
    header->BitRateSwitch = FDCAN_BRS_OFF;
    header->FDFormat = FDCAN_CLASSIC_CAN;
    header->RxTimestamp = uint32_t(hostk::now() / board_fdcan::kBitNs) & 0xFFFFu;
    header->FilterIndex = e.filter_index;
    header->IsFilterMatchingFrame = e.matched ? 1u : 0u;
    std::memcpy(data, e.frame.data, 8);
    return HAL_OK;
}

uint32_t HAL_FDCAN_GetTxFifoFreeLevel(FDCAN_HandleTypeDef *h)
{
    if (!valid(h)) return 0;
    return c.tx.cap - c.tx.count;
}

uint32_t HAL_FDCAN_GetRxFifoFillLevel(FDCAN_HandleTypeDef *h, uint32_t rx_fifo)
{
    if (!valid(h)) return 0;
    if (rx_fifo == FDCAN_RX_FIFO0) return c.rx[0].count;
    if (rx_fifo == FDCAN_RX_FIFO1) return c.rx[1].count;
    return 0;
}

void HAL_FDCAN_IRQHandler(FDCAN_HandleTypeDef *h)
{
    if (valid(h)) {
        // One hook call per new message: the hook reads one message each.
        RxFifo &f0 = c.rx[0];
        while (true) {
            uint32_t its = 0;
            if ((c.active_its & FDCAN_IT_RX_FIFO0_NEW_MESSAGE) && f0.new_events) {
                f0.new_events--;
                its |= FDCAN_IT_RX_FIFO0_NEW_MESSAGE;
            }
            if ((c.active_its & FDCAN_IT_RX_FIFO0_FULL) && f0.full_events) {
                f0.full_events = 0;
                its |= FDCAN_IT_RX_FIFO0_FULL;
            }
            if ((c.active_its & FDCAN_IT_RX_FIFO0_MESSAGE_LOST) && f0.lost_events) {
                f0.lost_events = 0;
                its |= FDCAN_IT_RX_FIFO0_MESSAGE_LOST;
            }
            if (!its) break;
            call_rx0(h, its);
        }
        RxFifo &f1 = c.rx[1];
        while ((c.active_its & FDCAN_IT_RX_FIFO1_NEW_MESSAGE) && f1.new_events) {
            f1.new_events--;
            call_rx1(h, FDCAN_IT_RX_FIFO1_NEW_MESSAGE);
        }
    }
    if (h && h->ErrorCode != HAL_FDCAN_ERROR_NONE) call_error(h);
}

// Defaults for a build without the firmware's bus layer (unit tests).
__attribute__((weak)) void HAL_FDCAN_RxFifo0Callback(FDCAN_HandleTypeDef *h, uint32_t its)
{
    (void)h;
    (void)its;
}
__attribute__((weak)) void HAL_FDCAN_RxFifo1Callback(FDCAN_HandleTypeDef *h, uint32_t its)
{
    (void)h;
    (void)its;
}
__attribute__((weak)) void HAL_FDCAN_ErrorCallback(FDCAN_HandleTypeDef *h) { (void)h; }

} // extern "C"
