#include "edge_trig_button.h"

#include <stddef.h>

#include "elog.h"

int8_t EdgeTrigButtonHandler(EdgeTrigButton_HandleTypeDef *btn, uint16_t interval_ms)
{
    int8_t result = 0;

    if (btn == NULL || btn->IOReadFun == NULL) {
        return 0;
    }
    /* A confirmed side stops counting, so one sample of it clears whatever
     * the other side had gathered: a bounce restarts the other's count. */
    if (btn->IOReadFun() == 0) {
        if (btn->press_ms < btn->press_hold_ms) {
            btn->press_ms += interval_ms;
        } else {
            btn->loose_ms = 0;
            btn->btn_press_now = 1;
        }
    } else {
        if (btn->loose_ms < btn->loose_hold_ms) {
            btn->loose_ms += interval_ms;
        } else {
            btn->press_ms = 0;
            btn->btn_press_now = 0;
        }
    }

    if (btn->btn_press_now == 0 && btn->btn_press_last == 1) {
        elog_d("BTN", "EdgeTrig loose");
        if (btn->looseEdgeFun != NULL) {
            result = btn->looseEdgeFun();
        }
    } else if (btn->btn_press_now == 1 && btn->btn_press_last == 0) {
        elog_d("BTN", "EdgeTrig press");
        if (btn->pressEdgeFun != NULL) {
            result = btn->pressEdgeFun();
        }
    }
    btn->btn_press_last = btn->btn_press_now;
    return result;
}
