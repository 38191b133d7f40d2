// The board's Ethernet PHY and the cable plugged into it: the registers the
// MDIO bus reaches, the reset line (PC0, active low), the link with its
// negotiated speed and duplex, and the path of frames between the MAC and
// the network behind the cable. Kernel context (world events, device calls).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board_eth.h"
#include "host_kernel.h"

namespace world {

// The far end of the cable: the network. send() runs in kernel context and
// must not block.
class NetBackend {
public:
    virtual ~NetBackend() = default;
    virtual void send(const uint8_t *frame, size_t len) = 0;
    // From now on every frame of the board's TCP connections with the host
    // port host_port is lost, both ways: the host has vanished without a
    // FIN or a RST. False where the network cannot do it.
    virtual bool blackhole(uint16_t host_port)
    {
        (void)host_port;
        return false;
    }
};

class EthPhy : public board_eth::Phy {
public:
    enum class Mode { Full100, Half100, Full10, Half10 };

    // Link comes up this long after the reset is released or the cable is
    // plugged in.
    static constexpr hostk::TimeNs kLinkDelay = 20 * hostk::kNsPerMs;
    static constexpr uint32_t kAddress = 0;

    EthPhy();
    ~EthPhy() override;

    // Attaches to the MAC and watches the reset line.
    void attach();
    void detach();
    void set_backend(NetBackend *backend) { backend_ = backend; }

    void set_cable(bool plugged);
    bool cable() const { return cable_; }
    // A PHY that does not answer on MDIO (dead, or wrongly strapped).
    void set_answering(bool answering) { answering_ = answering; }
    bool answering() const { return answering_; }
    // Auto-negotiation that never completes while held.
    void set_autoneg_hold(bool hold) { autoneg_hold_ = hold; }
    void set_partner(Mode mode) { partner_ = mode; }
    Mode partner() const { return partner_; }

    bool in_reset() const { return in_reset_; }
    bool link_up() const;

    // A frame from the network: reaches the MAC at the line's speed, after
    // the frames before it, while the link is up.
    void deliver(const uint8_t *frame, size_t len);

    // board_eth::Phy
    bool mdio_read(uint32_t addr, uint32_t reg, uint16_t &value) override;
    bool mdio_write(uint32_t addr, uint32_t reg, uint16_t value) override;
    void transmit(const uint8_t *frame, size_t len) override;

    struct Stats {
        uint64_t to_net;   // frames passed on to the network
        uint64_t from_net; // frames passed on to the MAC
        uint64_t lost;     // frames dropped at a down link
    };
    Stats stats() const { return st_; }

    std::string save() const;
    void restore(const std::string &text);

    static bool parse_mode(const std::string &s, Mode &mode);

private:
    void restart_link();
    bool autoneg_done() const;
    // Time on the line of a frame of len bytes.
    hostk::TimeNs line_ns(size_t len) const;
    void arrive(const uint8_t *frame, size_t len);

    bool attached_ = false;
    int watch_id_ = -1;
    bool answering_ = true;
    bool in_reset_ = false;
    bool cable_ = true;
    bool autoneg_hold_ = false;
    bool latched_down_ = true;
    Mode partner_ = Mode::Full100;
    uint16_t bcr_;
    hostk::TimeNs link_at_ = 0;
    // When the line toward the MAC is free of the frames before.
    hostk::TimeNs rx_line_free_ = 0;
    NetBackend *backend_ = nullptr;
    Stats st_{};
};

// The world's one PHY (created by the Ethernet component at start), or null.
EthPhy *eth_phy();

// Network backends behind the cable. On failure they return null with err
// set. deliver_to is the PHY frames from the network go to (through post()).
std::unique_ptr<NetBackend> make_slirp_backend(EthPhy *deliver_to, int port_base, std::string &err);
std::unique_ptr<NetBackend> make_tap_backend(EthPhy *deliver_to, const std::string &ifname, std::string &err);

} // namespace world
