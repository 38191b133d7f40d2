// Several hosts on the protobuf servers at once, on the real network stack
// over the loopback interface: every subscriber gets every state, every
// request client its own answers; a subscriber that takes nothing is
// dropped without holding up the others; with every slot taken a new host
// is still served.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loopback_net.h"
#include "pb_decode.h"
#include "pb_parse.h"
#include "pb_socket_wrapper.h"
#include "serial_capture.h"
#include "tcp_server.h"

namespace {

using boardtest::run_ms;

void send_state(uint32_t number)
{
    static MainArmStates st;
    st = MainArmStates_init_zero;
    st.has_angle = true;
    st.angle.angle_count = 6;
    st.cycles = number;
    (void)SendProto2(MainArmStates_fields, &st);
}

// The frames of a byte stream, decoded as T; false when one does not.
template <typename T>
bool frames(const std::string &bytes, const pb_msgdesc_t *fields, std::vector<T> &out)
{
    size_t pos = 0;
    while (bytes.size() - pos >= 4) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(bytes.data() + pos);
        const uint32_t n = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        if (n > 508 || bytes.size() - pos - 4 < n)
            return false;
        T m = {};
        pb_istream_t s = pb_istream_from_buffer(p + 4, n);
        if (!pb_decode(&s, fields, &m))
            return false;
        out.push_back(m);
        pos += 4 + n;
    }
    return pos == bytes.size();
}

std::vector<uint32_t> numbers(const loopnet::Client &c)
{
    std::vector<MainArmStates> st;
    EXPECT_TRUE(frames(c.got, MainArmStates_fields, st)) << "every frame whole";
    std::vector<uint32_t> n;
    for (const MainArmStates &s : st)
        n.push_back(s.cycles);
    return n;
}

class PbHosts : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(loopnet::boot_with_protocol_servers(nif));
    }

    // Starts n clients on port, each sending what `send` gives it.
    std::vector<loopnet::Client> &clients(size_t n, uint16_t port, const std::string &send = "")
    {
        all.resize(n);
        for (loopnet::Client &c : all) {
            c.port = port;
            c.to_send = send;
            c.start();
        }
        run_ms(100);
        return all;
    }

    void stop()
    {
        for (loopnet::Client &c : all)
            c.stop = true;
        run_ms(100);
    }

    struct netif nif = {};
    std::vector<loopnet::Client> all;
};

TEST_F(PbHosts, FourSubscribersEachGetEveryState)
{
    clients(PB_CONN_SLOTS, 8006);
    boardtest::spawn([] {
        for (uint32_t i = 0; i < 300; i++) {
            send_state(i);
            osDelay(5);
        }
    });
    run_ms(1700);
    std::vector<uint32_t> want(300);
    for (uint32_t i = 0; i < 300; i++)
        want[i] = i;
    for (size_t k = 0; k < all.size(); k++)
        EXPECT_EQ(numbers(all[k]), want) << "subscriber " << k;
    stop();
}

// Each client sends its own sequence of requests, one at a time, all
// clients at once (the arm not started: each answer is the not-ready
// refusal of the request's type): each gets exactly its own answers, in its
// order, on its own connection; a request on the state port too.
TEST_F(PbHosts, EveryClientIsAnsweredOnItsOwnConnection)
{
    std::vector<loopnet::Client> &c = clients(PB_CONN_SLOTS, 8007);
    loopnet::Client on_state;
    on_state.port = 8006;
    on_state.to_send = std::string("\0\0\0\2\x08\x01", 6);
    on_state.start();
    for (int i = 0; i < 20; i++) {
        for (size_t k = 0; k < c.size(); k++) {
            const uint8_t type = uint8_t(1 + (k + size_t(i)) % 8);
            c[k].to_send += std::string("\0\0\0\2\x08", 5) + char(type);
        }
        run_ms(20);
    }
    run_ms(200);
    for (size_t k = 0; k < c.size(); k++) {
        std::vector<MainArmRespMsg> answers;
        ASSERT_TRUE(frames(c[k].got, MainArmRespMsg_fields, answers)) << k;
        ASSERT_EQ(answers.size(), 20u) << "client " << k;
        for (int i = 0; i < 20; i++)
            EXPECT_EQ(int(answers[size_t(i)].RequestType), int(1 + (k + size_t(i)) % 8)) << "client " << k << " answer " << i;
    }
    std::vector<MainArmRespMsg> answers;
    ASSERT_TRUE(frames(on_state.got, MainArmRespMsg_fields, answers));
    EXPECT_EQ(answers.size(), 1u) << "answered on the state port's connection";
    on_state.stop = true;
    stop();
}

// One subscriber never reads: once its queue is full it takes no state for
// 3 s and is dropped, with one line; the others get every state throughout.
TEST_F(PbHosts, ASubscriberThatTakesNothingIsDroppedAlone)
{
    std::vector<loopnet::Client> &c = clients(3, 8006);
    c[1].stop = true; // replaced by a host that never reads
    run_ms(50);
    loopnet::Client deaf;
    deaf.port = 8006;
    deaf.reading = false;
    deaf.start();
    run_ms(50);
    serial_capture_clear();
    uint32_t sent = 0;
    boardtest::spawn([&] {
        for (; sent < 1000; sent++) {
            send_state(sent);
            osDelay(5);
        }
    });
    run_ms(5200);
    const std::string log = serial_capture_text();
    const size_t drop = log.find(" took no state for 3000 ms, dropped");
    EXPECT_NE(drop, std::string::npos) << log;
    EXPECT_EQ(log.find(" took no state", drop + 1), std::string::npos) << "one line: " << log;
    for (size_t k : {size_t(0), size_t(2)}) {
        const std::vector<uint32_t> n = numbers(c[k]);
        ASSERT_EQ(n.size(), size_t(sent)) << "subscriber " << k;
        for (uint32_t i = 0; i < sent; i++)
            ASSERT_EQ(n[i], i);
    }
    deaf.stop = true;
    stop();
}

// Every slot held by a quiet client: a new one is served, the client idle
// longest gives way with a line. A client at work keeps its slot: the new
// one waits for a slot then.
TEST_F(PbHosts, WithEverySlotTakenTheLongestIdleGivesWay)
{
    std::vector<loopnet::Client> &c = clients(PB_CONN_SLOTS, 8007);
    for (size_t k = 0; k < c.size(); k++) {
        run_ms(100);
        c[k].to_send = std::string("\0\0\0\2\x08\x01", 6); // each a sign of life, the first longest ago
    }
    run_ms(1000); // all quiet for over a second
    serial_capture_clear();
    loopnet::Client late;
    late.port = 8007;
    late.to_send = std::string("\0\0\0\2\x08\x01", 6);
    late.start();
    run_ms(300);
    std::vector<MainArmRespMsg> answers;
    ASSERT_TRUE(frames(late.got, MainArmRespMsg_fields, answers));
    EXPECT_EQ(answers.size(), 1u) << serial_capture_text();
    EXPECT_NE(serial_capture_text().find(" gives way to con:"), std::string::npos) << serial_capture_text();
    EXPECT_TRUE(c[0].closed) << "the one idle longest";
    for (size_t k = 1; k < c.size(); k++)
        EXPECT_FALSE(c[k].closed) << k;
    late.stop = true;
    stop();
}

} // namespace
