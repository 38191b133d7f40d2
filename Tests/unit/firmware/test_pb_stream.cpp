// The protobuf servers' outgoing byte stream on the real network stack: a
// frame is in the stream whole or the connection is closed. A pulled cable
// makes the stack queue what it can of a write and still report a failure;
// a sender that took that as "nothing written" would cut the stream's frames.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "loopback_net.h"
#include "pb_decode.h"
#include "pb_parse.h"
#include "pb_socket_wrapper.h"

namespace {

constexpr uint64_t kPeriodMs = 5;

using boardtest::run_ms;

// A state of about 250 bytes, numbered in `cycles`: its size does not divide
// the connection's send buffer, so a queue that fills mid-outage ends inside
// a frame.
void send_state(uint16_t (*send)(const pb_msgdesc_t *, const void *), uint32_t number)
{
    static MainArmStates st;
    st = MainArmStates_init_zero;
    st.has_angle = true;
    st.angle.angle_count = 6;
    st.pose_count = 6;
    for (int i = 0; i < 6; i++) {
        st.angle.angle[i] = 0.1 * i;
        st.pose[i] = -0.2 * i;
    }
    st.motors_count = 6;
    for (int i = 0; i < 6; i++) {
        st.motors[i].online = true;
        st.motors[i].fault = -1 - i; // negative: ten-byte varints
        st.motors[i].temperature = INT32_MIN;
    }
    st.timestamp = 1700000000000LL + number;
    st.cycles = number;
    (void)send(MainArmStates_fields, &st);
}

// What a host reads: the frames of one connection, in order, and whether it
// ended (then a cut-off last frame is the host's to drop).
struct Reading {
    std::string bytes;
    bool closed = false;
};

// Splits bytes into frames and decodes each; false at the first length or
// payload that is not a state, with the reason in why.
bool decode_all(const Reading &r, std::vector<uint32_t> &numbers, std::string &why)
{
    size_t pos = 0;
    while (r.bytes.size() - pos >= 4) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(r.bytes.data() + pos);
        const uint32_t n = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        if (n > 508) {
            why = "a length of " + std::to_string(n) + " at byte " + std::to_string(pos);
            return false;
        }
        if (r.bytes.size() - pos - 4 < n)
            break;
        MainArmStates st = MainArmStates_init_zero;
        pb_istream_t s = pb_istream_from_buffer(p + 4, n);
        if (!pb_decode(&s, MainArmStates_fields, &st) || st.angle.angle_count != 6 ||
            st.timestamp != 1700000000000LL + st.cycles) {
            why = "a frame that is not a state at byte " + std::to_string(pos);
            return false;
        }
        numbers.push_back(st.cycles);
        pos += 4 + n;
    }
    if (pos != r.bytes.size() && !r.closed) {
        why = "a part frame left on an open connection";
        return false;
    }
    return true;
}

// A port and the send that writes to its connection.
struct PortCase {
    uint16_t port;
    uint16_t (*send)(const pb_msgdesc_t *, const void *);
};

class PbStream : public ::testing::TestWithParam<PortCase> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(boardtest::boot_with_log());
        loopnet::start(nif);
        boardtest::spawn([] {
            message_process();
            message_process2();
        });
        run_ms(50);
    }

    // A client that reads the state port until told to stop, connecting
    // again whenever the board closes its connection.
    void start_reader()
    {
        boardtest::spawn_sized(
            [this] {
                uint8_t buf[1024];
                while (!stop) {
                    const int c = loopnet::connect_client(GetParam().port);
                    if (c < 0) {
                        osDelay(10);
                        continue;
                    }
                    readings.emplace_back();
                    for (;;) {
                        const int n = (int)lwip_recv(c, buf, sizeof buf, MSG_DONTWAIT);
                        if (n > 0) {
                            readings.back().bytes.append(reinterpret_cast<char *>(buf), size_t(n));
                        } else if (n == 0 || (errno != EWOULDBLOCK && errno != EAGAIN)) {
                            readings.back().closed = true;
                            break;
                        } else if (stop) {
                            break;
                        } else {
                            osDelay(1);
                        }
                    }
                    lwip_close(c);
                }
            },
            8192);
    }

    struct netif nif = {};
    volatile bool stop = false;
    std::vector<Reading> readings;
};

// Unplugged for a while at several lengths and phases against the sender's
// period: every frame the host gets decodes, and messages come again after
// each replug, on the same connection or on a new one. The state port sends
// nothing into a pulled cable; the request port's answers may meet it.
TEST_P(PbStream, ReplugsLeaveEveryFrameWhole)
{
    const auto send = GetParam().send;
    start_reader();
    run_ms(50);
    uint32_t sent = 0;
    std::vector<uint32_t> plug_at; // first number sent after each replug
    boardtest::spawn([&] {
        for (uint32_t outage_ms : {7u, 120u, 333u, 1000u, 41u, 2500u}) {
            for (int i = 0; i < 20; i++, sent++) {
                send_state(send, sent);
                osDelay(kPeriodMs);
            }
            loopnet::set_cable(nif, false);
            for (uint32_t t = 0; t < outage_ms; t += kPeriodMs, sent++) {
                send_state(send, sent);
                osDelay(kPeriodMs);
            }
            loopnet::set_cable(nif, true);
            plug_at.push_back(sent);
        }
        for (int i = 0; i < 40; i++, sent++) {
            send_state(send, sent);
            osDelay(kPeriodMs);
        }
    });
    run_ms(8000);
    stop = true;
    run_ms(50);

    ASSERT_FALSE(readings.empty());
    std::vector<uint32_t> numbers;
    for (size_t i = 0; i < readings.size(); i++) {
        std::string why;
        EXPECT_TRUE(decode_all(readings[i], numbers, why)) << "connection " << i << ": " << why;
    }
    ASSERT_EQ(plug_at.size(), 6u);
    for (uint32_t first : plug_at) {
        bool again = false;
        for (uint32_t n : numbers)
            again = again || (n >= first && n < first + 20);
        EXPECT_TRUE(again) << "no state within 20 periods of the replug before " << first;
    }
}

INSTANTIATE_TEST_SUITE_P(BothPorts, PbStream,
                         ::testing::Values(PortCase{8006, SendProto2}, PortCase{8007, SendProto}),
                         [](const ::testing::TestParamInfo<PortCase> &p) { return std::to_string(p.param.port); });

} // namespace
