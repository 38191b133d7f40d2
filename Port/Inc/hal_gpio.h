/* General-purpose pins: the board's LEDs, buttons and PHY control lines. */
#ifndef HAL_GPIO_H
#define HAL_GPIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The type is left incomplete, so a caller can only pass the port pointers on to the calls below.
   The pointers themselves are const and cannot be reseated. */
typedef struct GPIO_TypeDef GPIO_TypeDef;
extern GPIO_TypeDef *const GPIOA;
extern GPIO_TypeDef *const GPIOB;
extern GPIO_TypeDef *const GPIOC;
extern GPIO_TypeDef *const GPIOD;
extern GPIO_TypeDef *const GPIOE;

typedef enum { GPIO_PIN_RESET = 0, GPIO_PIN_SET = 1 } GPIO_PinState;

/* Each mask is a single bit at the pin's position, not the pin's number, so pins of one port
   combine with OR: GPIO_PIN_0 | GPIO_PIN_3 is 0x0009. */
#define GPIO_PIN_0 ((uint16_t)0x0001)
#define GPIO_PIN_1 ((uint16_t)0x0002)
#define GPIO_PIN_2 ((uint16_t)0x0004)
#define GPIO_PIN_3 ((uint16_t)0x0008)
#define GPIO_PIN_4 ((uint16_t)0x0010)
#define GPIO_PIN_5 ((uint16_t)0x0020)
#define GPIO_PIN_6 ((uint16_t)0x0040)
#define GPIO_PIN_7 ((uint16_t)0x0080)
#define GPIO_PIN_8 ((uint16_t)0x0100)
#define GPIO_PIN_9 ((uint16_t)0x0200)
#define GPIO_PIN_10 ((uint16_t)0x0400)
#define GPIO_PIN_11 ((uint16_t)0x0800)
#define GPIO_PIN_12 ((uint16_t)0x1000)
#define GPIO_PIN_13 ((uint16_t)0x2000)
#define GPIO_PIN_14 ((uint16_t)0x4000)
#define GPIO_PIN_15 ((uint16_t)0x8000)

/* The open-drain values are the push-pull ones with 0x10 added: 1 becomes 0x11 and 2 becomes 0x12. */
typedef enum {
    GPIO_MODE_INPUT = 0,
    GPIO_MODE_OUTPUT_PP = 1,
    GPIO_MODE_OUTPUT_OD = 0x11,
    GPIO_MODE_AF_PP = 2,
    GPIO_MODE_AF_OD = 0x12,
    GPIO_MODE_ANALOG = 3
} GPIO_ModeTypeDef;
typedef enum { GPIO_NOPULL = 0, GPIO_PULLUP = 1, GPIO_PULLDOWN = 2 } GPIO_PullTypeDef;
typedef enum {
    GPIO_SPEED_FREQ_LOW = 0,
    GPIO_SPEED_FREQ_MEDIUM = 1,
    GPIO_SPEED_FREQ_HIGH = 2,
    GPIO_SPEED_FREQ_VERY_HIGH = 3
} GPIO_SpeedTypeDef;

/* Alternate functions the board uses (pin-mux numbers). */
#define GPIO_AF7_USART1 ((uint8_t)0x07)

/* The fields are plain integers, so the compiler does not notice a pull value stored in Mode. A
   zeroed record means input, no pull and low speed, but its Pin mask selects no pin. */
typedef struct {
    uint32_t Pin;
    uint32_t Mode;
    uint32_t Pull;
    uint32_t Speed;
    uint32_t Alternate;
} GPIO_InitTypeDef;

void HAL_GPIO_Init(GPIO_TypeDef *port, const GPIO_InitTypeDef *init);
void HAL_GPIO_WritePin(GPIO_TypeDef *port, uint16_t pin, GPIO_PinState state);
void HAL_GPIO_TogglePin(GPIO_TypeDef *port, uint16_t pin);
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *port, uint16_t pin);

#ifdef __cplusplus
}
#endif

#endif
