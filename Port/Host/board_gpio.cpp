// General-purpose pins of the simulated board, ports A to E. A pin reads its
// output latch when it is an output, otherwise what the world drives onto it
// or, undriven, its pull. Every pin starts unconfigured with its latch low,
// as after a reset.
#include "board_gpio.h"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// Models the pins of five ports for two callers: the firmware through the HAL calls and the
// simulated world through the board_gpio calls. A port handle is a pointer into a fixed array, and
// its index selects the state record both sides work on. One mutex guards that state and the
// watcher list. Calls that can change an output's level collect the changes under the lock and
// hand them to the watchers once it is released. Levels the world drives onto pins are stored for
// later reads and notify nobody.
struct GPIO_TypeDef {
    int index;
};

namespace {

constexpr int kPorts = 5;
GPIO_TypeDef regs[kPorts] = {{0}, {1}, {2}, {3}, {4}};

enum class Mode : uint8_t { Unset, Input, Output, Alternate, Analog };

struct PortState {
    Mode mode[16] = {};
    uint8_t pull[16] = {};
    // Kept whatever the pin's mode, so a level written beforehand appears when the pin becomes an
    // output.
    uint16_t odr = 0;
    uint16_t driven = 0;    // pins the world drives
    // A bit counts only while the same bit in driven is set; releasing a pin leaves its old level
    // here.
    uint16_t drive_lvl = 0; // their levels
};

std::mutex mu;
PortState ports[kPorts];
std::map<int, BoardGpioWatch> watchers;
int next_watch = 1;
// The watchers as notify() calls them, remade only when one is added or
// removed: a status LED toggles every control cycle, and copying each
// watcher for every toggle cost more than the rest of the call.
using WatchList = std::vector<BoardGpioWatch>;
std::shared_ptr<const WatchList> watch_list = std::make_shared<const WatchList>();

void remake_watch_list()
{
    auto list = std::make_shared<WatchList>();
    for (auto &w : watchers) list->push_back(w.second);
    watch_list = std::move(list);
}

struct Change {
    int port;
    uint16_t pin;
    int level;
};

// The pins one call changed: at most every pin of every port.
struct Changes {
    Change c[16 * kPorts];
    int n = 0;
    void push_back(const Change &x) { c[n++] = x; }
    bool empty() const { return n == 0; }
    const Change *begin() const { return c; }
    const Change *end() const { return c + n; }
};

// Accepts exactly one pin: 0x0020 gives 5, while 0 or a mask of several pins such as 0x0030 gives
// -1.
int bit_of(uint16_t pin)
{
    for (int i = 0; i < 16; ++i)
        if (pin == (1u << i)) return i;
    return -1;
}

bool valid(const GPIO_TypeDef *p) { return p != nullptr && p >= regs && p < regs + kPorts; }

bool is_out(const PortState &s, int b) { return s.mode[b] == Mode::Output; }

void notify(const Changes &changes)
{
    if (changes.empty()) return;
    // Called without the lock held: a watcher may watch or unwatch; the
    // list taken here stays whole until the calls are done.
    std::shared_ptr<const WatchList> fns;
    {
        std::lock_guard<std::mutex> lock(mu);
        fns = watch_list;
    }
    for (const Change &c : changes)
        for (auto &fn : *fns) fn(&regs[c.port], c.pin, c.level);
}

// Latch update of several pins; records the pins whose driven level changed.
void set_latch(int pi, uint16_t pins, uint16_t new_levels, Changes &changes)
{
    PortState &s = ports[pi];
    // The pins named, lowest first (mostly one).
    for (unsigned rest = pins; rest != 0; rest &= rest - 1) {
        const int b = __builtin_ctz(rest);
        uint16_t m = static_cast<uint16_t>(1u << b);
        bool old = (s.odr & m) != 0;
        bool now = (new_levels & m) != 0;
        s.odr = static_cast<uint16_t>(now ? (s.odr | m) : (s.odr & ~m));
        if (old != now && is_out(s, b)) changes.push_back(Change{pi, m, now ? 1 : 0});
    }
}

} // namespace

GPIO_TypeDef *const GPIOA = &regs[0];
GPIO_TypeDef *const GPIOB = &regs[1];
GPIO_TypeDef *const GPIOC = &regs[2];
GPIO_TypeDef *const GPIOD = &regs[3];
GPIO_TypeDef *const GPIOE = &regs[4];

void HAL_GPIO_Init(GPIO_TypeDef *port, const GPIO_InitTypeDef *init)
{
    if (!valid(port) || init == nullptr) return;
    Changes changes;
    {
        std::lock_guard<std::mutex> lock(mu);
        PortState &s = ports[port->index];
        for (int b = 0; b < 16; ++b) {
            uint16_t m = static_cast<uint16_t>(1u << b);
            if (!(init->Pin & m)) continue;
            Mode mode;
            switch (init->Mode) {
            case GPIO_MODE_INPUT: mode = Mode::Input; break;
            case GPIO_MODE_OUTPUT_PP:
            case GPIO_MODE_OUTPUT_OD: mode = Mode::Output; break;
            case GPIO_MODE_AF_PP:
            case GPIO_MODE_AF_OD: mode = Mode::Alternate; break;
            default: mode = Mode::Analog; break;
            }
            bool was_out = is_out(s, b);
            s.mode[b] = mode;
            s.pull[b] = static_cast<uint8_t>(init->Pull);
            // A pin that becomes an output starts driving its latch.
            if (!was_out && mode == Mode::Output) changes.push_back(Change{port->index, m, (s.odr & m) ? 1 : 0});
        }
    }
    notify(changes);
}

void HAL_GPIO_WritePin(GPIO_TypeDef *port, uint16_t pin, GPIO_PinState state)
{
    if (!valid(port)) return;
    Changes changes;
    {
        std::lock_guard<std::mutex> lock(mu);
        set_latch(port->index, pin, state == GPIO_PIN_SET ? pin : 0, changes);
    }
    notify(changes);
}

void HAL_GPIO_TogglePin(GPIO_TypeDef *port, uint16_t pin)
{
    if (!valid(port)) return;
    Changes changes;
    {
        std::lock_guard<std::mutex> lock(mu);
        set_latch(port->index, pin, static_cast<uint16_t>(~ports[port->index].odr), changes);
    }
    notify(changes);
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *port, uint16_t pin)
{
    int b = bit_of(pin);
    if (!valid(port) || b < 0) return GPIO_PIN_RESET;
    std::lock_guard<std::mutex> lock(mu);
    const PortState &s = ports[port->index];
    uint16_t m = pin;
    // A pin in alternate mode is read like an input.
    bool level;
    if (is_out(s, b))
        level = (s.odr & m) != 0;
    else if (s.mode[b] == Mode::Analog || s.mode[b] == Mode::Unset)
        level = false; // the input stage is off
    else if (s.driven & m)
        level = (s.drive_lvl & m) != 0;
    else
        level = s.pull[b] == GPIO_PULLUP;
    return level ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

GPIO_TypeDef *board_gpio_port(char letter)
{
    if (letter >= 'a' && letter <= 'e') letter = static_cast<char>(letter - 'a' + 'A');
    // The upper bound is 'F' with five ports; 'c' has become 'C' by now and selects index 2.
    if (letter < 'A' || letter >= 'A' + kPorts) return nullptr;
    return &regs[letter - 'A'];
}

char board_gpio_port_letter(const GPIO_TypeDef *port)
{
    return valid(port) ? static_cast<char>('A' + port->index) : '?';
}

// A negative level releases the pins, zero drives them low and a positive one high. The drive is
// kept in any mode but is only read while the pin is an input or alternate.
void board_gpio_set_input(GPIO_TypeDef *port, uint16_t pins, int level)
{
    if (!valid(port)) return;
    std::lock_guard<std::mutex> lock(mu);
    PortState &s = ports[port->index];
    if (level < 0) {
        s.driven = static_cast<uint16_t>(s.driven & ~pins);
    } else {
        s.driven = static_cast<uint16_t>(s.driven | pins);
        s.drive_lvl = static_cast<uint16_t>(level ? (s.drive_lvl | pins) : (s.drive_lvl & ~pins));
    }
}

// Gives the latch even for a pin that is not an output; for a mask of several pins, 1 if at least
// one latch is high.
int board_gpio_get_output(const GPIO_TypeDef *port, uint16_t pin)
{
    if (!valid(port)) return 0;
    std::lock_guard<std::mutex> lock(mu);
    return (ports[port->index].odr & pin) ? 1 : 0;
}

bool board_gpio_is_output(const GPIO_TypeDef *port, uint16_t pin)
{
    int b = bit_of(pin);
    if (!valid(port) || b < 0) return false;
    std::lock_guard<std::mutex> lock(mu);
    return is_out(ports[port->index], b);
}

int board_gpio_watch(BoardGpioWatch fn)
{
    std::lock_guard<std::mutex> lock(mu);
    int id = next_watch++;
    watchers[id] = std::move(fn);
    remake_watch_list();
    return id;
}

void board_gpio_unwatch(int id)
{
    std::lock_guard<std::mutex> lock(mu);
    if (watchers.erase(id)) remake_watch_list();
}

// "A:OUTPUTS:LATCH B:..." in hex, one group per port.
std::string board_gpio_save()
{
    std::lock_guard<std::mutex> lock(mu);
    std::string out;
    for (int pi = 0; pi < kPorts; ++pi) {
        unsigned outs = 0;
        for (int b = 0; b < 16; ++b)
            if (is_out(ports[pi], b)) outs |= 1u << b;
        char group[24];
        // If port B has pins 0 and 3 as outputs and only latch 3 high, its group is "
        // B:0009:0008". Input modes, pulls and driven levels are not saved.
        std::snprintf(group, sizeof group, "%s%c:%04X:%04X", pi ? " " : "", 'A' + pi, outs, ports[pi].odr);
        out += group;
    }
    return out;
}

bool board_gpio_restore(const std::string &text)
{
    unsigned outs[kPorts], odr[kPorts];
    char letters[kPorts];
    int n = std::sscanf(text.c_str(), "%c:%x:%x %c:%x:%x %c:%x:%x %c:%x:%x %c:%x:%x", &letters[0], &outs[0], &odr[0],
                        &letters[1], &outs[1], &odr[1], &letters[2], &outs[2], &odr[2], &letters[3], &outs[3], &odr[3],
                        &letters[4], &outs[4], &odr[4]);
    if (n != 3 * kPorts) return false;
    for (int pi = 0; pi < kPorts; ++pi)
        if (letters[pi] != 'A' + pi || outs[pi] > 0xFFFF || odr[pi] > 0xFFFF) return false;
    Changes changes;
    {
        std::lock_guard<std::mutex> lock(mu);
        for (int pi = 0; pi < kPorts; ++pi) {
            PortState &s = ports[pi];
            s.odr = static_cast<uint16_t>(odr[pi]);
            for (int b = 0; b < 16; ++b) {
                uint16_t m = static_cast<uint16_t>(1u << b);
                if (outs[pi] & m) {
                    s.mode[b] = Mode::Output;
                    changes.push_back(Change{pi, m, (s.odr & m) ? 1 : 0});
                } else if (s.mode[b] == Mode::Output) {
                    s.mode[b] = Mode::Unset;
                }
            }
        }
    }
    notify(changes);
    return true;
}
