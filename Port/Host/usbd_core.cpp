// The USB device library's core (usbd_core.h): a device handle bound to its
// descriptors, class and controller, and the standard requests' effect when
// the host configures or leaves the device. The controller model
// (board_usb.cpp) reports those from its interrupt service.
#include <algorithm>
#include <cstring>

#include "host_kernel.h"
#include "usb_otg_link.h"
#include "usbd_core.h"

USBD_StatusTypeDef USBD_Init(USBD_HandleTypeDef *pdev, USBD_DescriptorsTypeDef *pdesc, uint8_t id)
{
    if (pdev == nullptr || pdesc == nullptr) return USBD_FAIL;
    pdev->pClass = nullptr;
    pdev->pClassData = nullptr;
    pdev->pUserData = nullptr;
    pdev->pData = nullptr;
    pdev->pDesc = pdesc;
    pdev->id = id;
    pdev->dev_config = 0;
    pdev->dev_speed = USBD_SPEED_FULL;
    pdev->dev_state = USBD_STATE_DEFAULT;
    usb_otg::bind(pdev);
    return USBD_LL_Init(pdev);
}

USBD_StatusTypeDef USBD_RegisterClass(USBD_HandleTypeDef *pdev, USBD_ClassTypeDef *pclass)
{
    if (pdev == nullptr || pclass == nullptr) return USBD_FAIL;
    pdev->pClass = pclass;
    return USBD_OK;
}

USBD_StatusTypeDef USBD_Start(USBD_HandleTypeDef *pdev)
{
    if (!usb_otg::bound(pdev) || !usb_otg::core_ready() || pdev->pClass == nullptr) return USBD_FAIL;
    usb_otg::soft_connect(true);
    hostk::safe_point();
    return USBD_OK;
}

USBD_StatusTypeDef USBD_Stop(USBD_HandleTypeDef *pdev)
{
    if (!usb_otg::bound(pdev)) return USBD_FAIL;
    usb_otg::soft_connect(false);
    return USBD_OK;
}

void USBD_GetString(const uint8_t *desc, uint8_t *unicode, uint16_t *len)
{
    if (desc == nullptr || unicode == nullptr || len == nullptr) return;
    // bLength is one byte: at most 126 characters fit.
    size_t chars = std::min<size_t>(std::strlen(reinterpret_cast<const char *>(desc)), 126);
    size_t total = 2 + 2 * chars;
    unicode[0] = static_cast<uint8_t>(total);
    unicode[1] = USB_DESC_TYPE_STRING;
    for (size_t i = 0; i < chars; ++i) {
        unicode[2 + 2 * i] = desc[i];
        unicode[3 + 2 * i] = 0;
    }
    *len = static_cast<uint16_t>(total);
}

// ---- from the controller's interrupt service ------------------------------------------
namespace usbd_stage {

void configured(USBD_HandleTypeDef *dev)
{
    dev->dev_config = 1;
    dev->dev_state = USBD_STATE_CONFIGURED;
    dev->pClass->Init(dev, 1);
}

void deconfigured(USBD_HandleTypeDef *dev)
{
    dev->dev_config = 0;
    dev->dev_state = USBD_STATE_DEFAULT;
    dev->pClass->DeInit(dev, 1);
}

void data_out(USBD_HandleTypeDef *dev, uint8_t epnum) { dev->pClass->DataOut(dev, epnum); }

void data_in(USBD_HandleTypeDef *dev, uint8_t epnum) { dev->pClass->DataIn(dev, epnum); }

bool has_setup(const USBD_HandleTypeDef *dev) { return dev->pClass->Setup != nullptr; }

bool setup(USBD_HandleTypeDef *dev, USBD_SetupReqTypedef *req, uint8_t *buf)
{
    return dev->pClass->Setup(dev, req, buf) == USBD_OK;
}

} // namespace usbd_stage
