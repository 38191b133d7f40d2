/*
 * Sends frames through CanSend and hands received ones to the consumer registered for their slot.
 * ArmMotor::init fills the table that the receive interrupt reads; until then, frames for that
 * slot are dropped.
 */
#include "driver_can.h"

#include <string.h>

#include "can_interface.h"
#include "elog.h"

/* Written while reception already runs: each entry is one word store. */
static ConsumerInterface *consumers[DriverCan::kConsumerSlots];

DriverCan *DriverCan::getInstance()
{
    static DriverCan instance;
    return &instance;
}

bool DriverCan::CanWrite(uint32_t can_id, const uint8_t *data, uint8_t size)
{
    CanFrame frame;
    memset(&frame, 0, sizeof(frame));
    if (size > sizeof(frame.data)) {
        size = sizeof(frame.data);
    }
    memcpy(frame.data, data, size);
    frame.size = size;
    frame.can_id = can_id;

    if (CanSend(frame.can_id, frame.data, frame.size) != 0) {
        elog_i("MOTOR", "write_err_count: {}\n");
        return false;
    }
    return true;
}

void DriverCan::registerConsumer(ConsumerInterface *consumer, uint16_t id)
{
    uint32_t slot = slotOf(id);
    // Also logs when the same consumer registers again, as on a repeated init.
    if (consumers[slot] != nullptr) {
        elog_e("MOTOR", "Repeat Consumer");
    }
    consumers[slot] = consumer;
}

extern "C" void DriverCanCallback(FDCAN_RxHeaderTypeDef *rx_header_type_def, uint8_t *data)
{
    uint32_t id = rx_header_type_def->Identifier;
    uint32_t low = id & 0xFFFFu;
    // These ids are only logged, then dispatched as usual: 0 to slot 0, 0xFF to slot 1 (15 % 7).
    if (low == 0 || low == 0xFF) {
        elog_i("MOTOR", "Can id:%lx", (unsigned long)low);
    }

    // Different ids can share a slot (1 and 8 both give 1), so Consume must check can_id itself.
    ConsumerInterface *consumer = consumers[DriverCan::slotOf(id)];
    if (consumer == nullptr) {
        return;
    }

    CanFrame frame;
    memset(&frame, 0, sizeof(frame));
    frame.can_id = id;
    frame.size = (uint8_t)(rx_header_type_def->DataLength & 0xFFu);
    // An odd length still delivers a frame, so data must hold 8 readable bytes.
    if (frame.size == 0 || frame.size > 8) {
        elog_e("MOTOR", "can frame size err.%d", (int)frame.size);
        frame.size = 8;
    }
    memcpy(frame.data, data, frame.size);
    consumer->Consume(frame);
}
