// The debug serial port (USART1) of the simulated board.
//
// Transmit is what the board's polling driver does: the caller keeps the CPU
// for the bytes' time on the line (host busy time), and a second transmit
// that finds the port busy (a thread preempted mid-transmit, an interrupt
// logging while a thread prints) is refused at once. Reception is
// receive-to-idle with interrupts: bytes land in the armed buffer one
// character time apart, and the event hook runs in the USART1 interrupt when
// the buffer is full or the line has been idle for one character time.
// Everything here runs in kernel context, so the board's one CPU serialises
// it; only the output sink, the capture and the counters are touched from
// other host threads and have their own lock.
#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "board_serial.h"
#include "hal_uart.h"
#include "host_kernel.h"
#include "serial_capture.h"

struct USART_TypeDef {
    int number;
};
static USART_TypeDef usart1_regs{1};
USART_TypeDef *const USART1 = &usart1_regs;

namespace {

struct RxPending {
    UART_HandleTypeDef *huart;
    bool error;
    uint16_t size;
    uint32_t error_code;
};

struct Port {
    // Line settings; 921600 8N1 until the firmware initialises the port.
    uint32_t baud = 921600;
    uint32_t bits = 10;

    bool tx_busy = false;

    // Receiver.
    UART_HandleTypeDef *rx_huart = nullptr;
    uint8_t *rx_buf = nullptr;
    uint16_t rx_size = 0;
    uint16_t rx_count = 0;
    bool rx_armed = false;
    std::deque<uint8_t> wire;      // bytes on the line, not yet complete
    hostk::TimeNs line_start = 0;  // start of the current back-to-back run
    uint64_t line_index = 0;       // bytes of that run completed so far
    hostk::EventId byte_event = 0; // end of the byte now on the line
    hostk::EventId idle_event = 0; // one character time after the last byte
    std::deque<RxPending> pending; // for the next interrupt service
};

Port port;

std::mutex out_mu; // sink and capture, any thread
int out_fd = -1;
bool capturing = false;
std::string captured;

std::atomic<uint64_t> st_tx_bytes{0}, st_tx_busy{0}, st_tx_timeouts{0}, st_rx_bytes{0}, st_rx_lost{0};

// Time of n characters on the line, without rounding drift over long texts.
hostk::TimeNs line_time(uint64_t n) { return n * port.bits * hostk::kNsPerSec / port.baud; }

void emit(const uint8_t *data, size_t n)
{
    std::lock_guard<std::mutex> lock(out_mu);
    if (capturing) captured.append(reinterpret_cast<const char *>(data), n);
    size_t off = 0;
    while (out_fd >= 0 && off < n) {
        ssize_t w = ::write(out_fd, data + off, n - off);
        if (w > 0) {
            off += static_cast<size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else {
            break; // full non-blocking sink or closed reader: the rest is lost
        }
    }
}

void finish_rx(bool error, uint32_t code)
{
    port.rx_armed = false;
    if (port.idle_event) {
        hostk::cancel(port.idle_event);
        port.idle_event = 0;
    }
    port.pending.push_back(RxPending{port.rx_huart, error, port.rx_count, code});
    hostk::irq_raise(USART1_IRQn);
}

void on_idle()
{
    port.idle_event = 0;
    if (port.rx_armed && port.rx_count > 0) finish_rx(false, 0);
}

void on_byte()
{
    port.byte_event = 0;
    if (port.wire.empty()) return;
    uint8_t b = port.wire.front();
    port.wire.pop_front();
    if (port.rx_armed && port.rx_count < port.rx_size) {
        port.rx_buf[port.rx_count++] = b;
        st_rx_bytes++;
        if (port.rx_count == port.rx_size) finish_rx(false, 0);
    } else {
        st_rx_lost++;
    }
    // Times from the start of the run, so long bursts keep the exact rate.
    port.line_index++;
    hostk::TimeNs next = port.line_start + line_time(port.line_index + 1);
    if (!port.wire.empty()) {
        port.byte_event = hostk::at(next, on_byte);
    } else if (port.rx_armed && port.rx_count > 0) {
        port.idle_event = hostk::at(next, on_idle);
    }
}

bool valid(const UART_HandleTypeDef *huart) { return huart != nullptr && huart->Instance == USART1; }

} // namespace

// ---- hooks the firmware may define -------------------------------------------
extern "C" __attribute__((weak)) void HAL_UARTEx_RxEventCallback(UART_HandleTypeDef *, uint16_t) {}
extern "C" __attribute__((weak)) void HAL_UART_ErrorCallback(UART_HandleTypeDef *) {}
extern "C" __attribute__((weak)) void HAL_UART_MspInit(UART_HandleTypeDef *) {}

// ---- the library interface ----------------------------------------------------
HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart)
{
    if (!valid(huart) || huart->Init.BaudRate == 0) return HAL_ERROR;
    uint32_t data_bits = 8;
    if (huart->Init.WordLength == UART_WORDLENGTH_9B)
        data_bits = 9;
    else if (huart->Init.WordLength == UART_WORDLENGTH_7B)
        data_bits = 7;
    // The word length includes the parity bit, as on the board.
    uint32_t stop_bits = huart->Init.StopBits == UART_STOPBITS_2 ? 2 : 1;
    HAL_UART_MspInit(huart);
    port.baud = huart->Init.BaudRate;
    port.bits = 1 + data_bits + stop_bits;
    huart->ErrorCode = HAL_UART_ERROR_NONE;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_UARTEx_SetTxFifoThreshold(UART_HandleTypeDef *huart, uint32_t)
{
    return valid(huart) ? HAL_OK : HAL_ERROR;
}
HAL_StatusTypeDef HAL_UARTEx_SetRxFifoThreshold(UART_HandleTypeDef *huart, uint32_t)
{
    return valid(huart) ? HAL_OK : HAL_ERROR;
}
HAL_StatusTypeDef HAL_UARTEx_DisableFifoMode(UART_HandleTypeDef *huart) { return valid(huart) ? HAL_OK : HAL_ERROR; }

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef *huart, const uint8_t *data, uint16_t size, uint32_t timeout)
{
    if (!valid(huart) || data == nullptr || size == 0) return HAL_ERROR;
    if (port.tx_busy) {
        st_tx_busy++;
        return HAL_BUSY;
    }
    // What does not fit in the time-out is never sent.
    uint64_t n = size;
    bool cut = false;
    if (timeout != HAL_MAX_DELAY) {
        uint64_t fit = static_cast<uint64_t>(timeout) * port.baud / (port.bits * 1000u);
        if (fit < n) {
            n = fit;
            cut = true;
        }
    }
    port.tx_busy = true;
    if (n > 0) emit(data, static_cast<size_t>(n));
    st_tx_bytes += n;
    // A cut transmit keeps its caller for the whole time-out, as the polling
    // driver waits for the last character that no longer fits.
    hostk::busy(cut ? static_cast<hostk::TimeNs>(timeout) * hostk::kNsPerMs : line_time(n));
    port.tx_busy = false;
    if (cut) {
        st_tx_timeouts++;
        return HAL_TIMEOUT;
    }
    return HAL_OK;
}

HAL_StatusTypeDef HAL_UARTEx_ReceiveToIdle_IT(UART_HandleTypeDef *huart, uint8_t *buf, uint16_t size)
{
    if (!valid(huart) || buf == nullptr || size == 0) return HAL_ERROR;
    if (port.rx_armed) return HAL_BUSY;
    huart->ErrorCode = HAL_UART_ERROR_NONE;
    port.rx_huart = huart;
    port.rx_buf = buf;
    port.rx_size = size;
    port.rx_count = 0;
    port.rx_armed = true;
    // An idle flag left from bytes before arming does not count.
    if (port.idle_event) {
        hostk::cancel(port.idle_event);
        port.idle_event = 0;
    }
    hostk::safe_point();
    return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_AbortReceive(UART_HandleTypeDef *huart)
{
    if (!valid(huart)) return HAL_ERROR;
    port.rx_armed = false;
    if (port.idle_event) {
        hostk::cancel(port.idle_event);
        port.idle_event = 0;
    }
    return HAL_OK;
}

void HAL_UART_IRQHandler(UART_HandleTypeDef *huart)
{
    if (!valid(huart)) return;
    while (!port.pending.empty()) {
        RxPending p = port.pending.front();
        port.pending.pop_front();
        if (p.error) {
            p.huart->ErrorCode = p.error_code;
            HAL_UART_ErrorCallback(p.huart);
        } else {
            HAL_UARTEx_RxEventCallback(p.huart, p.size);
        }
    }
}

// ---- host side ------------------------------------------------------------------
void board_serial_set_output(int fd)
{
    std::lock_guard<std::mutex> lock(out_mu);
    out_fd = fd;
}

void board_serial_feed(const void *data, size_t len)
{
    if (len == 0) return;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    port.wire.insert(port.wire.end(), p, p + len);
    if (port.byte_event == 0) {
        // A start bit ends the idle time the receiver was counting.
        if (port.idle_event) {
            hostk::cancel(port.idle_event);
            port.idle_event = 0;
        }
        port.line_start = hostk::now();
        port.line_index = 0;
        port.byte_event = hostk::at(port.line_start + line_time(1), on_byte);
    }
}

void board_serial_feed_post(const void *data, size_t len)
{
    if (len == 0) return;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    std::vector<uint8_t> bytes(p, p + len);
    hostk::post([bytes]() { board_serial_feed(bytes.data(), bytes.size()); });
}

void board_serial_inject_error(uint32_t error_code)
{
    if (port.rx_armed) finish_rx(true, error_code);
}

uint64_t board_serial_char_ns() { return line_time(1); }

BoardSerialStats board_serial_stats()
{
    return BoardSerialStats{st_tx_bytes.load(), st_tx_busy.load(), st_tx_timeouts.load(), st_rx_bytes.load(),
                            st_rx_lost.load()};
}

void serial_capture_start()
{
    std::lock_guard<std::mutex> lock(out_mu);
    captured.clear();
    capturing = true;
}

void serial_capture_stop()
{
    std::lock_guard<std::mutex> lock(out_mu);
    capturing = false;
}

void serial_capture_clear()
{
    std::lock_guard<std::mutex> lock(out_mu);
    captured.clear();
}

std::string serial_capture_text()
{
    std::lock_guard<std::mutex> lock(out_mu);
    return captured;
}

// stdout's last flush at shutdown: the bytes reach the sink without line
// timing, since no board context runs any more.
void board_serial_write_direct(const void *data, size_t len)
{
    st_tx_bytes += len;
    emit(static_cast<const uint8_t *>(data), len);
}
