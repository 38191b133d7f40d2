/* Serial debug port set-up and the direct print helpers. */
#include "usart.h"

#include <stdarg.h>
#include <stdio.h>

#include "main.h"

#define UART_PRINTF_BUF_SIZE 256
#define IO_PUTCHAR_TIMEOUT_MS 65535

UART_HandleTypeDef huart1;

void MX_USART1_UART_Init(void)
{
    huart1.Instance = USART1;
    huart1.Init.BaudRate = 921600;
    huart1.Init.WordLength = UART_WORDLENGTH_8B;
    huart1.Init.StopBits = UART_STOPBITS_1;
    huart1.Init.Parity = UART_PARITY_NONE;
    huart1.Init.Mode = UART_MODE_TX_RX;
    huart1.Init.HwFlowCtl = UART_HWCONTROL_NONE;
    huart1.Init.OverSampling = UART_OVERSAMPLING_16;
    huart1.Init.OneBitSampling = UART_ONE_BIT_SAMPLE_DISABLE;
    huart1.Init.ClockPrescaler = UART_PRESCALER_DIV1;
    huart1.AdvancedInit.AdvFeatureInit = UART_ADVFEATURE_NO_INIT;
    if (HAL_UART_Init(&huart1) != HAL_OK)
        Error_Handler();
    if (HAL_UARTEx_SetTxFifoThreshold(&huart1, UART_TXFIFO_THRESHOLD_1_8) != HAL_OK)
        Error_Handler();
    if (HAL_UARTEx_SetRxFifoThreshold(&huart1, UART_RXFIFO_THRESHOLD_1_8) != HAL_OK)
        Error_Handler();
    if (HAL_UARTEx_DisableFifoMode(&huart1) != HAL_OK)
        Error_Handler();

    /* A larger number is less urgent: the CAN, flash and Ethernet interrupts are at 5. */
    HAL_NVIC_SetPriority(USART1_IRQn, 8, 0);
    HAL_NVIC_EnableIRQ(USART1_IRQn);
}

/* Called by HAL_UART_Init: the port's pins, PA9 transmit and PA10 receive.
 * Its kernel clock is the APB2 peripheral clock, the reset choice. */
void HAL_UART_MspInit(UART_HandleTypeDef *huart)
{
    GPIO_InitTypeDef init = {0};

    /* The library calls this one hook for every UART, so other instances must leave these pins
       alone. */
    if (huart->Instance != USART1)
        return;
    init.Pin = GPIO_PIN_9 | GPIO_PIN_10;
    init.Mode = GPIO_MODE_AF_PP;
    init.Pull = GPIO_NOPULL;
    init.Speed = GPIO_SPEED_FREQ_LOW;
    init.Alternate = GPIO_AF7_USART1;
    HAL_GPIO_Init(GPIOA, &init);
}

/* Builds the text on the caller's stack, which needs room for the whole buffer, and blocks until
   it is sent or times out. */
int uart_printf(const char *fmt, ...)
{
    char buf[UART_PRINTF_BUF_SIZE];
    va_list args;
    int len;

    va_start(args, fmt);
    len = vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);

    /* Empty text or a formatting error sends nothing; a negative length would become a large count
       in the uint16_t cast below. */
    if (len <= 0)
        return 0;
    /* vsnprintf returns the uncut length: for 300 characters buf holds 255 and a terminator, so
       300 becomes 255. */
    if (len > UART_PRINTF_BUF_SIZE - 1)
        len = UART_PRINTF_BUF_SIZE - 1; /* cut, never past the buffer */
    /* At 10 bits a character, 255 characters take about 2.8 ms, well inside their 255 ms time-out. */
    HAL_UART_Transmit(&huart1, (const uint8_t *)buf, (uint16_t)len, (uint32_t)len);
    return 0;
}

/* Blocks for up to about 65 seconds and returns ch whatever the outcome. */
int __io_putchar(int ch)
{
    uint8_t c = (uint8_t)ch;
    HAL_UART_Transmit(&huart1, &c, 1, IO_PUTCHAR_TIMEOUT_MS);
    return ch;
}
