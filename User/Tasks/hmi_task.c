/*
 * Samples two inputs in one thread and hands each sample, with the time since the previous one, to
 * the button handler that debounces it. Each handler struct ties a pin reader to its press and
 * release callbacks and sets the hold times. The grip callbacks pass the button's state on to the
 * arm, while those of the test key only log.
 */
#include "hmi_task.h"

#include "elog.h"
#include "hal_gpio.h"
#include "main.h"
#include "robot_wrap.h"

#define HMI_STACK_BYTES 1440
#define BUTTON_HOLD_MS 100

osThreadId_t ReportTaskHandle;

static const osThreadAttr_t ReportTask_attributes = {
    .name = "HMITask",
    .stack_size = HMI_STACK_BYTES,
    .priority = osPriorityAboveNormal,
};

EdgeTrigButton_HandleTypeDef grip_btn_handler = {
    .IOReadFun = GripBtnIoStatus,
    .pressEdgeFun = GripPress,
    .looseEdgeFun = GripLoose,
    .press_hold_ms = BUTTON_HOLD_MS,
    .loose_hold_ms = BUTTON_HOLD_MS,
};

EdgeTrigButton_HandleTypeDef test_key_handler = {
    .IOReadFun = TestKeyIoStatus,
    .pressEdgeFun = TestKeyPress,
    .looseEdgeFun = TestKeyLoose,
    .press_hold_ms = BUTTON_HOLD_MS,
    .loose_hold_ms = BUTTON_HOLD_MS,
};

/* Tick of the previous sample; 0 until the first. */
static uint32_t last_ms;

uint8_t GripBtnIoStatus(void)
{
    return HAL_GPIO_ReadPin(GRIP_KEY_GPIO_Port, GRIP_KEY_Pin) == GPIO_PIN_SET ? 1u : 0u;
}

uint8_t TestKeyIoStatus(void)
{
    return HAL_GPIO_ReadPin(TEST_KEY_GPIO_Port, TEST_KEY_Pin) == GPIO_PIN_SET ? 1u : 0u;
}

int8_t GripPress(void)
{
    elog_i("HMI", "GripPress");
    SetRobotGrip(false);
    return 0;
}

/* True stands for released, matching the pin's high idle level; GripPress passes false. */
int8_t GripLoose(void)
{
    elog_i("HMI", "EnableBtn Loose");
    SetRobotGrip(true);
    SetDragMotion(false);
    return 0;
}

int8_t TestKeyPress(void)
{
    elog_i("HMI", "TestKeyPress");
    return 0;
}

int8_t TestKeyLoose(void)
{
    elog_i("HMI", "TestKeyLoose");
    return 0;
}

void HMITask(void *argument)
{
    (void)argument;

    elog_i("HMI", "HMI Task start");
    for (;;) {
        const uint32_t now = osKernelGetTickCount();
        /* Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFFB to 5 gives
           10. */
        const uint32_t interval = now - last_ms;
        /* The first interval is the whole time since start, so a button held
         * through start-up is confirmed on the second sample. */
        if (last_ms != 0 && interval > HMI_SCHEDULE_LIMIT_MS) {
            elog_e("HMI", "schedule timeout:%d", (int)interval);
        }
        /* Stored before the handlers run, so the time they take counts in the next interval. */
        last_ms = now;
        (void)EdgeTrigButtonHandler(&test_key_handler, (uint16_t)interval);
        (void)EdgeTrigButtonHandler(&grip_btn_handler, (uint16_t)interval);
        osDelay(HMI_SAMPLE_PERIOD_MS);
    }
}

void StartUpHMITask(void)
{
    ReportTaskHandle = osThreadNew(HMITask, NULL, &ReportTask_attributes);
}
