/* The operator's buttons: the grip button and the test key, sampled and
 * debounced every 10 ms by "HMITask". */
#ifndef HMI_TASK_H
#define HMI_TASK_H

#include <stdint.h>

#include "cmsis_os2.h"
#include "edge_trig_button.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HMI_SAMPLE_PERIOD_MS 10
/* A longer gap between two samples is reported. */
#define HMI_SCHEDULE_LIMIT_MS 100

extern osThreadId_t ReportTaskHandle;
extern EdgeTrigButton_HandleTypeDef grip_btn_handler;
extern EdgeTrigButton_HandleTypeDef test_key_handler;

/* Creates "HMITask" on the kernel heap; once, after the device services. */
void StartUpHMITask(void);
/* Thread body; never returns. */
void HMITask(void *argument);

/* Pin levels: 0 low (pressed), 1 high. */
uint8_t GripBtnIoStatus(void);
uint8_t TestKeyIoStatus(void);

/* Edge handlers; each returns 0. The grip tells the arm whether it is held
 * (released also ends drag motion); the test key only logs. */
int8_t GripPress(void);
int8_t GripLoose(void);
int8_t TestKeyPress(void);
int8_t TestKeyLoose(void);

#ifdef __cplusplus
}
#endif

#endif
