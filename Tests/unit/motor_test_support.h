// Shared fixture of the motor-layer tests: a fresh board with the logger on
// the serial port (recorded), the CAN controller started as at boot, and a
// small scripted bus peer in place of the simulated world. Test bodies run in
// a kernel thread so that sleeps, logging and interrupts behave as on the
// board.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board_fdcan.h"
#include "cmsis_os2.h"
#include "device_map.h"
#include "elog.h"
#include "fdcan.h"
#include "host_kernel.h"
#include "kernel_test_support.h"
#include "serial_capture.h"
#include "usart.h"

extern "C" osSemaphoreId_t elog_lockHandle;

namespace motortest {

using hostk::kNsPerMs;
using hostk::kNsPerUs;

struct SentFrame {
    hostk::TimeNs start;   // when it went on the bus
    board_fdcan::Frame frame;
    bool acked;
};

inline std::string hex(const board_fdcan::Frame &f)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < f.len; i++) {
        s += digits[f.data[i] >> 4];
        s += digits[f.data[i] & 0xF];
    }
    return s;
}

// A bus peer: takes every frame the controller offers, records it and, when
// a responder is set and returns true, answers 100 us after its end. With
// stuck set it takes nothing, so the transmit FIFO fills.
class ScriptedBus : public board_fdcan::Wire {
public:
    using Responder = std::function<bool(const board_fdcan::Frame &in, board_fdcan::Frame &reply)>;

    bool stuck = false;
    bool ack = true;
    Responder responder;
    std::vector<SentFrame> sent;

    void tx_pending() override
    {
        if (stuck || busy_) return;
        busy_ = true;
        hostk::after(0, [this] { startNext(); });
    }

    // Frees a stuck bus: what is queued goes out.
    void unstick()
    {
        stuck = false;
        tx_pending();
    }

private:
    void startNext()
    {
        board_fdcan::Frame f;
        if (stuck || !board_fdcan::tx_take(f)) {
            busy_ = false;
            return;
        }
        hostk::TimeNs start = hostk::now();
        hostk::after(board_fdcan::frame_bits(f) * board_fdcan::kBitNs, [this, f, start] {
            board_fdcan::tx_done(ack);
            sent.push_back({start, f, ack});
            board_fdcan::Frame reply;
            if (ack && responder && responder(f, reply)) {
                hostk::after(100 * kNsPerUs, [reply] { board_fdcan::receive(reply); });
            }
            startNext();
        });
    }

    bool busy_ = false;
};

// Feedback frame as a motor sends it: state, position/velocity/torque
// fields, rotor temperature.
inline board_fdcan::Frame feedback(uint32_t reply_id, uint8_t node, uint8_t state, uint16_t p, uint16_t v,
                                   uint16_t t, uint8_t temp = 30)
{
    board_fdcan::Frame f;
    f.id = reply_id;
    f.len = 8;
    f.data[0] = (uint8_t)((state << 4) | (node & 0xF));
    f.data[1] = (uint8_t)(p >> 8);
    f.data[2] = (uint8_t)p;
    f.data[3] = (uint8_t)(v >> 4);
    f.data[4] = (uint8_t)(((v & 0xF) << 4) | (t >> 8));
    f.data[5] = (uint8_t)t;
    f.data[6] = 25;
    f.data[7] = temp;
    return f;
}

// A motor on channel 0x100|node replying on reply_base+node: enable and
// disable frames switch its state, every frame it gets is answered with
// feedback at mid-range (position 0).
inline ScriptedBus::Responder simpleMotors(uint32_t reply_base = 0x70)
{
    auto state = std::make_shared<std::vector<uint8_t>>(16, 0);
    return [state, reply_base](const board_fdcan::Frame &in, board_fdcan::Frame &reply) {
        uint32_t node = in.id & 0xF;
        if (node == 0 || node > 6) return false;
        if ((in.id & 0x700) == 0x100 && in.len == 8 && in.data[6] == 0xFF) {
            if (in.data[7] == 0xFC) (*state)[node] = 1;
            if (in.data[7] == 0xFD) (*state)[node] = 0;
        }
        reply = feedback(reply_base + node, (uint8_t)node, (*state)[node], 0x7FFF, 0x7FF, 0x7FF);
        return true;
    };
}

class MotorBoard : public ::testing::Test {
protected:
    void SetUp() override
    {
        hostk::Options o;
        hostk::configure(o);
        ASSERT_NO_FATAL_FAILURE(boardtest::boot_to_logger());
        MX_FDCAN1_Init();
        attachBus();
        serial_capture_start();
    }

    void TearDown() override { board_fdcan::attach(nullptr); }

    // What the controller is wired to; the scripted peer unless overridden.
    virtual void attachBus() { board_fdcan::attach(&bus); }

    // Runs body in a kernel thread of the given priority for at most span of
    // virtual time (the thread then parks). Device start as at boot first.
    void runOnBoard(std::function<void()> body, hostk::TimeNs span = 2000 * kNsPerMs,
                    osPriority_t prio = osPriorityRealtime, bool must_finish = true)
    {
        body_ = std::move(body);
        osThreadAttr_t a = {};
        a.name = "test";
        a.priority = prio;
        a.stack_size = 16384;
        osThreadNew(
            [](void *arg) {
                auto *self = static_cast<MotorBoard *>(arg);
                elog_start();
                AllDeviceInit();
                self->body_();
                self->done_ = true;
                for (;;) osDelay(1000);
            },
            this, &a);
        hostk::run_for(span);
        if (must_finish) {
            ASSERT_TRUE(done_) << "test body did not finish in time";
        }
    }

    static std::string serial() { return serial_capture_text(); }
    static size_t count(const std::string &text, const std::string &what)
    {
        size_t n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
        return n;
    }

    ScriptedBus bus;

private:
    std::function<void()> body_;
    bool done_ = false;
};

} // namespace motortest
