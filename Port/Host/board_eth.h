// Host side of the Ethernet MAC: what is wired to its MDIO and RMII pins (the
// PHY and, behind it, the cable and the network). The firmware sees only
// hal_eth.h; the world's PHY attaches itself here. Kernel context only.
//
// Transmission: a queued frame goes out at the configured link speed
// (preamble, frame padded to 60 bytes, FCS and inter-frame gap counted); its
// end is handed to the PHY and raises the transmit interrupt. Reception: a
// frame from the PHY lands in the next receive descriptor if that one holds
// a buffer, else it is lost and the DMA reports receive-buffer-unavailable
// through the error interrupt. Without an attached PHY the MDIO bus times
// out and sent frames go nowhere.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hal_eth.h"

namespace board_eth {

class Phy {
public:
    virtual ~Phy() = default;
    // One MDIO transaction; false when nothing answers (the bus times out).
    virtual bool mdio_read(uint32_t addr, uint32_t reg, uint16_t &value) = 0;
    virtual bool mdio_write(uint32_t addr, uint32_t reg, uint16_t value) = 0;
    // A frame (without FCS) has left the MAC.
    virtual void transmit(const uint8_t *frame, size_t len) = 0;
};

// nullptr detaches.
void attach(Phy *phy);

// A frame (without FCS) from the PHY reached the MAC; false when it was
// lost (MAC stopped, no receive buffer, too long).
bool receive(const uint8_t *frame, size_t len);

// Whether the MAC and its DMA run (between Start_IT and Stop_IT), and the
// speed/duplex it is set to.
bool started();
ETH_MACConfigTypeDef mac_config();

// Fault: frames are taken but their transmission never ends (a stuck DMA),
// so the descriptors stay in use.
void set_tx_stall(bool stall);
// Fault: the next HAL_ETH_Init fails.
void set_init_fail(bool fail);

struct Stats {
    uint64_t tx_frames;    // frames whose transmission ended
    uint64_t tx_busy;      // transmit calls refused for want of descriptors
    uint64_t rx_frames;    // frames stored in a receive buffer
    uint64_t rx_no_buffer; // frames lost: the next descriptor had no buffer
    uint64_t rx_dropped;   // frames lost: MAC stopped or frame too long
    uint64_t starts;       // Start_IT calls that started the MAC
    uint64_t stops;        // Stop_IT calls that stopped it
};
Stats stats();

// Test support: forgets the handle and every state, as at power-on.
void reset_for_test();

} // namespace board_eth
