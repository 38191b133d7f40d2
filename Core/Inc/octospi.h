/* OCTOSPI1: the quad-SPI NOR flash on I/O port 1. */
#ifndef OCTOSPI_H
#define OCTOSPI_H

#include "hal_ospi.h"

#ifdef __cplusplus
extern "C" {
#endif

extern OSPI_HandleTypeDef hospi1;

/* Configures the controller and its I/O port; a refusal goes to
 * Error_Handler. Enables the controller's interrupt. */
void MX_OCTOSPI1_Init(void);

/* Controller interrupt entry. */
void OCTOSPI1_IRQHandler(void);

#ifdef __cplusplus
}
#endif

#endif
