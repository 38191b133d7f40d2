/* Pin set-up: buttons in, LEDs and PHY reset out, all outputs starting low. */
#include "gpio.h"

#include "main.h"

static void gpio_input_pullup(GPIO_TypeDef *port, uint16_t pins)
{
    GPIO_InitTypeDef init = {0};
    init.Pin = pins;
    init.Mode = GPIO_MODE_INPUT;
    init.Pull = GPIO_PULLUP;
    HAL_GPIO_Init(port, &init);
}

static void gpio_output_low(GPIO_TypeDef *port, uint16_t pins)
{
    GPIO_InitTypeDef init = {0};
    /* Level first, so the pin never shows a high glitch when it turns output. */
    HAL_GPIO_WritePin(port, pins, GPIO_PIN_RESET);
    init.Pin = pins;
    init.Mode = GPIO_MODE_OUTPUT_PP;
    init.Pull = GPIO_NOPULL;
    init.Speed = GPIO_SPEED_FREQ_LOW;
    HAL_GPIO_Init(port, &init);
}

void MX_GPIO_Init(void)
{
    gpio_output_low(GPIOE, LED_HEART_Pin | LED_STATUS_Pin | OUT_SPARE_Pin);
    gpio_output_low(ETH_RST_GPIO_Port, ETH_RST_Pin);

    gpio_input_pullup(GRIP_KEY_GPIO_Port, GRIP_KEY_Pin);
    gpio_input_pullup(GPIOE, TEST_KEY_Pin | KEY_SPARE_Pin);
}
