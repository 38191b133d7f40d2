// The Ethernet PHY behind the MAC's MDIO bus, the cable, and the component
// that wires them to the network chosen with --net.
#include "eth_phy.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "board_gpio.h"
#include "sim_hooks.h"

namespace world {

namespace {

// Registers 0 to 5 are the standard MII set; 18 and 31 lie in the vendor-specific range.
constexpr uint32_t kRegBcr = 0, kRegBsr = 1, kRegId1 = 2, kRegId2 = 3, kRegAnAdv = 4, kRegAnLpa = 5, kRegSmr = 18,
                   kRegScsr = 31;
// Reset and restart are one-shot requests: mdio_write() acts on them but never stores them, so
// they read back as 0.
constexpr uint16_t kBcrReset = 0x8000, kBcrSpeed100 = 0x2000, kBcrAutoneg = 0x1000, kBcrPowerDown = 0x0800,
                   kBcrRestartAn = 0x0200, kBcrFullDuplex = 0x0100;
// Comes to 0x3100, the value bcr_ returns to after either kind of reset.
constexpr uint16_t kBcrDefault = kBcrSpeed100 | kBcrAutoneg | kBcrFullDuplex;
// 100BASE-TX full/half, 10BASE-T full/half, auto-negotiation able, extended registers.
constexpr uint16_t kBsrAbilities = 0x7800 | 0x0008 | 0x0001;
// Never stored; mdio_read() works both out at each read.
constexpr uint16_t kBsrAnDone = 0x0020, kBsrLink = 0x0004;
constexpr uint16_t kScsrAutodone = 0x1000;

// In this field 0x10 marks full duplex, 0x08 100 Mbit/s and 0x04 10 Mbit/s, so Full100 is 0x18.
uint16_t scsr_speed(EthPhy::Mode m)
{
    switch (m) {
    case EthPhy::Mode::Full100: return 0x0018;
    case EthPhy::Mode::Half100: return 0x0008;
    case EthPhy::Mode::Full10: return 0x0014;
    case EthPhy::Mode::Half10: return 0x0004;
    }
    return 0;
}

// These words are the phy command's arguments and also part of the saved state, so renaming one
// changes what restore() understands.
const char *mode_name(EthPhy::Mode m)
{
    switch (m) {
    case EthPhy::Mode::Full100: return "100full";
    case EthPhy::Mode::Half100: return "100half";
    case EthPhy::Mode::Full10: return "10full";
    case EthPhy::Mode::Half10: return "10half";
    }
    return "?";
}

// Null until start() runs; the commands, the trace column and the saved state each check for that.
EthPhy *the_phy;

} // namespace

EthPhy::EthPhy() : bcr_(kBcrDefault) {}

// The reset-line watch captures this, so it has to be removed before the object goes.
EthPhy::~EthPhy() { detach(); }

// On an unknown word mode is left as it was; restore() relies on that to keep the present partner.
bool EthPhy::parse_mode(const std::string &s, Mode &mode)
{
    for (Mode m : {Mode::Full100, Mode::Half100, Mode::Full10, Mode::Half10})
        if (s == mode_name(m)) {
            mode = m;
            return true;
        }
    return false;
}

void EthPhy::attach()
{
    if (attached_) return;
    attached_ = true;
    GPIO_TypeDef *portc = board_gpio_port('C');
    // Samples the line as it stands, before the watch exists. PC0 holds the PHY in reset only when
    // it is an output driven low; a pin not yet set as an output does not.
    in_reset_ = board_gpio_is_output(portc, GPIO_PIN_0) && board_gpio_get_output(portc, GPIO_PIN_0) == 0;
    restart_link();
    watch_id_ = board_gpio_watch([this, portc](GPIO_TypeDef *port, uint16_t pin, int level) {
        if (port != portc || pin != GPIO_PIN_0) return;
        bool reset = level == 0;
        // A write that leaves the level unchanged must not start the link delay again.
        if (reset == in_reset_) return;
        in_reset_ = reset;
        // Leaving reset: registers at their defaults, negotiation starts over.
        if (!reset) bcr_ = kBcrDefault;
        // Runs on both edges: going into reset latches the loss for the next status read, and
        // coming out counts the delay from the release.
        restart_link();
    });
    board_eth::attach(this);
}

void EthPhy::detach()
{
    if (!attached_) return;
    attached_ = false;
    board_gpio_unwatch(watch_id_);
    board_eth::attach(nullptr);
}

// No event is scheduled. link_up() compares the clock with link_at_, so a restart at 100 ms gives
// a link from 120 ms, and another restart at 110 ms moves that to 130 ms.
void EthPhy::restart_link()
{
    latched_down_ = true;
    link_at_ = hostk::now() + kLinkDelay;
}

// Plugging in a cable that is already in changes nothing, so the link does not drop.
void EthPhy::set_cable(bool plugged)
{
    if (plugged == cable_) return;
    cable_ = plugged;
    restart_link();
}

// Worked out afresh at each call from the cable, the reset line, the power-down bit and the delay,
// so no stored link state can go stale.
bool EthPhy::link_up() const { return cable_ && !in_reset_ && !(bcr_ & kBcrPowerDown) && hostk::now() >= link_at_; }

// A hold stops only the completion: the link itself still comes up and carries frames.
bool EthPhy::autoneg_done() const { return link_up() && (bcr_ & kBcrAutoneg) && !autoneg_hold_; }

// False means nobody answered, and value is then untouched.
bool EthPhy::mdio_read(uint32_t addr, uint32_t reg, uint16_t &value)
{
    if (!answering_ || in_reset_ || addr != kAddress) return false;
    switch (reg) {
    case kRegBcr: value = bcr_; break;
    case kRegBsr:
        value = kBsrAbilities;
        // The first read after a restart reports no link even if it is up by then, and clears the
        // latch. With negotiation done it gives 0x7829, the next read 0x782D.
        if (link_up() && !latched_down_) value |= kBsrLink;
        if (autoneg_done()) value |= kBsrAnDone;
        // The link bit latches low: a loss is seen once even if the link is back.
        latched_down_ = !link_up();
        break;
    case kRegId1: value = 0x0007; break;
    case kRegId2: value = 0xC131; break;
    case kRegAnAdv: value = 0x01E1; break;
    // The same word for every partner_ mode; the speed and duplex show only in register 31.
    case kRegAnLpa: value = autoneg_done() ? 0x41E1 : 0; break;
    case kRegSmr: value = uint16_t(0x00E0 | kAddress); break;
    case kRegScsr:
        // With a Full100 partner this becomes 0x1058 once negotiation is done, and stays 0x0040
        // until then.
        value = 0x0040;
        if (autoneg_done()) value |= kScsrAutodone | scsr_speed(partner_);
        break;
    default: value = 0; break;
    }
    return true;
}

bool EthPhy::mdio_write(uint32_t addr, uint32_t reg, uint16_t value)
{
    if (!answering_ || in_reset_ || addr != kAddress) return false;
    // Writes to the other registers are acknowledged and dropped, so their read values stay fixed.
    if (reg != kRegBcr) return true;
    // Reset overrides whatever else the same write carries.
    if (value & kBcrReset) {
        bcr_ = kBcrDefault;
        restart_link();
        return true;
    }
    // The XOR picks out the bits that change. From 0x3100, writing 0x3900 changes power-down and
    // restarts the link; writing 0x1100 changes only the speed bit and leaves it up.
    bool renegotiate = (value & kBcrRestartAn) || ((value ^ bcr_) & (kBcrAutoneg | kBcrPowerDown));
    bcr_ = uint16_t(value & ~(kBcrReset | kBcrRestartAn));
    if (renegotiate) restart_link();
    return true;
}

void EthPhy::transmit(const uint8_t *frame, size_t len)
{
    if (!link_up()) {
        st_.lost++;
        return;
    }
    // Counted even with no backend, as when --net off is followed by a plug command; the frame
    // then goes nowhere.
    st_.to_net++;
    if (backend_) backend_->send(frame, len);
}

hostk::TimeNs EthPhy::line_ns(size_t len) const
{
    // Preamble, FCS and inter-frame gap besides the frame, padded to the
    // minimum; a bit time of the negotiated speed.
    const size_t bytes = (len < 60 ? 60 : len) + 8 + 4 + 12;
    const bool fast = partner_ == Mode::Full100 || partner_ == Mode::Half100;
    // A bit lasts 10 ns at 100 Mbit/s and 100 ns at 10. A 60-byte frame counts as 84 bytes, so
    // 6720 ns or 67200 ns.
    return hostk::TimeNs(bytes) * 8 * (fast ? 10 : 100);
}

void EthPhy::deliver(const uint8_t *frame, size_t len)
{
    // The partner sends at the line's speed: a burst from the network (the
    // user-mode wire hands over whatever its host sockets produced at once)
    // reaches the MAC a frame time apart, each once it is whole, as from a
    // switch. Handed over all at the same instant, a burst beyond the MAC's
    // receive descriptors was lost, which no real cable does to the board.
    const hostk::TimeNs now = hostk::now();
    // Starts when the line is free, or now if it is idle. Two 60-byte frames handed over at time 0
    // on a fast line arrive at 6720 and 13440 ns.
    const hostk::TimeNs end = (rx_line_free_ > now ? rx_line_free_ : now) + line_ns(len);
    rx_line_free_ = end;
    // Copied because the caller's buffer need not outlive this call, while the event runs later.
    std::vector<uint8_t> whole(frame, frame + len);
    hostk::at(end, [this, whole = std::move(whole)] { arrive(whole.data(), whole.size()); });
}

void EthPhy::arrive(const uint8_t *frame, size_t len)
{
    // The link is judged when the frame arrives, not when it was handed over, so pulling the cable
    // loses the frames still on the line.
    if (!link_up()) {
        st_.lost++;
        return;
    }
    st_.from_net++;
    board_eth::receive(frame, len);
}

// Four fields in the order restore() reads them, such as "1 1 0 100full". bcr_ and the link timing
// are not among them.
std::string EthPhy::save() const
{
    std::ostringstream o;
    o << (cable_ ? 1 : 0) << ' ' << (answering_ ? 1 : 0) << ' ' << (autoneg_hold_ ? 1 : 0) << ' '
      << mode_name(partner_);
    return o.str();
}

void EthPhy::restore(const std::string &text)
{
    std::istringstream in(text);
    int cable = 1, answering = 1, hold = 0;
    std::string mode;
    // All four fields must parse before any is applied, so a short text leaves the PHY unchanged.
    if (!(in >> cable >> answering >> hold >> mode)) return;
    cable_ = cable != 0;
    answering_ = answering != 0;
    autoneg_hold_ = hold != 0;
    parse_mode(mode, partner_);
    // A restored PHY negotiates again, with the link down for the usual delay.
    restart_link();
}

EthPhy *eth_phy() { return the_phy; }

namespace {

// ---- the component: --net, --ports, --phy, and the cable/phy commands ------

struct Settings {
    // Tells a chosen network from the default one: start() gives up on a failure of the first but
    // not of the second.
    bool net_given = false;
    std::string net = "slirp";
    int port_base = 8000;
    bool ports_given = false;
    std::string phy = "ok";
};
Settings settings;
// Owns the network; the PHY holds only the plain pointer that start() gives it.
std::unique_ptr<NetBackend> backend;

// Serves both as the checker handed to add_command and as the first step of the command, so the
// two accept the same words. The other two checkers work likewise.
bool check_cable(const std::vector<std::string> &a, std::string &err)
{
    if (a.size() == 2 && (a[1] == "plug" || a[1] == "unplug")) return true;
    err = "usage: cable unplug|plug";
    return false;
}

bool check_wire(const std::vector<std::string> &a, std::string &err)
{
    long long port;
    if (a.size() == 3 && a[1] == "blackhole" && sim::parse_number(a[2], 1, 65535, port)) return true;
    err = "usage: wire blackhole PORT (the host's port of a connection through the user-mode wire)";
    return false;
}

bool check_phy(const std::vector<std::string> &a, std::string &err)
{
    EthPhy::Mode m;
    if (a.size() == 2 &&
        (a[1] == "answer" || a[1] == "silent" || a[1] == "autoneg" || a[1] == "done" || EthPhy::parse_mode(a[1], m)))
        return true;
    err = "usage: phy answer|silent|autoneg|done|100full|100half|10full|10half";
    return false;
}

void declare()
{
    sim::add_option({"net", "slirp|tap:IFNAME|off",
                     "the Ethernet wire (default slirp; off is an unplugged cable; with --time free the wire is off "
                     "unless this is given)",
                     [](const std::string &v, std::string &err) {
                         // The length test demands a name after "tap:", which start() cuts off by
                         // position.
                         if (v == "slirp" || v == "off" || (v.rfind("tap:", 0) == 0 && v.size() > 4)) {
                             settings.net = v;
                             settings.net_given = true;
                             return true;
                         }
                         err = "--net takes slirp, tap:IFNAME or off";
                         return false;
                     }});
    sim::add_option({"ports", "BASE", "host forwards 127.0.0.1:BASE+7, BASE+6 and BASE+22 (default 8000)",
                     [](const std::string &v, std::string &err) {
                         long long b;
                         // The highest forward is BASE+22, so a base of 65513 just reaches port
                         // 65535.
                         if (!sim::parse_number(v, 1, 65535 - 22, b)) {
                             err = "--ports takes a number from 1 to 65513";
                             return false;
                         }
                         settings.port_base = int(b);
                         settings.ports_given = true;
                         return true;
                     }});
    sim::add_option({"phy", "ok|autoneg|silent",
                     "the Ethernet PHY at start: working, auto-negotiation that never completes, or not answering",
                     [](const std::string &v, std::string &err) {
                         if (v == "ok" || v == "autoneg" || v == "silent") {
                             settings.phy = v;
                             return true;
                         }
                         err = "--phy takes ok, autoneg or silent";
                         return false;
                     }});
    sim::add_command(
        "cable", "cable unplug|plug",
        [](const std::vector<std::string> &a, std::string &err) {
            if (!check_cable(a, err)) return false;
            if (the_phy) the_phy->set_cable(a[1] == "plug");
            return true;
        },
        check_cable);
    sim::add_command(
        "wire", "wire blackhole PORT",
        [](const std::vector<std::string> &a, std::string &err) {
            if (!check_wire(a, err)) return false;
            long long port = 0;
            sim::parse_number(a[2], 1, 65535, port);
            // Fails alike with no backend and with one that cannot do it, such as TAP.
            if (!backend || !backend->blackhole(uint16_t(port))) {
                err = "wire blackhole needs the user-mode wire (--net slirp)";
                return false;
            }
            return true;
        },
        check_wire);
    sim::add_command(
        "phy", "phy answer|silent|autoneg|done|100full|100half|10full|10half",
        [](const std::vector<std::string> &a, std::string &err) {
            if (!check_phy(a, err)) return false;
            if (!the_phy) return true;
            EthPhy::Mode m;
            // None of these settings restarts the link. A new partner changes the line's speed for
            // the next frame delivered and shows in register 31 at the next read.
            if (a[1] == "answer" || a[1] == "silent")
                the_phy->set_answering(a[1] == "answer");
            else if (a[1] == "autoneg" || a[1] == "done")
                the_phy->set_autoneg_hold(a[1] == "autoneg");
            else if (EthPhy::parse_mode(a[1], m))
                the_phy->set_partner(m);
            return true;
        },
        check_phy);
    // Sampling link_up() has no side effect, whereas reading the status register would clear the
    // latched loss.
    sim::add_trace_columns(400, {{"eth_link", [] { return the_phy && the_phy->link_up() ? 1.0 : 0.0; }},
                                 {"eth_mac", [] { return board_eth::started() ? 1.0 : 0.0; }}});
    sim::add_state(
        "ethernet", [] { return the_phy ? the_phy->save() : std::string(); },
        [](const std::string &text) {
            if (the_phy) the_phy->restore(text);
        });
}

// For start() only, where a network asked for by name cannot be had. exit() still runs static
// destructors, so the PHY detaches.
[[noreturn]] void die(const std::string &msg)
{
    fprintf(stderr, "quorbilant-sim: %s\n", msg.c_str());
    fflush(stderr);
    exit(2);
}

void start()
{
    // Static because the reset watch, the MAC and the network's thread keep pointers to it after
    // start() returns.
    static EthPhy phy;
    the_phy = &phy;
    phy.set_answering(settings.phy != "silent");
    phy.set_autoneg_hold(settings.phy == "autoneg");
    // Attached before a backend is made, since the backend's thread may deliver frames as soon as
    // it runs.
    phy.attach();

    std::string net = settings.net;
    // Giving --ports alone does not bring the network back under free pacing; only --net does.
    if (!settings.net_given && hostk::options().pacing == hostk::Pacing::Free) net = "off";
    if (settings.net_given && net != "off" && hostk::options().pacing == hostk::Pacing::Free)
        fprintf(stderr, "quorbilant-sim: warning: --time free with a network: a host peer sees the board's clock "
                        "race ahead of its own\n");

    std::string err;
    if (net == "off") {
        phy.set_cable(false);
    } else if (net == "slirp") {
        backend = make_slirp_backend(&phy, settings.port_base, err);
        if (!backend && (settings.net_given || settings.ports_given))
            die(err + "; choose other ports with --ports BASE or run with --net off");
        if (!backend) {
            // Asked for nothing in particular (another board may hold the
            // default ports): boot with the cable out rather than not at all.
            fprintf(stderr,
                    "quorbilant-sim: warning: %s; the board runs with its Ethernet cable unplugged "
                    "(choose other ports with --ports BASE)\n",
                    err.c_str());
            // Returns with no backend set.
            phy.set_cable(false);
            fflush(stderr);
            return;
        }
        // A run resumed after a system reset does not announce its network again.
        if (!sim::resuming())
            fprintf(stderr,
                    "quorbilant-sim: network 192.168.23.0/24, board at 192.168.23.40; host forwards "
                    "127.0.0.1:%d (requests), 127.0.0.1:%d (states), 127.0.0.1:%d (console)\n",
                    settings.port_base + 7, settings.port_base + 6, settings.port_base + 22);
    } else {
        // The option parser lets only "tap:" values get this far; "tap:tap0" leaves "tap0".
        std::string ifname = net.substr(4);
        backend = make_tap_backend(&phy, ifname, err);
        if (!backend) die(err + "; run with --net slirp or --net off");
        if (!sim::resuming())
            fprintf(stderr, "quorbilant-sim: Ethernet wire on TAP device %s, board at 192.168.23.40\n",
                    ifname.c_str());
    }
    // With --net off this passes null, which transmit() allows for.
    phy.set_backend(backend.get());
    fflush(stderr);
}

sim::ComponentRegistrar registrar({"ethernet", declare, start});

} // namespace

} // namespace world
