// The USB device library's CDC class (usbd_cdc.h): the class's operations
// the core calls, its configuration descriptor, and the buffer and packet
// calls of the application's console (USB_DEVICE/App/usbd_cdc_if.c).
#include <algorithm>
#include <cstring>

#include "host_kernel.h"
#include "usb_otg_link.h"
#include "usbd_cdc.h"

namespace {

// Written into both bulk endpoint descriptors as the maximum packet size, low byte first: 64 would
// give 0x40, 0x00.
constexpr size_t kPacket = CDC_DATA_FS_MAX_PACKET_SIZE;

// A single object, so one device at a time can use the class. A handle's pClassData points here
// only between cdc_init and cdc_deinit; outside that span class_data gives null and the calls
// below return USBD_FAIL.
USBD_CDC_HandleTypeDef cdc_state; // the class's memory is static

USBD_CDC_ItfTypeDef *fops(USBD_HandleTypeDef *pdev) { return static_cast<USBD_CDC_ItfTypeDef *>(pdev->pUserData); }

USBD_CDC_HandleTypeDef *class_data(USBD_HandleTypeDef *pdev)
{
    return pdev ? static_cast<USBD_CDC_HandleTypeDef *>(pdev->pClassData) : nullptr;
}

uint8_t cdc_init(USBD_HandleTypeDef *pdev, uint8_t)
{
    // Wipes the buffer pointers of an earlier configuration, so the application's Init has to set
    // them again each time the host configures the device.
    std::memset(&cdc_state, 0, sizeof cdc_state);
    // Must come before Init: USBD_CDC_SetTxBuffer and USBD_CDC_SetRxBuffer fail while pClassData
    // is null.
    pdev->pClassData = &cdc_state;
    if (fops(pdev) != nullptr) fops(pdev)->Init();
    cdc_state.TxState = 0;
    cdc_state.RxState = 0;
    // Reception starts here only if Init supplied a receive buffer.
    if (cdc_state.RxBuffer != nullptr) usb_otg::arm_out(cdc_state.RxBuffer);
    return USBD_OK;
}

uint8_t cdc_deinit(USBD_HandleTypeDef *pdev, uint8_t)
{
    // DeInit runs while pClassData is still set, and is skipped if the class was never configured.
    if (pdev->pClassData != nullptr && fops(pdev) != nullptr) fops(pdev)->DeInit();
    pdev->pClassData = nullptr;
    return USBD_OK;
}

uint8_t cdc_setup(USBD_HandleTypeDef *pdev, USBD_SetupReqTypedef *req, uint8_t *data)
{
    auto *hcdc = class_data(pdev);
    if (hcdc == nullptr || fops(pdev) == nullptr) return USBD_FAIL;
    // Caps the data stage at the size of the class's own buffer; bytes of a longer request beyond
    // that are not copied either way.
    uint16_t len = std::min<uint16_t>(req->wLength, sizeof hcdc->data);
    auto *buf = reinterpret_cast<uint8_t *>(hcdc->data);
    hcdc->CmdOpCode = req->bRequest;
    hcdc->CmdLength = static_cast<uint8_t>(len);
    int8_t st;
    // Bit 7 of bmRequest gives the direction. For 0xA1 (device to host) Control fills buf, which
    // is then copied out; for 0x21 the host's bytes are copied in before Control reads them.
    if (req->bmRequest & 0x80u) {
        st = fops(pdev)->Control(req->bRequest, buf, len);
        std::memcpy(data, buf, len);
    } else {
        std::memcpy(buf, data, len);
        st = fops(pdev)->Control(req->bRequest, buf, len);
    }
    return st == 0 ? USBD_OK : USBD_FAIL;
}

uint8_t cdc_data_in(USBD_HandleTypeDef *pdev, uint8_t epnum)
{
    auto *hcdc = class_data(pdev);
    if (hcdc == nullptr) return USBD_FAIL;
    // Cleared before the callback, so TransmitCplt can start the next transfer without getting
    // USBD_BUSY.
    hcdc->TxState = 0;
    if (fops(pdev) != nullptr) fops(pdev)->TransmitCplt(hcdc->TxBuffer, &hcdc->TxLength, epnum);
    return USBD_OK;
}

uint8_t cdc_data_out(USBD_HandleTypeDef *pdev, uint8_t)
{
    auto *hcdc = class_data(pdev);
    if (hcdc == nullptr) return USBD_FAIL;
    hcdc->RxLength = usb_otg::out_count();
    if (fops(pdev) == nullptr) return USBD_FAIL;
    // Nothing here arms the endpoint again; the next packet needs a call to
    // USBD_CDC_ReceivePacket.
    fops(pdev)->Receive(hcdc->RxBuffer, &hcdc->RxLength);
    return USBD_OK;
}

// The standard full-speed CDC set: communications interface with its
// notification endpoint, data interface with bulk OUT and IN.
uint8_t cdc_config_desc[USB_CDC_CONFIG_DESC_SIZ] = {
    0x09,
    USB_DESC_TYPE_CONFIGURATION,
    USB_CDC_CONFIG_DESC_SIZ,
    0x00,
    0x02,
    0x01,
    0x00,
    0xC0,
    0x32,
    // interface 0: communications, abstract control model, AT commands
    0x09,
    USB_DESC_TYPE_INTERFACE,
    0x00,
    0x00,
    0x01,
    0x02,
    0x02,
    0x01,
    0x00,
    0x05,
    0x24,
    0x00,
    0x10,
    0x01, // header, CDC 1.10
    0x05,
    0x24,
    0x01,
    0x00,
    0x01, // call management
    0x04,
    0x24,
    0x02,
    0x02, // abstract control management
    0x05,
    0x24,
    0x06,
    0x00,
    0x01, // union: 0 controls 1
    0x07,
    USB_DESC_TYPE_ENDPOINT,
    CDC_CMD_EP,
    0x03,
    CDC_CMD_PACKET_SIZE,
    0x00,
    0x10,
    // interface 1: data
    0x09,
    USB_DESC_TYPE_INTERFACE,
    0x01,
    0x00,
    0x02,
    0x0A,
    0x00,
    0x00,
    0x00,
    0x07,
    USB_DESC_TYPE_ENDPOINT,
    CDC_OUT_EP,
    0x02,
    LOBYTE(kPacket),
    HIBYTE(kPacket),
    0x00,
    0x07,
    USB_DESC_TYPE_ENDPOINT,
    CDC_IN_EP,
    0x02,
    LOBYTE(kPacket),
    HIBYTE(kPacket),
    0x00,
};

uint8_t *cdc_config(uint16_t *length)
{
    *length = sizeof cdc_config_desc;
    return cdc_config_desc;
}

} // namespace

// Filled by position, so the order must match the members of USBD_ClassTypeDef.
USBD_ClassTypeDef USBD_CDC = {cdc_init, cdc_deinit, cdc_setup, cdc_data_in, cdc_data_out, cdc_config};

// Call after USBD_Init, which clears pUserData, and before the host configures the device, when
// Init is called. Only the pointer is kept, so itf must outlive its use.
uint8_t USBD_CDC_RegisterInterface(USBD_HandleTypeDef *pdev, USBD_CDC_ItfTypeDef *itf)
{
    if (pdev == nullptr || itf == nullptr) return USBD_FAIL;
    pdev->pUserData = itf;
    return USBD_OK;
}

// Stores pointer and length without copying or sending. The data is read when the transfer ends,
// so the buffer must stay intact until then.
uint8_t USBD_CDC_SetTxBuffer(USBD_HandleTypeDef *pdev, uint8_t *pbuff, uint32_t length)
{
    auto *hcdc = class_data(pdev);
    if (hcdc == nullptr) return USBD_FAIL;
    hcdc->TxBuffer = pbuff;
    hcdc->TxLength = length;
    return USBD_OK;
}

uint8_t USBD_CDC_SetRxBuffer(USBD_HandleTypeDef *pdev, uint8_t *pbuff)
{
    auto *hcdc = class_data(pdev);
    if (hcdc == nullptr) return USBD_FAIL;
    hcdc->RxBuffer = pbuff;
    return USBD_OK;
}

uint8_t USBD_CDC_ReceivePacket(USBD_HandleTypeDef *pdev)
{
    auto *hcdc = class_data(pdev);
    if (hcdc == nullptr || hcdc->RxBuffer == nullptr) return USBD_FAIL;
    usb_otg::arm_out(hcdc->RxBuffer);
    return USBD_OK;
}

uint8_t USBD_CDC_TransmitPacket(USBD_HandleTypeDef *pdev)
{
    auto *hcdc = class_data(pdev);
    if (hcdc == nullptr || !usb_otg::configured()) return USBD_FAIL;
    if (hcdc->TxState != 0) return USBD_BUSY;
    // Set before the transfer starts, so that its completion, which clears the flag, cannot be
    // overwritten by a late 1.
    hcdc->TxState = 1;
    usb_otg::start_in(hcdc->TxBuffer, hcdc->TxLength);
    hostk::safe_point();
    return USBD_OK;
}
