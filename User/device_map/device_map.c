#include "device_map.h"

#include "can_interface.h"
#include "driver_can.h"
#include "fdcan.h"
#include "main.h"

devStatus AllDeviceInit(void)
{
    HAL_GPIO_WritePin(LED_HEART_GPIO_Port, LED_HEART_Pin, GPIO_PIN_RESET);
    HAL_GPIO_WritePin(LED_STATUS_GPIO_Port, LED_STATUS_Pin, GPIO_PIN_SET);

    CanStart(&hfdcan1);
    /* The one filter element stays disabled: the controller's global filter
     * then puts every frame into FIFO 0, and the dispatcher selects by
     * identifier. */
    CanSetFilterMask(&hfdcan1, 0xFFFF, 0, 0, 0);
    CanRegisterFifo0CallBack(&hfdcan1, DriverCanCallback);
    return devOK;
}
