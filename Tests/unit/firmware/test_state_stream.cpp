// The state message's room and the publisher's checks: the largest state
// the board can fill, health included, fits the server's fixed frame
// buffer; the wait between two checks falls on every period's grid.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstdio>

#include "arm_status_task.h"
#include "pb_encode.h"
#include "pb_parse.h"
#include "tcp_server.h"

TEST(StateStream, LargestStateFitsTheFrameBuffer)
{
    MainArmStates st = MainArmStates_init_zero;
    st.has_angle = true;
    st.angle.angle_count = 6;
    st.pose_count = 6;
    for (int i = 0; i < 6; i++) {
        st.angle.angle[i] = -DBL_MAX;
        st.pose[i] = DBL_MAX;
    }
    st.timestamp = INT64_MIN;
    st.gripSignal = st.enablePower = st.isForceFeedbackOpen = true;
    st.state = MainArmState_SYNCPOSE;
    // Negative numbers take the longest varints.
    st.motors_count = 6;
    for (int i = 0; i < 6; i++) {
        st.motors[i].online = true;
        st.motors[i].fault = INT32_MIN;
        st.motors[i].temperature = INT32_MIN;
    }
    st.has_bus = true;
    st.bus.tx_refused = st.bus.errors = st.bus.missed_replies = UINT32_MAX;
    st.cycles = st.overruns = UINT32_MAX;
    st.lastForceTimestamp = INT64_MIN;
    st.has_renderedForce = true;
    st.renderedForce.x = st.renderedForce.y = st.renderedForce.z = -DBL_MAX;
    st.velocity_count = st.torque_count = 6;
    for (int i = 0; i < 6; i++) st.velocity[i] = st.torque[i] = -DBL_MAX;
    st.has_contact = true;
    st.contact.fade = st.contact.depth = st.contact.stiffness = -FLT_MAX;
    for (int i = 0; i < 3; i++) st.contact.normal[i] = st.contact.proxy[i] = -FLT_MAX;
    st.forcePathTrips = UINT32_MAX;

    uint8_t buf[PB_SEND_BUF_SIZE - PB_FRAME_HEAD_SIZE];
    pb_ostream_t s = pb_ostream_from_buffer(buf, sizeof buf);
    ASSERT_TRUE(pb_encode(&s, MainArmStates_fields, &st)) << PB_GET_ERROR(&s);
    EXPECT_LE(s.bytes_written, sizeof buf);
    // The room left for what may come later is small: one more float with
    // its key (5 bytes) still fits, a field of six doubles no longer does.
    EXPECT_LE(s.bytes_written + 5, sizeof buf) << s.bytes_written;
    printf("largest state: %u of %u bytes\n", (unsigned)s.bytes_written, (unsigned)sizeof buf);
}

TEST(StateStream, ChecksFallOnThePeriodsGrid)
{
    struct Case {
        uint32_t period, poll;
    };
    for (const Case &c : {Case{30, 6}, Case{5, 5}, Case{10, 5}, Case{12, 6}, Case{9, 3}, Case{7, 1},
                          Case{1000, 5}, Case{997, 1}}) {
        const uint32_t poll = ArmStatusPollMs(c.period);
        EXPECT_EQ(poll, c.poll) << c.period;
        EXPECT_EQ(c.period % poll, 0u) << c.period;
        EXPECT_LE(poll, (uint32_t)ARM_STATUS_POLL_MS);
    }
}
