// The board's USB device port with the device library's core and CDC class:
// what the firmware calls (usbd_core.h, usbd_cdc.h, hal_pcd.h) and the host
// computer on the other end of the cable (board_usb.h).
//
// The host configures the device once it has been started and something is
// plugged in (a program holding the pty open, or a test), and deconfigures
// it when that goes away. Everything the firmware sees happens in its OTG_HS
// interrupt: configuration, one OUT packet of at most 64 bytes at a time
// (the next only after reception is re-armed), the end of each IN transfer
// (one at a time, at full-speed timing) and class requests. Device state is
// touched in kernel context only; the bytes the host has written wait in a
// FIFO that the pty reader thread fills under its own lock.
#include "board_usb.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "hal_pcd.h"
#include "host_kernel.h"
#include "usbd_cdc.h"
#include "usbd_core.h"

struct USB_OTG_GlobalTypeDef {
    int number;
};
static USB_OTG_GlobalTypeDef otg_hs_regs{1};
USB_OTG_GlobalTypeDef *const USB_OTG_HS = &otg_hs_regs;

namespace {

constexpr size_t kPacket = CDC_DATA_FS_MAX_PACKET_SIZE;
constexpr size_t kFifoMax = 4096;    // host bytes waiting for the device

struct Pending {
    enum Kind { Configure, Deconfigure, OutDone, InDone, Control } kind;
    uint32_t len = 0;
    USBD_SetupReqTypedef req{};
    std::vector<uint8_t> data;
    BoardUsbControlDone done;
};

struct Device {
    USBD_HandleTypeDef *dev = nullptr;
    PCD_HandleTypeDef *pcd = nullptr;
    bool started = false;
    bool host = false;                // something plugged in
    bool want_config = false;         // a configuration is (being) set up
    bool configured = false;
    bool rx_armed = false;
    uint8_t *rx_target = nullptr;
    hostk::EventId out_event = 0;
    hostk::EventId in_event = 0;
    std::deque<Pending> pending;
    bool voltage_detector = false;
};

Device usb;
USBD_CDC_HandleTypeDef cdc_state;     // the class's memory is static
std::atomic<bool> configured_flag{false};

std::mutex fifo_mu;
std::condition_variable fifo_cv;
std::deque<uint8_t> out_fifo;

std::mutex cap_mu;
bool capturing = false;
std::string captured;
std::atomic<uint64_t> in_transfers{0};

int pty_fd = -1;
std::atomic<bool> pty_connected{false};
std::atomic<bool> reader_stop{false};
std::thread *reader = nullptr;  // never destroyed at exit while running

void queue_irq(Pending p) {
    usb.pending.push_back(std::move(p));
    hostk::irq_raise(OTG_HS_IRQn);
}

Pending make(Pending::Kind k, uint32_t len = 0) {
    Pending p;
    p.kind = k;
    p.len = len;
    return p;
}

void update_config() {
    bool want = usb.started && usb.host;
    if (want == usb.want_config)
        return;
    usb.want_config = want;
    queue_irq(make(want ? Pending::Configure : Pending::Deconfigure));
}

void deliver_out();

// Starts the next OUT packet if the host has bytes and the device listens.
void kick() {
    if (!usb.configured || !usb.rx_armed || usb.out_event != 0)
        return;
    size_t n;
    {
        std::lock_guard<std::mutex> lock(fifo_mu);
        n = std::min(out_fifo.size(), kPacket);
    }
    if (n > 0)
        usb.out_event = hostk::after(board_usb_transfer_ns(n), deliver_out);
}

void deliver_out() {
    usb.out_event = 0;
    if (!usb.configured || !usb.rx_armed)
        return;
    size_t n;
    {
        std::lock_guard<std::mutex> lock(fifo_mu);
        n = std::min(out_fifo.size(), kPacket);
        std::copy(out_fifo.begin(), out_fifo.begin() + static_cast<long>(n), usb.rx_target);
        out_fifo.erase(out_fifo.begin(), out_fifo.begin() + static_cast<long>(n));
    }
    fifo_cv.notify_all();
    if (n == 0)
        return;
    usb.rx_armed = false;
    queue_irq(make(Pending::OutDone, static_cast<uint32_t>(n)));
}

void arm_rx(uint8_t *buf) {
    usb.rx_armed = true;
    usb.rx_target = buf;
    kick();
}

void host_receives(const uint8_t *data, size_t n) {
    in_transfers++;
    {
        std::lock_guard<std::mutex> lock(cap_mu);
        if (capturing && n > 0)
            captured.append(reinterpret_cast<const char *>(data), n);
    }
    // Non-blocking: what the reader does not take is lost, never the board
    // stalled.
    if (pty_fd >= 0 && pty_connected.load() && n > 0) {
        ssize_t w;
        do {
            w = ::write(pty_fd, data, n);
        } while (w < 0 && errno == EINTR);
    }
}

USBD_CDC_ItfTypeDef *fops(USBD_HandleTypeDef *pdev) {
    return static_cast<USBD_CDC_ItfTypeDef *>(pdev->pUserData);
}

// ---- the CDC class ---------------------------------------------------------------
uint8_t cdc_init(USBD_HandleTypeDef *pdev, uint8_t) {
    std::memset(&cdc_state, 0, sizeof cdc_state);
    pdev->pClassData = &cdc_state;
    if (fops(pdev) != nullptr)
        fops(pdev)->Init();
    cdc_state.TxState = 0;
    cdc_state.RxState = 0;
    if (cdc_state.RxBuffer != nullptr)
        arm_rx(cdc_state.RxBuffer);
    return USBD_OK;
}

uint8_t cdc_deinit(USBD_HandleTypeDef *pdev, uint8_t) {
    if (pdev->pClassData != nullptr && fops(pdev) != nullptr)
        fops(pdev)->DeInit();
    pdev->pClassData = nullptr;
    return USBD_OK;
}

uint8_t cdc_setup(USBD_HandleTypeDef *pdev, USBD_SetupReqTypedef *req, uint8_t *data) {
    auto *hcdc = static_cast<USBD_CDC_HandleTypeDef *>(pdev->pClassData);
    if (hcdc == nullptr || fops(pdev) == nullptr)
        return USBD_FAIL;
    uint16_t len = std::min<uint16_t>(req->wLength, sizeof hcdc->data);
    auto *buf = reinterpret_cast<uint8_t *>(hcdc->data);
    hcdc->CmdOpCode = req->bRequest;
    hcdc->CmdLength = static_cast<uint8_t>(len);
    int8_t st;
    if (req->bmRequest & 0x80u) {
        st = fops(pdev)->Control(req->bRequest, buf, len);
        std::memcpy(data, buf, len);
    } else {
        std::memcpy(buf, data, len);
        st = fops(pdev)->Control(req->bRequest, buf, len);
    }
    return st == 0 ? USBD_OK : USBD_FAIL;
}

uint8_t cdc_data_in(USBD_HandleTypeDef *pdev, uint8_t epnum) {
    auto *hcdc = static_cast<USBD_CDC_HandleTypeDef *>(pdev->pClassData);
    if (hcdc == nullptr)
        return USBD_FAIL;
    hcdc->TxState = 0;
    if (fops(pdev) != nullptr)
        fops(pdev)->TransmitCplt(hcdc->TxBuffer, &hcdc->TxLength, epnum);
    return USBD_OK;
}

uint8_t cdc_data_out(USBD_HandleTypeDef *pdev, uint8_t) {
    auto *hcdc = static_cast<USBD_CDC_HandleTypeDef *>(pdev->pClassData);
    if (hcdc == nullptr || fops(pdev) == nullptr)
        return USBD_FAIL;
    fops(pdev)->Receive(hcdc->RxBuffer, &hcdc->RxLength);
    return USBD_OK;
}

// The standard full-speed CDC set: communications interface with its
// notification endpoint, data interface with bulk OUT and IN.
uint8_t cdc_config_desc[USB_CDC_CONFIG_DESC_SIZ] = {
    0x09, USB_DESC_TYPE_CONFIGURATION, USB_CDC_CONFIG_DESC_SIZ, 0x00, 0x02, 0x01, 0x00, 0xC0, 0x32,
    // interface 0: communications, abstract control model, AT commands
    0x09, USB_DESC_TYPE_INTERFACE, 0x00, 0x00, 0x01, 0x02, 0x02, 0x01, 0x00,
    0x05, 0x24, 0x00, 0x10, 0x01,          // header, CDC 1.10
    0x05, 0x24, 0x01, 0x00, 0x01,          // call management
    0x04, 0x24, 0x02, 0x02,                // abstract control management
    0x05, 0x24, 0x06, 0x00, 0x01,          // union: 0 controls 1
    0x07, USB_DESC_TYPE_ENDPOINT, CDC_CMD_EP, 0x03, CDC_CMD_PACKET_SIZE, 0x00, 0x10,
    // interface 1: data
    0x09, USB_DESC_TYPE_INTERFACE, 0x01, 0x00, 0x02, 0x0A, 0x00, 0x00, 0x00,
    0x07, USB_DESC_TYPE_ENDPOINT, CDC_OUT_EP, 0x02, LOBYTE(kPacket), HIBYTE(kPacket), 0x00,
    0x07, USB_DESC_TYPE_ENDPOINT, CDC_IN_EP, 0x02, LOBYTE(kPacket), HIBYTE(kPacket), 0x00,
};

uint8_t *cdc_config(uint16_t *length) {
    *length = sizeof cdc_config_desc;
    return cdc_config_desc;
}

void run_pending(Pending &p) {
    USBD_HandleTypeDef *dev = usb.dev;
    switch (p.kind) {
    case Pending::Configure:
        if (dev != nullptr && dev->pClass != nullptr && !usb.configured) {
            usb.configured = true;
            configured_flag = true;
            dev->dev_config = 1;
            dev->dev_state = USBD_STATE_CONFIGURED;
            dev->pClass->Init(dev, 1);
        }
        break;
    case Pending::Deconfigure:
        if (usb.configured) {
            usb.configured = false;
            configured_flag = false;
            usb.rx_armed = false;
            if (usb.out_event)
                hostk::cancel(usb.out_event);
            if (usb.in_event)
                hostk::cancel(usb.in_event);
            usb.out_event = usb.in_event = 0;
            {
                std::lock_guard<std::mutex> lock(fifo_mu);
                out_fifo.clear();
            }
            fifo_cv.notify_all();
            dev->dev_config = 0;
            dev->dev_state = USBD_STATE_DEFAULT;
            dev->pClass->DeInit(dev, 1);
        }
        break;
    case Pending::OutDone:
        if (usb.configured && dev->pClassData != nullptr) {
            static_cast<USBD_CDC_HandleTypeDef *>(dev->pClassData)->RxLength = p.len;
            dev->pClass->DataOut(dev, CDC_OUT_EP);
        }
        break;
    case Pending::InDone:
        if (usb.configured)
            dev->pClass->DataIn(dev, CDC_IN_EP & 0x7Fu);
        break;
    case Pending::Control: {
        int status = -1;
        std::vector<uint8_t> reply;
        if (usb.configured && dev->pClass->Setup != nullptr) {
            std::vector<uint8_t> buf(p.req.wLength, 0);
            std::copy(p.data.begin(), p.data.begin() + std::min(p.data.size(), buf.size()), buf.begin());
            status = dev->pClass->Setup(dev, &p.req, buf.data()) == USBD_OK ? 0 : 1;
            if (p.req.bmRequest & 0x80u)
                reply = buf;
        }
        if (p.done)
            p.done(status, reply);
        break;
    }
    }
}

// ---- the pty reader (a foreign host thread) -----------------------------------------
void reader_main() {
    bool connected = false;
    uint8_t buf[512];
    auto lost = [&connected]() {
        if (connected) {
            connected = false;
            pty_connected = false;
            hostk::post([] { board_usb_host_disconnect(); });
        }
    };
    while (!reader_stop.load()) {
        pollfd p{pty_fd, POLLIN, 0};
        int r = ::poll(&p, 1, 50);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // With nobody on the other side the master reports a hang-up at
        // once, so poll slowly until someone opens it.
        if (p.revents & POLLHUP) {
            lost();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        if (!connected) {
            connected = true;
            pty_connected = true;
            hostk::post([] { board_usb_host_connect(); });
        }
        if (r == 0 || !(p.revents & POLLIN))
            continue;
        size_t room;
        {
            std::unique_lock<std::mutex> lock(fifo_mu);
            fifo_cv.wait_for(lock, std::chrono::milliseconds(50),
                             [] { return out_fifo.size() < kFifoMax || reader_stop.load(); });
            room = out_fifo.size() < kFifoMax ? kFifoMax - out_fifo.size() : 0;
        }
        if (room == 0)
            continue;
        ssize_t n = ::read(pty_fd, buf, std::min(room, sizeof buf));
        if (n > 0) {
            {
                std::lock_guard<std::mutex> lock(fifo_mu);
                out_fifo.insert(out_fifo.end(), buf, buf + n);
            }
            hostk::post([] { kick(); });
        } else if (n < 0 && errno == EIO) {
            lost();
        }
    }
}

} // namespace

// ---- device library: core ---------------------------------------------------------------
USBD_ClassTypeDef USBD_CDC = {cdc_init, cdc_deinit, cdc_setup, cdc_data_in, cdc_data_out, cdc_config};

USBD_StatusTypeDef USBD_Init(USBD_HandleTypeDef *pdev, USBD_DescriptorsTypeDef *pdesc, uint8_t id) {
    if (pdev == nullptr || pdesc == nullptr)
        return USBD_FAIL;
    pdev->pClass = nullptr;
    pdev->pClassData = nullptr;
    pdev->pUserData = nullptr;
    pdev->pData = nullptr;
    pdev->pDesc = pdesc;
    pdev->id = id;
    pdev->dev_config = 0;
    pdev->dev_speed = USBD_SPEED_FULL;
    pdev->dev_state = USBD_STATE_DEFAULT;
    usb.dev = pdev;
    return USBD_LL_Init(pdev);
}

USBD_StatusTypeDef USBD_RegisterClass(USBD_HandleTypeDef *pdev, USBD_ClassTypeDef *pclass) {
    if (pdev == nullptr || pclass == nullptr)
        return USBD_FAIL;
    pdev->pClass = pclass;
    return USBD_OK;
}

USBD_StatusTypeDef USBD_Start(USBD_HandleTypeDef *pdev) {
    if (pdev == nullptr || pdev != usb.dev || usb.pcd == nullptr || pdev->pClass == nullptr)
        return USBD_FAIL;
    usb.started = true;
    update_config();
    hostk::safe_point();
    return USBD_OK;
}

USBD_StatusTypeDef USBD_Stop(USBD_HandleTypeDef *pdev) {
    if (pdev == nullptr || pdev != usb.dev)
        return USBD_FAIL;
    usb.started = false;
    update_config();
    return USBD_OK;
}

void USBD_GetString(const uint8_t *desc, uint8_t *unicode, uint16_t *len) {
    if (desc == nullptr || unicode == nullptr || len == nullptr)
        return;
    // bLength is one byte: at most 126 characters fit.
    size_t chars = std::min<size_t>(std::strlen(reinterpret_cast<const char *>(desc)), 126);
    size_t total = 2 + 2 * chars;
    unicode[0] = static_cast<uint8_t>(total);
    unicode[1] = USB_DESC_TYPE_STRING;
    for (size_t i = 0; i < chars; ++i) {
        unicode[2 + 2 * i] = desc[i];
        unicode[3 + 2 * i] = 0;
    }
    *len = static_cast<uint16_t>(total);
}

// ---- device library: CDC class operations ----------------------------------------------------
uint8_t USBD_CDC_RegisterInterface(USBD_HandleTypeDef *pdev, USBD_CDC_ItfTypeDef *itf) {
    if (pdev == nullptr || itf == nullptr)
        return USBD_FAIL;
    pdev->pUserData = itf;
    return USBD_OK;
}

uint8_t USBD_CDC_SetTxBuffer(USBD_HandleTypeDef *pdev, uint8_t *pbuff, uint32_t length) {
    auto *hcdc = pdev ? static_cast<USBD_CDC_HandleTypeDef *>(pdev->pClassData) : nullptr;
    if (hcdc == nullptr)
        return USBD_FAIL;
    hcdc->TxBuffer = pbuff;
    hcdc->TxLength = length;
    return USBD_OK;
}

uint8_t USBD_CDC_SetRxBuffer(USBD_HandleTypeDef *pdev, uint8_t *pbuff) {
    auto *hcdc = pdev ? static_cast<USBD_CDC_HandleTypeDef *>(pdev->pClassData) : nullptr;
    if (hcdc == nullptr)
        return USBD_FAIL;
    hcdc->RxBuffer = pbuff;
    return USBD_OK;
}

uint8_t USBD_CDC_ReceivePacket(USBD_HandleTypeDef *pdev) {
    auto *hcdc = pdev ? static_cast<USBD_CDC_HandleTypeDef *>(pdev->pClassData) : nullptr;
    if (hcdc == nullptr || hcdc->RxBuffer == nullptr)
        return USBD_FAIL;
    arm_rx(hcdc->RxBuffer);
    return USBD_OK;
}

uint8_t USBD_CDC_TransmitPacket(USBD_HandleTypeDef *pdev) {
    auto *hcdc = pdev ? static_cast<USBD_CDC_HandleTypeDef *>(pdev->pClassData) : nullptr;
    if (hcdc == nullptr || !usb.configured)
        return USBD_FAIL;
    if (hcdc->TxState != 0)
        return USBD_BUSY;
    hcdc->TxState = 1;
    uint32_t len = hcdc->TxLength;
    // The host sees the bytes at the end of the transfer, read from the
    // buffer as it is then.
    usb.in_event = hostk::after(board_usb_transfer_ns(len), [len]() {
        usb.in_event = 0;
        if (!usb.configured)
            return;
        host_receives(cdc_state.TxBuffer, len);
        queue_irq(make(Pending::InDone, len));
    });
    hostk::safe_point();
    return USBD_OK;
}

// ---- the core driver --------------------------------------------------------------------
HAL_StatusTypeDef HAL_PCD_Init(PCD_HandleTypeDef *hpcd) {
    if (hpcd == nullptr || hpcd->Instance != USB_OTG_HS)
        return HAL_ERROR;
    usb.pcd = hpcd;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_PCDEx_SetRxFiFo(PCD_HandleTypeDef *hpcd, uint16_t size) {
    if (hpcd == nullptr)
        return HAL_ERROR;
    hpcd->rx_fifo_words = size;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_PCDEx_SetTxFiFo(PCD_HandleTypeDef *hpcd, uint8_t fifo, uint16_t size) {
    if (hpcd == nullptr || fifo > 1)
        return HAL_ERROR;
    hpcd->tx_fifo_words[fifo] = size;
    return HAL_OK;
}

void HAL_PCD_IRQHandler(PCD_HandleTypeDef *hpcd) {
    if (hpcd == nullptr || hpcd != usb.pcd)
        return;
    while (!usb.pending.empty()) {
        Pending p = std::move(usb.pending.front());
        usb.pending.pop_front();
        run_pending(p);
    }
}

void HAL_PWREx_EnableUSBVoltageDetector(void) {
    usb.voltage_detector = true;
}

// ---- host side ------------------------------------------------------------------------------
uint64_t board_usb_transfer_ns(size_t len) {
    // 13 bytes of token, handshake, PID, CRC and gaps per packet at 12 Mbit/s.
    size_t packets = std::max<size_t>(1, (len + kPacket - 1) / kPacket);
    return static_cast<uint64_t>(len + 13 * packets) * 8 * 1000 / 12;
}

void board_usb_host_connect() {
    usb.host = true;
    update_config();
}

void board_usb_host_disconnect() {
    usb.host = false;
    update_config();
}

bool board_usb_configured() {
    return configured_flag.load();
}

void board_usb_host_send(const void *data, size_t len) {
    if (!usb.want_config || len == 0)
        return;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    {
        std::lock_guard<std::mutex> lock(fifo_mu);
        out_fifo.insert(out_fifo.end(), p, p + len);
    }
    kick();
}

void board_usb_host_control(uint8_t bm_request, uint8_t request, uint16_t value, const std::vector<uint8_t> &data,
                            BoardUsbControlDone done) {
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

void board_usb_capture_start() {
    std::lock_guard<std::mutex> lock(cap_mu);
    captured.clear();
    capturing = true;
}

std::string board_usb_captured() {
    std::lock_guard<std::mutex> lock(cap_mu);
    return captured;
}

uint64_t board_usb_in_transfers() {
    return in_transfers.load();
}

std::string board_usb_open_pty(const std::string &link_path, int inherited_master) {
    if (pty_fd >= 0)
        return "";
    int fd = inherited_master;
    if (fd >= 0) {
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0)
            return "";
    } else {
        fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            return "";
        if (grantpt(fd) != 0 || unlockpt(fd) != 0) {
            ::close(fd);
            return "";
        }
    }
    const char *name = ptsname(fd);
    if (name == nullptr) {
        ::close(fd);
        return "";
    }
    std::string path = name;
    // Raw both ways, no echo: the console's bytes pass unchanged. Opening
    // and closing the other side once makes the master report a hang-up
    // until a user opens it.
    int slave = inherited_master >= 0 ? -1 : ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (slave >= 0) {
        termios t{};
        if (tcgetattr(slave, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(slave, TCSANOW, &t);
        }
        ::close(slave);
    }
    if (!link_path.empty()) {
        ::unlink(link_path.c_str());
        if (::symlink(path.c_str(), link_path.c_str()) != 0) {
            // A missing link only costs the stable name; the pty works.
        }
    }
    pty_fd = fd;
    reader_stop = false;
    reader = new std::thread(reader_main);
    return path;
}

int board_usb_pty_master() {
    return pty_fd;
}

void board_usb_close_pty() {
    if (pty_fd < 0)
        return;
    reader_stop = true;
    fifo_cv.notify_all();
    if (reader != nullptr) {
        reader->join();
        delete reader;
        reader = nullptr;
    }
    ::close(pty_fd);
    pty_fd = -1;
    pty_connected = false;
}
