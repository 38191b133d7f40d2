/*
 * USB device library: the types and constants shared by its core, its CDC
 * class and the application's descriptor and interface code.
 */
#ifndef USBD_DEF_H
#define USBD_DEF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DEVICE_FS 0
#define DEVICE_HS 1

#define USBD_MAX_NUM_INTERFACES 1U
#define USBD_MAX_NUM_CONFIGURATION 1U
#define USBD_MAX_STR_DESC_SIZ 512U
#define USBD_SELF_POWERED 1U

#define USB_LEN_DEV_DESC 0x12U
#define USB_LEN_LANGID_STR_DESC 0x04U
#define USB_SIZ_STRING_SERIAL 0x1AU
#define USB_MAX_EP0_SIZE 64U

#define USB_DESC_TYPE_DEVICE 0x01U
#define USB_DESC_TYPE_CONFIGURATION 0x02U
#define USB_DESC_TYPE_STRING 0x03U
#define USB_DESC_TYPE_INTERFACE 0x04U
#define USB_DESC_TYPE_ENDPOINT 0x05U

#define USBD_IDX_LANGID_STR 0x00U
#define USBD_IDX_MFC_STR 0x01U
#define USBD_IDX_PRODUCT_STR 0x02U
#define USBD_IDX_SERIAL_STR 0x03U
#define USBD_IDX_CONFIG_STR 0x04U
#define USBD_IDX_INTERFACE_STR 0x05U

#define USBD_STATE_DEFAULT 0x01U
#define USBD_STATE_ADDRESSED 0x02U
#define USBD_STATE_CONFIGURED 0x03U
#define USBD_STATE_SUSPENDED 0x04U

#ifndef LOBYTE
#define LOBYTE(x) ((uint8_t)((x) & 0x00FFU))
#endif
#ifndef HIBYTE
#define HIBYTE(x) ((uint8_t)(((x) & 0xFF00U) >> 8U))
#endif

#define __ALIGN_BEGIN
#define __ALIGN_END __attribute__((aligned(4)))

typedef enum { USBD_OK = 0, USBD_BUSY = 1, USBD_EMEM = 2, USBD_FAIL = 3 } USBD_StatusTypeDef;
typedef enum { USBD_SPEED_HIGH = 0, USBD_SPEED_FULL = 1, USBD_SPEED_LOW = 2 } USBD_SpeedTypeDef;

/* A control request's set-up stage. */
typedef struct {
    uint8_t bmRequest;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
} USBD_SetupReqTypedef;

struct _USBD_HandleTypeDef;

/* A device class: the core calls these on configuration and transfers. */
typedef struct {
    uint8_t (*Init)(struct _USBD_HandleTypeDef *pdev, uint8_t cfgidx);
    uint8_t (*DeInit)(struct _USBD_HandleTypeDef *pdev, uint8_t cfgidx);
    /* A class request; data is its data stage (host to device: received,
     * device to host: to fill, at most req->wLength bytes). */
    uint8_t (*Setup)(struct _USBD_HandleTypeDef *pdev, USBD_SetupReqTypedef *req, uint8_t *data);
    uint8_t (*DataIn)(struct _USBD_HandleTypeDef *pdev, uint8_t epnum);
    uint8_t (*DataOut)(struct _USBD_HandleTypeDef *pdev, uint8_t epnum);
    uint8_t *(*GetFSConfigDescriptor)(uint16_t *length);
} USBD_ClassTypeDef;

/* The application's descriptor providers, in this order. */
typedef struct {
    uint8_t *(*GetDeviceDescriptor)(USBD_SpeedTypeDef speed, uint16_t *length);
    uint8_t *(*GetLangIDStrDescriptor)(USBD_SpeedTypeDef speed, uint16_t *length);
    uint8_t *(*GetManufacturerStrDescriptor)(USBD_SpeedTypeDef speed, uint16_t *length);
    uint8_t *(*GetProductStrDescriptor)(USBD_SpeedTypeDef speed, uint16_t *length);
    uint8_t *(*GetSerialStrDescriptor)(USBD_SpeedTypeDef speed, uint16_t *length);
    uint8_t *(*GetConfigurationStrDescriptor)(USBD_SpeedTypeDef speed, uint16_t *length);
    uint8_t *(*GetInterfaceStrDescriptor)(USBD_SpeedTypeDef speed, uint16_t *length);
} USBD_DescriptorsTypeDef;

typedef struct _USBD_HandleTypeDef {
    uint8_t id;
    uint32_t dev_config;
    USBD_SpeedTypeDef dev_speed;
    volatile uint8_t dev_state;
    USBD_DescriptorsTypeDef *pDesc;
    USBD_ClassTypeDef *pClass;
    void *pClassData;   /* the class's state while configured, else null */
    void *pUserData;    /* the class's interface operations */
    void *pData;        /* the low-level driver's handle */
} USBD_HandleTypeDef;

#ifdef __cplusplus
}
#endif

#endif
