// The board's USB controller (OTG_HS in device mode, full speed) and the
// cable to the host: what hal_pcd.h offers the firmware, what the device
// library drives (usb_otg_link.h), and the bus side the host end uses
// (board_usb.h).
//
// Everything the firmware sees happens in its OTG_HS interrupt:
// configuration, one OUT packet of at most 64 bytes at a time (the next only
// after reception is re-armed), the end of each IN transfer (one at a time,
// at full-speed timing) and class requests. Device state is touched in
// kernel context only; the bytes the host has written wait in a FIFO that a
// host end's reader thread fills under its own lock.
#include "board_usb.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "hal_pcd.h"
#include "host_kernel.h"
#include "usb_otg_link.h"
#include "usbd_cdc.h"

struct USB_OTG_GlobalTypeDef {
    int number;
};
static USB_OTG_GlobalTypeDef otg_hs_regs{1};
USB_OTG_GlobalTypeDef *const USB_OTG_HS = &otg_hs_regs;

namespace {

constexpr size_t kPacket = CDC_DATA_FS_MAX_PACKET_SIZE; // full-speed bulk

struct Pending {
    enum Kind { Configure, Deconfigure, OutDone, InDone, Control } kind;
    uint32_t len = 0;
    USBD_SetupReqTypedef req{};
    std::vector<uint8_t> data;
    BoardUsbControlDone done;
};

struct Controller {
    USBD_HandleTypeDef *dev = nullptr;
    PCD_HandleTypeDef *pcd = nullptr;
    bool started = false;
    bool host = false;        // something plugged in
    bool want_config = false; // a configuration is (being) set up
    bool configured = false;
    bool rx_armed = false;
    uint8_t *rx_target = nullptr;
    uint32_t out_len = 0; // of the OUT packet being delivered
    hostk::EventId out_event = 0;
    hostk::EventId in_event = 0;
    std::deque<Pending> pending;
    bool voltage_detector = false;
    board_usb::Host *attached = nullptr;
};

Controller usb;
std::atomic<bool> configured_flag{false};

std::mutex fifo_mu;
std::condition_variable fifo_cv;
std::deque<uint8_t> out_fifo;

std::mutex cap_mu;
bool capturing = false;
std::string captured;
std::atomic<uint64_t> in_transfers{0};

void queue_irq(Pending p)
{
    usb.pending.push_back(std::move(p));
    hostk::irq_raise(OTG_HS_IRQn);
}

Pending make(Pending::Kind k, uint32_t len = 0)
{
    Pending p;
    p.kind = k;
    p.len = len;
    return p;
}

void update_config()
{
    bool want = usb.started && usb.host;
    if (want == usb.want_config) return;
    usb.want_config = want;
    queue_irq(make(want ? Pending::Configure : Pending::Deconfigure));
}

void deliver_out()
{
    usb.out_event = 0;
    if (!usb.configured || !usb.rx_armed) return;
    size_t n;
    {
        std::lock_guard<std::mutex> lock(fifo_mu);
        n = std::min(out_fifo.size(), kPacket);
        std::copy(out_fifo.begin(), out_fifo.begin() + static_cast<long>(n), usb.rx_target);
        out_fifo.erase(out_fifo.begin(), out_fifo.begin() + static_cast<long>(n));
    }
    fifo_cv.notify_all();
    if (n == 0) return;
    usb.rx_armed = false;
    queue_irq(make(Pending::OutDone, static_cast<uint32_t>(n)));
}

// Starts the next OUT packet if the host has bytes and the device listens.
void kick()
{
    if (!usb.configured || !usb.rx_armed || usb.out_event != 0) return;
    size_t n;
    {
        std::lock_guard<std::mutex> lock(fifo_mu);
        n = std::min(out_fifo.size(), kPacket);
    }
    if (n > 0) usb.out_event = hostk::after(board_usb_transfer_ns(n), deliver_out);
}

void host_receives(const uint8_t *data, size_t n)
{
    in_transfers++;
    {
        std::lock_guard<std::mutex> lock(cap_mu);
        if (capturing && n > 0) captured.append(reinterpret_cast<const char *>(data), n);
    }
    if (usb.attached != nullptr) usb.attached->receive(data, n);
}

void configure()
{
    USBD_HandleTypeDef *dev = usb.dev;
    if (dev == nullptr || dev->pClass == nullptr || usb.configured) return;
    usb.configured = true;
    configured_flag = true;
    usbd_stage::configured(dev);
}

void deconfigure()
{
    if (!usb.configured) return;
    usb.configured = false;
    configured_flag = false;
    usb.rx_armed = false;
    if (usb.out_event) hostk::cancel(usb.out_event);
    if (usb.in_event) hostk::cancel(usb.in_event);
    usb.out_event = usb.in_event = 0;
    {
        std::lock_guard<std::mutex> lock(fifo_mu);
        out_fifo.clear();
    }
    fifo_cv.notify_all();
    usbd_stage::deconfigured(usb.dev);
}

void control(Pending &p)
{
    int status = -1;
    std::vector<uint8_t> reply;
    if (usb.configured && usbd_stage::has_setup(usb.dev)) {
        std::vector<uint8_t> buf(p.req.wLength, 0);
        std::copy(p.data.begin(), p.data.begin() + std::min(p.data.size(), buf.size()), buf.begin());
        status = usbd_stage::setup(usb.dev, &p.req, buf.data()) ? 0 : 1;
        if (p.req.bmRequest & 0x80u) reply = buf;
    }
    if (p.done) p.done(status, reply);
}

void run_pending(Pending &p)
{
    switch (p.kind) {
    case Pending::Configure: configure(); break;
    case Pending::Deconfigure: deconfigure(); break;
    case Pending::OutDone:
        if (usb.configured) {
            usb.out_len = p.len;
            usbd_stage::data_out(usb.dev, CDC_OUT_EP);
        }
        break;
    case Pending::InDone:
        if (usb.configured) usbd_stage::data_in(usb.dev, CDC_IN_EP & 0x7Fu);
        break;
    case Pending::Control: control(p); break;
    }
}

} // namespace

// ---- what the device library drives -----------------------------------------------------
namespace usb_otg {

void bind(USBD_HandleTypeDef *dev) { usb.dev = dev; }
bool bound(const USBD_HandleTypeDef *dev) { return dev != nullptr && dev == usb.dev; }
bool core_ready() { return usb.pcd != nullptr; }

void soft_connect(bool on)
{
    usb.started = on;
    update_config();
}

bool configured() { return usb.configured; }

void arm_out(uint8_t *buf)
{
    usb.rx_armed = true;
    usb.rx_target = buf;
    kick();
}

uint32_t out_count() { return usb.out_len; }

void start_in(const uint8_t *buf, uint32_t len)
{
    // The host sees the bytes at the end of the transfer, read from the
    // buffer as it is then.
    usb.in_event = hostk::after(board_usb_transfer_ns(len), [buf, len]() {
        usb.in_event = 0;
        if (!usb.configured) return;
        host_receives(buf, len);
        queue_irq(make(Pending::InDone, len));
    });
}

} // namespace usb_otg

// ---- the core driver --------------------------------------------------------------------
HAL_StatusTypeDef HAL_PCD_Init(PCD_HandleTypeDef *hpcd)
{
    if (hpcd == nullptr || hpcd->Instance != USB_OTG_HS) return HAL_ERROR;
    usb.pcd = hpcd;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_PCDEx_SetRxFiFo(PCD_HandleTypeDef *hpcd, uint16_t size)
{
    if (hpcd == nullptr) return HAL_ERROR;
    hpcd->rx_fifo_words = size;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_PCDEx_SetTxFiFo(PCD_HandleTypeDef *hpcd, uint8_t fifo, uint16_t size)
{
    if (hpcd == nullptr || fifo > 1) return HAL_ERROR;
    hpcd->tx_fifo_words[fifo] = size;
    return HAL_OK;
}

void HAL_PCD_IRQHandler(PCD_HandleTypeDef *hpcd)
{
    if (hpcd == nullptr || hpcd != usb.pcd) return;
    while (!usb.pending.empty()) {
        Pending p = std::move(usb.pending.front());
        usb.pending.pop_front();
        run_pending(p);
    }
}

void HAL_PWREx_EnableUSBVoltageDetector(void) { usb.voltage_detector = true; }

// ---- the bus side ---------------------------------------------------------------------------
namespace board_usb {

void attach(Host *host) { usb.attached = host; }

size_t wait_room(std::chrono::milliseconds timeout, const std::atomic<bool> &stop)
{
    std::unique_lock<std::mutex> lock(fifo_mu);
    fifo_cv.wait_for(lock, timeout, [&stop] { return out_fifo.size() < kHostFifoMax || stop.load(); });
    return out_fifo.size() < kHostFifoMax ? kHostFifoMax - out_fifo.size() : 0;
}

void write(const uint8_t *data, size_t len)
{
    std::lock_guard<std::mutex> lock(fifo_mu);
    out_fifo.insert(out_fifo.end(), data, data + len);
}

void wake_writers() { fifo_cv.notify_all(); }

void out_ready() { kick(); }

} // namespace board_usb

uint64_t board_usb_transfer_ns(size_t len)
{
    // 13 bytes of token, handshake, PID, CRC and gaps per packet at 12 Mbit/s.
    size_t packets = std::max<size_t>(1, (len + kPacket - 1) / kPacket);
    return static_cast<uint64_t>(len + 13 * packets) * 8 * 1000 / 12;
}

void board_usb_host_connect()
{
    usb.host = true;
    update_config();
}

void board_usb_host_disconnect()
{
    usb.host = false;
    update_config();
}

bool board_usb_configured() { return configured_flag.load(); }

void board_usb_host_send(const void *data, size_t len)
{
    if (!usb.want_config || len == 0) return;
    board_usb::write(static_cast<const uint8_t *>(data), len);
    kick();
}

void board_usb_host_control(uint8_t bm_request, uint8_t request, uint16_t value, const std::vector<uint8_t> &data,
                            BoardUsbControlDone done)
{
    Pending p = make(Pending::Control);
    p.req.bmRequest = bm_request;
    p.req.bRequest = request;
    p.req.wValue = value;
    p.req.wIndex = 0;
    p.req.wLength = static_cast<uint16_t>(data.size());
    p.data = data;
    p.done = std::move(done);
    queue_irq(std::move(p));
}

void board_usb_capture_start()
{
    std::lock_guard<std::mutex> lock(cap_mu);
    captured.clear();
    capturing = true;
}

std::string board_usb_captured()
{
    std::lock_guard<std::mutex> lock(cap_mu);
    return captured;
}

uint64_t board_usb_in_transfers() { return in_transfers.load(); }
