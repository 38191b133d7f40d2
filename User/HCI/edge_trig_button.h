/*
 * Debounced push button: each sample adds the time since the previous one
 * to the side the pin shows, a side is confirmed once its time reaches its
 * hold time, and the edge handlers run on the confirmed transitions. Pins
 * read low when pressed.
 */
#ifndef EDGE_TRIG_BUTTON_H
#define EDGE_TRIG_BUTTON_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t (*IOReadFun)(void);    /* pin level: 0 low (pressed), 1 high */
    int8_t (*pressEdgeFun)(void);  /* confirmed press; may be empty */
    int8_t (*looseEdgeFun)(void);  /* confirmed release; may be empty */
    uint16_t press_hold_ms;
    uint16_t loose_hold_ms;
    uint32_t press_ms;             /* accumulated pressed time */
    uint32_t loose_ms;             /* accumulated released time */
    uint8_t btn_press_now;         /* debounced state, 1 pressed */
    uint8_t btn_press_last;        /* debounced state after the previous sample */
} EdgeTrigButton_HandleTypeDef;

/* One debounce step; interval_ms is the time since the previous step. The
 * result of the edge handler called, else 0. */
int8_t EdgeTrigButtonHandler(EdgeTrigButton_HandleTypeDef *btn, uint16_t interval_ms);

#ifdef __cplusplus
}
#endif

#endif
