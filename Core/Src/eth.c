/* Ethernet interrupt entry: the MAC's one instance. */
#include "hal_eth.h"

extern ETH_HandleTypeDef heth;

void ETH_IRQHandler(void)
{
    HAL_ETH_IRQHandler(&heth);
}
