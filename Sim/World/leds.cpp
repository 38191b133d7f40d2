// The board's two LEDs as the world sees them (port E: status on pin 10,
// lit while the pin is low; heartbeat on pin 9, lit while high), and the
// pin state that keeps them as they were across a system reset.
#include "board_gpio.h"
#include "sim_hooks.h"

namespace {

double lit(uint16_t pin, int lit_level)
{
    GPIO_TypeDef *pe = board_gpio_port('E');
    if (!board_gpio_is_output(pe, pin)) return 0.0;
    return board_gpio_get_output(pe, pin) == lit_level ? 1.0 : 0.0;
}

sim::ComponentRegistrar reg({
    "leds",
    [] {
        sim::add_trace_columns(300, {
                                        {"led_status", [] { return lit(GPIO_PIN_10, 0); }},
                                        {"led_heartbeat", [] { return lit(GPIO_PIN_9, 1); }},
                                    });
        sim::add_state(
            "gpio", [] { return board_gpio_save(); }, [](const std::string &line) { board_gpio_restore(line); });
    },
    nullptr,
});

} // namespace
