/* Board bring-up: pin names and the fatal error entry. */
#ifndef MAIN_H
#define MAIN_H

#include "hal_base.h"
#include "hal_gpio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Grip button and test key: inputs with pull-up, pressed = low. */
#define GRIP_KEY_Pin GPIO_PIN_15
#define GRIP_KEY_GPIO_Port GPIOD
#define TEST_KEY_Pin GPIO_PIN_4
#define TEST_KEY_GPIO_Port GPIOE
#define KEY_SPARE_Pin GPIO_PIN_3
#define KEY_SPARE_GPIO_Port GPIOE

/* LEDs: the status LED is lit when its pin is low. */
#define LED_HEART_Pin GPIO_PIN_9
#define LED_HEART_GPIO_Port GPIOE
#define LED_STATUS_Pin GPIO_PIN_10
#define LED_STATUS_GPIO_Port GPIOE
#define OUT_SPARE_Pin GPIO_PIN_15
#define OUT_SPARE_GPIO_Port GPIOE

/* Ethernet PHY reset, active low. */
#define ETH_RST_Pin GPIO_PIN_0
#define ETH_RST_GPIO_Port GPIOC

void Error_Handler(void);

#ifdef __cplusplus
}
#endif

#endif
