// Host side of the OCTOSPI controller (OCTOSPI1): the device on its port 1.
// The firmware sees only hal_ospi.h; the simulated flash chip (Sim/World)
// attaches itself here. Kernel context only.
//
// The controller drives each command's phases on the bus and keeps the CPU
// for their time; the device sees one chip-select cycle at a time and
// answers it at once. Lines the device does not drive read high: the
// controller hands it a receive buffer of 0xFF bytes.
//
// An empty socket (no device attached, or the I/O manager not routing port 1
// to the controller) is a bus of pulled-up lines: every read gives 0xFF
// bytes (so a status poll sees the busy bit set and runs into its time-out),
// writes go nowhere, and no cycle fails.
#pragma once

#include <cstdint>

namespace board_ospi {

// What the device sees of one command: its phases as the controller drove
// them.
struct Frame {
    bool has_instruction;
    uint8_t instruction;
    uint32_t instruction_lines;
    uint32_t address_lines; // 0: no address phase
    uint32_t address_bits;
    uint32_t address;
    uint32_t dummy;      // dummy cycles
    uint32_t data_lines; // 0: no data phase
};

class Device {
public:
    virtual ~Device() = default;
    // One chip-select cycle with n data bytes: tx holds what the controller
    // sends (nullptr when it receives), rx what it receives, preset to 0xFF
    // (nullptr when it sends). False when the device fails the cycle on the
    // bus: the controller reports a transfer error.
    virtual bool transfer(const Frame &f, const uint8_t *tx, uint8_t *rx, uint32_t n) = 0;
    // Virtual time (ns) at which what the device answers to a status read
    // next changes by itself, 0 when it does not until commanded. Lets the
    // controller's automatic polling skip the polls that cannot match.
    virtual uint64_t status_change_time() = 0;
};

// nullptr detaches (an empty socket).
void attach(Device *device);

} // namespace board_ospi
