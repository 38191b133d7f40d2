/* CAN controller FDCAN1: classic CAN at 1 Mbit/s towards the joint motors. */
#ifndef FDCAN_H
#define FDCAN_H

#include "hal_fdcan.h"

#ifdef __cplusplus
extern "C" {
#endif

extern FDCAN_HandleTypeDef hfdcan1;

/* Configures the controller; a refusal goes to Error_Handler. Enables its
 * interrupt line 0. */
void MX_FDCAN1_Init(void);

/* Interrupt line 0 entry. */
void FDCAN1_IT0_IRQHandler(void);

#ifdef __cplusplus
}
#endif

#endif
