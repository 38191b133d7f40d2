/* OCTOSPI1 set-up for the quad-SPI NOR flash, its interrupt entry and the
 * controller's error report. */
#include "octospi.h"

#include "elog.h"
#include "main.h"

OSPI_HandleTypeDef hospi1;

void MX_OCTOSPI1_Init(void)
{
    OSPIM_CfgTypeDef port = {0};

    hospi1.Instance = OCTOSPI1;
    hospi1.Init.FifoThreshold = 24;
    hospi1.Init.DualQuad = HAL_OSPI_DUALQUAD_DISABLE;
    hospi1.Init.MemoryType = HAL_OSPI_MEMTYPE_STANDARD;
    /* Larger than the 16 MiB part; only its first sectors are used. */
    hospi1.Init.DeviceSize = 25;
    hospi1.Init.ChipSelectHighTime = 1;
    hospi1.Init.FreeRunningClock = HAL_OSPI_FREERUNCLK_DISABLE;
    hospi1.Init.ClockMode = HAL_OSPI_CLOCK_MODE_3;
    hospi1.Init.WrapSize = HAL_OSPI_WRAP_NOT_SUPPORTED;
    /* 240 MHz kernel clock / 2: the flash runs at 120 MHz. */
    hospi1.Init.ClockPrescaler = 2;
    hospi1.Init.SampleShifting = HAL_OSPI_SAMPLE_SHIFTING_HALFCYCLE;
    hospi1.Init.DelayHoldQuarterCycle = HAL_OSPI_DHQC_DISABLE;
    hospi1.Init.ChipSelectBoundary = 0;
    hospi1.Init.DelayBlockBypass = HAL_OSPI_DELAY_BLOCK_BYPASSED;
    hospi1.Init.MaxTran = 0;
    hospi1.Init.Refresh = 0;
    if (HAL_OSPI_Init(&hospi1) != HAL_OK)
        Error_Handler();

    port.ClkPort = 1;
    port.NCSPort = 1;
    port.DQSPort = 0;
    port.IOLowPort = HAL_OSPIM_IOPORT_1_LOW;
    port.IOHighPort = HAL_OSPIM_IOPORT_NONE;
    if (HAL_OSPIM_Config(&hospi1, &port, HAL_OSPI_TIMEOUT_DEFAULT_VALUE) != HAL_OK)
        Error_Handler();
}

/* Called by HAL_OSPI_Init. The controller's kernel clock (second PLL, R
 * output) and its pins come with the board's clock tree and pin set-up; the
 * driver never uses interrupt transfers, the line only reports errors. */
void HAL_OSPI_MspInit(OSPI_HandleTypeDef *hospi)
{
    if (hospi->Instance != OCTOSPI1)
        return;
    HAL_NVIC_SetPriority(OCTOSPI1_IRQn, 5, 0);
    HAL_NVIC_EnableIRQ(OCTOSPI1_IRQn);
}

void OCTOSPI1_IRQHandler(void)
{
    HAL_OSPI_IRQHandler(&hospi1);
}

void HAL_OSPI_ErrorCallback(OSPI_HandleTypeDef *hospi)
{
    elog_e("OSPI", "status:%lx, err: 0x%lx", (unsigned long)hospi->State, (unsigned long)hospi->ErrorCode);
}
