/* USB descriptors of the CDC console: device, language, strings, and the
 * serial number derived from the processor's unique identifier. */
#include "usbd_desc.h"

#include "hal_base.h"
#include "usbd_core.h"

/* Answers the host's descriptor requests through the table HS_Desc, whose getters each return a
   static buffer and store its length. Device and language descriptors are constant bytes; the
   product, manufacturer, configuration and interface strings are converted on request into one
   shared buffer. The serial number has its own buffer, filled from the chip's identifier at each
   request. */
#define USBD_VID 0x0483
#define USBD_PID_HS 0x5740
#define USBD_LANGID_STRING 0x0409
#define USBD_MANUFACTURER_STRING "Mirewind"
#define USBD_PRODUCT_STRING_HS "Quorbilant"
#define USBD_CONFIGURATION_STRING_HS "CDC Config"
#define USBD_INTERFACE_STRING_HS "CDC Interface"

static void Get_SerialNum(void);
static void IntToUnicode(uint32_t value, uint8_t *pbuf, uint8_t len);

/* Filled by position, so the order must match the members of USBD_DescriptorsTypeDef. */
USBD_DescriptorsTypeDef HS_Desc = {
    USBD_HS_DeviceDescriptor,       USBD_HS_LangIDStrDescriptor, USBD_HS_ManufacturerStrDescriptor,
    USBD_HS_ProductStrDescriptor,   USBD_HS_SerialStrDescriptor, USBD_HS_ConfigStrDescriptor,
    USBD_HS_InterfaceStrDescriptor,
};

__ALIGN_BEGIN static uint8_t USBD_HS_DeviceDesc[USB_LEN_DEV_DESC] __ALIGN_END = {
    0x12,                       /* bLength */
    USB_DESC_TYPE_DEVICE,       /* bDescriptorType */
    0x00, 0x02,                 /* bcdUSB 2.00 */
    0x02,                       /* bDeviceClass: communications */
    0x02,                       /* bDeviceSubClass */
    0x00,                       /* bDeviceProtocol */
    USB_MAX_EP0_SIZE,           /* bMaxPacketSize0 */
    LOBYTE(USBD_VID), HIBYTE(USBD_VID),
    LOBYTE(USBD_PID_HS), HIBYTE(USBD_PID_HS),
    0x00, 0x02,                 /* bcdDevice 2.00 */
    USBD_IDX_MFC_STR,
    USBD_IDX_PRODUCT_STR,
    USBD_IDX_SERIAL_STR,
    USBD_MAX_NUM_CONFIGURATION,
};

__ALIGN_BEGIN static uint8_t USBD_LangIDDesc[USB_LEN_LANGID_STR_DESC] __ALIGN_END = {
    USB_LEN_LANGID_STR_DESC, USB_DESC_TYPE_STRING, LOBYTE(USBD_LANGID_STRING), HIBYTE(USBD_LANGID_STRING),
};

/* Shared by four string getters: each call overwrites the previous text, so a returned pointer
   holds its string only until the next of them runs. */
__ALIGN_BEGIN static uint8_t USBD_StrDesc[USBD_MAX_STR_DESC_SIZ] __ALIGN_END;

/* Only the two header bytes are set here; the characters stay zero until Get_SerialNum writes
   them. */
__ALIGN_BEGIN uint8_t USBD_StringSerial[USB_SIZ_STRING_SERIAL] __ALIGN_END = {
    USB_SIZ_STRING_SERIAL,
    USB_DESC_TYPE_STRING,
};

uint8_t *USBD_HS_DeviceDescriptor(USBD_SpeedTypeDef speed, uint16_t *length)
{
    (void)speed;
    *length = sizeof(USBD_HS_DeviceDesc);
    return USBD_HS_DeviceDesc;
}

uint8_t *USBD_HS_LangIDStrDescriptor(USBD_SpeedTypeDef speed, uint16_t *length)
{
    (void)speed;
    *length = sizeof(USBD_LangIDDesc);
    return USBD_LangIDDesc;
}

uint8_t *USBD_HS_ProductStrDescriptor(USBD_SpeedTypeDef speed, uint16_t *length)
{
    (void)speed;
    USBD_GetString((const uint8_t *)USBD_PRODUCT_STRING_HS, USBD_StrDesc, length);
    return USBD_StrDesc;
}

uint8_t *USBD_HS_ManufacturerStrDescriptor(USBD_SpeedTypeDef speed, uint16_t *length)
{
    (void)speed;
    USBD_GetString((const uint8_t *)USBD_MANUFACTURER_STRING, USBD_StrDesc, length);
    return USBD_StrDesc;
}

uint8_t *USBD_HS_SerialStrDescriptor(USBD_SpeedTypeDef speed, uint16_t *length)
{
    (void)speed;
    *length = USB_SIZ_STRING_SERIAL;
    Get_SerialNum();
    return USBD_StringSerial;
}

uint8_t *USBD_HS_ConfigStrDescriptor(USBD_SpeedTypeDef speed, uint16_t *length)
{
    (void)speed;
    USBD_GetString((const uint8_t *)USBD_CONFIGURATION_STRING_HS, USBD_StrDesc, length);
    return USBD_StrDesc;
}

uint8_t *USBD_HS_InterfaceStrDescriptor(USBD_SpeedTypeDef speed, uint16_t *length)
{
    (void)speed;
    USBD_GetString((const uint8_t *)USBD_INTERFACE_STRING_HS, USBD_StrDesc, length);
    return USBD_StrDesc;
}

/* Twelve characters: words 0 and 2 summed (8 digits), then the upper half
 * of word 1 (4 digits). */
static void Get_SerialNum(void)
{
    uint32_t deviceserial0 = HAL_GetUIDw0();
    uint32_t deviceserial1 = HAL_GetUIDw1();
    uint32_t deviceserial2 = HAL_GetUIDw2();

    /* Unsigned addition, so a carry out of 32 bits is dropped. If the sum is 0, the characters are
       left as they were. */
    deviceserial0 += deviceserial2;
    if (deviceserial0 != 0u) {
        IntToUnicode(deviceserial0, &USBD_StringSerial[2], 8);
        /* Offset 18 is the 2 header bytes plus 8 characters of 2 bytes. Four more characters end
           at byte 26, which the buffer must hold. */
        IntToUnicode(deviceserial1, &USBD_StringSerial[18], 4);
    }
}

/* Writes the top len hex digits, highest first, as 16-bit characters with the low byte first. With
   value 0x12AB0000 and len 4 the bytes are '1',0,'2',0,'A',0,'B',0. It writes 2 * len bytes and no
   terminator. */
static void IntToUnicode(uint32_t value, uint8_t *pbuf, uint8_t len)
{
    for (uint8_t idx = 0; idx < len; idx++) {
        uint8_t digit = (uint8_t)(value >> 28);
        pbuf[2u * idx] = (uint8_t)(digit < 0xAu ? (uint8_t)(digit + '0') : (uint8_t)(digit + 'A' - 10));
        pbuf[2u * idx + 1u] = 0;
        /* Moves the next digit into the top four bits, where the shift by 28 picks it up. */
        value <<= 4;
    }
}
