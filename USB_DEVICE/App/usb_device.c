/* USB device bring-up: descriptors, CDC class, interface operations, start. */
#include "usb_device.h"

#include "hal_pcd.h"
#include "main.h"
#include "usbd_cdc.h"
#include "usbd_cdc_if.h"
#include "usbd_core.h"
#include "usbd_desc.h"

/* Brings the USB console up on one shared handle: core with descriptors, class, class operations,
   then start. A step that fails goes to Error_Handler. */
USBD_HandleTypeDef hUsbDeviceHS;

void MX_USB_DEVICE_Init(void)
{
    if (USBD_Init(&hUsbDeviceHS, &HS_Desc, DEVICE_HS) != USBD_OK) {
        Error_Handler();
    }
    if (USBD_RegisterClass(&hUsbDeviceHS, &USBD_CDC) != USBD_OK) {
        Error_Handler();
    }
    if (USBD_CDC_RegisterInterface(&hUsbDeviceHS, &USBD_Interface_fops_HS) != USBD_OK) {
        Error_Handler();
    }
    /* Comes last, since the host may ask for descriptors once the device is started. */
    if (USBD_Start(&hUsbDeviceHS) != USBD_OK) {
        Error_Handler();
    }
    HAL_PWREx_EnableUSBVoltageDetector();
}
