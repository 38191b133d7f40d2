// Host side of the CAN controller (FDCAN1): the wire it transmits on and
// receives from. The firmware sees only hal_fdcan.h; the simulated bus
// (Sim/World) attaches itself here. Kernel context only, unless noted.
//
// Transmission: the controller offers the head of its transmit FIFO to the
// wire; the wire decides when it goes out (arbitration, timing) and reports
// the end of the frame with whether any node acknowledged it. Automatic
// retransmission is off, so a frame nobody acknowledges is dropped and the
// handle's accumulated ErrorCode gets HAL_FDCAN_ERROR_PROTOCOL_ARBT.
// Without an attached wire the controller is alone on its bus: every frame
// takes its frame time and fails unacknowledged.
#pragma once

#include <cstdint>

#include "hal_fdcan.h"

namespace board_fdcan {

struct Frame {
    uint32_t id = 0; // 11-bit standard identifier
    uint8_t len = 0; // 0..8
    uint8_t data[8] = {};
};

// Bits a classic data frame with a standard identifier occupies on the bus,
// stuff bits and the 3-bit interframe space included (exact, from the
// frame's own bit pattern and CRC).
uint32_t frame_bits(const Frame &f);
constexpr uint64_t kBitNs = 1000; // 1 Mbit/s

class Wire {
public:
    virtual ~Wire() = default;
    // The transmit FIFO has a frame at its head that the wire has not yet
    // taken (a frame was added, or the previous one ended). May be called
    // from a thread's device call; the wire schedules, it does not block.
    virtual void tx_pending() = 0;
};

// nullptr detaches (back to a lone controller).
void attach(Wire *wire);

// Wire side of transmission. tx_peek() shows what would go out next;
// tx_take() gives the head frame and marks it as
// on the bus (false when the FIFO is empty, the controller is not started or
// a frame is already on the bus); tx_done() ends it and removes it from the
// FIFO.
bool tx_peek(Frame &f); // the head frame, without taking it
// The same without a copy: the head frame, or nullptr when tx_peek() would
// be false. Valid until the FIFO next changes.
const Frame *tx_head();
bool tx_take(Frame &f);
void tx_done(bool acknowledged);

// A frame from another node reached the controller. Returns whether the
// controller acknowledges it (it does once started, whatever its filters
// and FIFOs then do with the frame).
bool receive(const Frame &f);

// Whether the controller takes part in the bus (initialised and started).
bool started();

// Counters for tests (kernel context).
struct Stats {
    uint64_t tx_ok;      // frames acknowledged
    uint64_t tx_failed;  // frames nobody acknowledged
    uint64_t tx_refused; // adds refused (full FIFO, not started, bad header)
    uint64_t rx_stored;  // frames stored into a receive FIFO
    uint64_t rx_lost;    // frames that found their FIFO full (or absent)
};
Stats stats();

// Test support: the interrupt service calls these instead of the
// firmware's hooks (nullptr restores the firmware's).
struct Hooks {
    void (*rx_fifo0)(FDCAN_HandleTypeDef *h, uint32_t its);
    void (*rx_fifo1)(FDCAN_HandleTypeDef *h, uint32_t its);
    void (*error)(FDCAN_HandleTypeDef *h);
};
void set_hooks_for_test(const Hooks *hooks);

// Test support: forgets the handle and every state, as at power-on.
void reset_for_test();

} // namespace board_fdcan
