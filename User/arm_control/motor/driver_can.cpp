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
    /* The controller copies the bytes itself: no frame of our own is needed. */
    if (size > sizeof(CanFrame::data)) {
        size = sizeof(CanFrame::data);
    }
    if (CanSend(can_id, data, size) != 0) {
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
    if (low == 0 || low == 0xFF) {
        elog_i("MOTOR", "Can id:%lx", (unsigned long)low);
    }

    ConsumerInterface *consumer = consumers[DriverCan::slotOf(id)];
    if (consumer == nullptr) {
        return;
    }

    CanFrame frame;
    frame.can_id = id;
    frame.size = (uint8_t)(rx_header_type_def->DataLength & 0xFFu);
    if (frame.size == 0 || frame.size > 8) {
        elog_e("MOTOR", "can frame size err.%d", (int)frame.size);
        frame.size = 8;
    }
    /* Nearly every frame is full: one fixed move of its bytes. */
    if (frame.size == sizeof(frame.data)) {
        memcpy(frame.data, data, sizeof(frame.data));
    } else {
        memset(frame.data, 0, sizeof(frame.data));
        memcpy(frame.data, data, frame.size);
    }
    consumer->Consume(frame);
}
