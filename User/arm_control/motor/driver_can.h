/*
 * Frame dispatch between the CAN bus and its consumers (the joint motor
 * drivers). A consumer is found by the low 4 bits of a frame's identifier
 * taken modulo 7, the same rule for registering and for receiving.
 */
#ifndef DRIVER_CAN_H
#define DRIVER_CAN_H

#include <stdint.h>

#include "hal_fdcan.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Receive handler for FIFO 0 (runs in the CAN interrupt). */
void DriverCanCallback(FDCAN_RxHeaderTypeDef *rx_header_type_def, uint8_t *data);

#ifdef __cplusplus
}

/* One received or sent frame. Bytes past size are zero. */
struct CanFrame {
    uint8_t data[8];
    uint8_t size;
    uint32_t can_id;
};

/* Receiver of frames; Consume runs in the CAN interrupt and must not block. */
class ConsumerInterface {
public:
    virtual ~ConsumerInterface() = default;
    virtual void Consume(CanFrame &frame) { (void)frame; }
    virtual void Consume(uint8_t *data, uint32_t len)
    {
        (void)data;
        (void)len;
    }
};

class DriverCan {
public:
    static constexpr uint32_t kConsumerSlots = 7;

    static DriverCan *getInstance();

    /* Queues one frame of size (at most 8) bytes. False when the controller
     * refused it; the frame is lost. */
    static bool CanWrite(uint32_t can_id, const uint8_t *data, uint8_t size);

    /* Installs consumer for the slot of id; an occupied slot is taken over. */
    static void registerConsumer(ConsumerInterface *consumer, uint16_t id);

    /* (id & 0xF) % kConsumerSlots, which for a nibble is at most two
     * subtractions: asked for every frame received. */
    static uint32_t slotOf(uint32_t id)
    {
        uint32_t n = id & 0xFu;
        if (n >= kConsumerSlots) {
            n -= kConsumerSlots;
        }
        if (n >= kConsumerSlots) {
            n -= kConsumerSlots;
        }
        return n;
    }

private:
    DriverCan() = default;
};

#endif /* __cplusplus */

#endif
