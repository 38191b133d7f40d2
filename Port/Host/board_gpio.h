// Host side of the board's pins: what the world drives onto inputs (grip
// button, test key) and what it sees of outputs (LEDs, PHY reset line).
// Pins are masks as in hal_gpio.h (GPIO_PIN_x); one pin per call unless
// said otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "hal_gpio.h"

// GPIOA..GPIOE by letter ('A'..'E'), null for any other; and back ('?').
GPIO_TypeDef *board_gpio_port(char letter);
char board_gpio_port_letter(const GPIO_TypeDef *port);

// Drives the given input pins: level 1 high, 0 low, -1 released (the pin
// then reads its pull: high with pull-up, low otherwise). Kernel context.
void board_gpio_set_input(GPIO_TypeDef *port, uint16_t pins, int level);

// Output latch of a pin (0 or 1), and whether the pin is an output at all
// (an unconfigured pin drives nothing whatever its latch says). Any thread.
int board_gpio_get_output(const GPIO_TypeDef *port, uint16_t pin);
bool board_gpio_is_output(const GPIO_TypeDef *port, uint16_t pin);

// Called whenever a pin starts to drive a level or its driven level changes,
// in the context that changed it (a firmware thread or interrupt, a world
// event): it must not block and must not call firmware code. Returns an id
// for board_gpio_unwatch.
using BoardGpioWatch = std::function<void(GPIO_TypeDef *port, uint16_t pin, int level)>;
int board_gpio_watch(BoardGpioWatch fn);
void board_gpio_unwatch(int id);

// Output state (modes and latches) as one line of text, and back, so the
// LEDs keep their state across a system reset until the firmware sets its
// pins up again. restore() notifies the watchers of every driven output.
std::string board_gpio_save();
bool board_gpio_restore(const std::string &text);
