// Inside the host port's USB device port: what the device library
// (usbd_core.cpp, usbd_cdc.cpp) and the controller model (board_usb.cpp)
// call of each other, as the library's low level and the core's interrupt
// callbacks do on the board. Kernel context.
#pragma once

#include <cstdint>

#include "usbd_def.h"

// The controller model, as the library drives it.
namespace usb_otg {

void bind(USBD_HandleTypeDef *dev); // the device handle USBD_Init set up
bool bound(const USBD_HandleTypeDef *dev);
bool core_ready(); // HAL_PCD_Init has run
// The device's pull-up (USBD_Start / USBD_Stop): a connected host then
// configures it, or it deconfigures.
void soft_connect(bool on);
bool configured();
// Arms reception of one OUT packet (at most 64 bytes) into buf.
void arm_out(uint8_t *buf);
uint32_t out_count(); // bytes of the OUT packet just received
// Starts an IN transfer of len bytes from buf, read when it ends (full-speed
// timing); the library hears of its end in the interrupt.
void start_in(const uint8_t *buf, uint32_t len);

} // namespace usb_otg

// The library core, called from the controller's interrupt service.
namespace usbd_stage {

void configured(USBD_HandleTypeDef *dev);   // the host set configuration 1
void deconfigured(USBD_HandleTypeDef *dev); // the host went away
void data_out(USBD_HandleTypeDef *dev, uint8_t epnum);
void data_in(USBD_HandleTypeDef *dev, uint8_t epnum);
// A class request with its data stage in buf (wLength bytes, which a
// device-to-host request fills); true when the class accepted it.
bool setup(USBD_HandleTypeDef *dev, USBD_SetupReqTypedef *req, uint8_t *buf);
bool has_setup(const USBD_HandleTypeDef *dev);

} // namespace usbd_stage
