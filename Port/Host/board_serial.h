// Host side of the debug serial port (USART1): where its output goes, how
// bytes reach its receiver, and its injectable faults. Used by the simulator
// and tests; the firmware sees only hal_uart.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Output sink: every transmitted byte is written to fd at once (the file
// descriptor is not owned; -1 discards). A non-blocking fd that cannot take
// more (a pty nobody reads) drops the rest of that write instead of stalling
// the board. Any thread; the default is -1.
void board_serial_set_output(int fd);

// Bytes arriving on the receive line, one character time apart at the
// configured baud rate, starting after what is already on the line.
// Kernel context only (world events, tests between run_until calls).
void board_serial_feed(const void *data, size_t len);
inline void board_serial_feed(const std::string &s) { board_serial_feed(s.data(), s.size()); }
// The same from any host thread (terminal reader, control socket): the bytes
// reach the line at the current virtual time.
void board_serial_feed_post(const void *data, size_t len);

// Fault injection (kernel context): a receive error with the given
// HAL_UART_ERROR_* code. If reception is armed it is ended and the error
// hook (HAL_UART_ErrorCallback) runs in the serial interrupt; otherwise the
// error goes unnoticed, as the error interrupt is off while not receiving.
void board_serial_inject_error(uint32_t error_code);

// Character time (start bit, data, parity, stop bits at the baud rate) of
// the port as initialised, in nanoseconds; 921600 8N1 before HAL_UART_Init.
uint64_t board_serial_char_ns();

struct BoardSerialStats {
    uint64_t tx_bytes;    // bytes put on the line
    uint64_t tx_busy;     // transmits refused because the port was busy
    uint64_t tx_timeouts; // transmits cut short by their time-out
    uint64_t rx_bytes;    // bytes stored into an armed receive buffer
    uint64_t rx_lost;     // bytes that arrived while reception was off
};
BoardSerialStats board_serial_stats(); // any thread
