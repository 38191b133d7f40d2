// The operator's two buttons: the grip button in the hand (PD15) and the
// test key on the board (PE4). Both pull up, so pressed drives the pin low
// and released lets it go back to its pull. The state is the world's, so it
// carries on across a system reset.
#include <string>
#include <vector>

#include "board_gpio.h"
#include "sim_hooks.h"

namespace {

struct Button {
    const char *word;
    char port;
    uint16_t pin;
    bool pressed;
};

Button buttons[] = {
    {"grip", 'D', GPIO_PIN_15, false},
    {"key", 'E', GPIO_PIN_4, false},
};

void apply(const Button &b)
{
    // Released: undriven, so the pin reads what its pull gives it.
    board_gpio_set_input(board_gpio_port(b.port), b.pin, b.pressed ? 0 : -1);
}

bool parse(const std::vector<std::string> &a, bool &pressed, std::string &err)
{
    if (a.size() == 2 && (a[1] == "press" || a[1] == "release")) {
        pressed = a[1] == "press";
        return true;
    }
    err = a[0] + " takes press or release";
    return false;
}

void declare()
{
    for (Button &b : buttons) {
        Button *bp = &b;
        sim::add_command(
            b.word, std::string(b.word) + " press|release",
            [bp](const std::vector<std::string> &a, std::string &err) {
                bool pressed = false;
                if (!parse(a, pressed, err)) return false;
                bp->pressed = pressed;
                apply(*bp);
                return true;
            },
            [](const std::vector<std::string> &a, std::string &err) {
                bool pressed = false;
                return parse(a, pressed, err);
            });
    }
    sim::add_trace_columns(200, {{"grip", [] { return buttons[0].pressed ? 1.0 : 0.0; }}});
    sim::add_state(
        "buttons",
        [] {
            std::string s;
            for (const Button &b : buttons) s += b.pressed ? '1' : '0';
            return s;
        },
        [](const std::string &line) {
            for (size_t i = 0; i < sizeof buttons / sizeof buttons[0]; ++i) {
                buttons[i].pressed = i < line.size() && line[i] == '1';
                apply(buttons[i]);
            }
        });
}

sim::ComponentRegistrar reg({"buttons", declare, nullptr});

} // namespace
