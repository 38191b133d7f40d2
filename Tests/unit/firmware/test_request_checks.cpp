// Bad numbers from the host and the console, against the started arm on the
// simulated world: each request or console line is refused with its one
// warning and changes nothing (stored force, joint move, wall clock), while a
// good one next to it is still taken. Requests go through the request
// server's reassembly as frames; its socket calls are replaced here, so every
// answer is recorded as the host would receive it.
extern "C" {
#include "lwip/sockets.h"
}

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "arm_ctrl_task.h"
#include "arm_world.h"
#include "gpio.h"
#include "interpolator.h"
#include "motor_task.h"
#include "motor_test_support.h"
#include "pb_decode.h"
#include "pb_parse.h"
#include "pb_socket_wrapper.h"
#include "robot_wrap.h"
#include "shell.h"
#include "socket_stand_ins.h"
#include "tcp_server.h"
#include "time_utils.h"

using namespace motortest;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kConn = 7;

} // namespace

sockstand::Sockets sockstand::sockets{1, kConn, {}, nullptr};

namespace {

// Every test case judges the server by this list: withArm empties it, and lastSuccess and
// lastError look at its last entry, which is a whole frame including the four prefix bytes.
std::vector<Bytes> &written = sockstand::sockets.written;

// Appends the eight bytes as they lie in memory. Protobuf wants a 64-bit value low byte first, so
// this relies on a little-endian machine. Copying the bits lets NaN and the infinities through
// unchanged.
void put(Bytes &b, double v)
{
    uint8_t raw[8];
    memcpy(raw, &v, 8);
    b.insert(b.end(), raw, raw + 8);
}

// Wraps body as a length-delimited field. The tag is the whole key byte, for example 0x12 for
// field 2 with wire type 2. The length is a single varint byte, so body must stay below 128 bytes.
Bytes field(uint8_t tag, const Bytes &body)
{
    Bytes b = {tag, uint8_t(body.size())};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Keys 0x09, 0x11 and 0x19 are fields 1, 2 and 3 as 64-bit values. Zeros are written out too, so
// the result is 27 bytes whatever the numbers are.
Bytes vector3(double x, double y, double z)
{
    Bytes b;
    b.push_back(0x09);
    put(b, x);
    b.push_back(0x11);
    put(b, y);
    b.push_back(0x19);
    put(b, z);
    return b;
}

// The prefix is a big-endian 32-bit length of which only the lowest byte is filled in, so a
// payload may have at most 255 bytes.
Bytes frame(const Bytes &payload)
{
    Bytes b = {0, 0, 0, uint8_t(payload.size())};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Type 5 with force in field 2 and torque in field 3 of the body. Each vector takes 27 + 2 bytes,
// the body 58 + 2 and the type 2, so the payload is 62 bytes and the prefix reads 00 00 00 3e.
Bytes wrench(double fx, double fy, double fz, double tx = 0, double ty = 0, double tz = 0)
{
    Bytes w = field(0x12, vector3(fx, fy, fz));
    const Bytes t = field(0x1a, vector3(tx, ty, tz));
    w.insert(w.end(), t.begin(), t.end());
    Bytes m = {0x08, 0x05};
    const Bytes body = field(0x22, w);
    m.insert(m.end(), body.begin(), body.end());
    return frame(m);
}

// Type 2 with the six angles packed under one key: 48 bytes of numbers, 50 with the inner key and
// length, 52 with the outer ones and 54 with the type.
Bytes angles(const double a[6])
{
    Bytes packed;
    for (int i = 0; i < 6; i++)
        put(packed, a[i]);
    Bytes m = {0x08, 0x02};
    const Bytes body = field(0x1a, field(0x0a, packed));
    m.insert(m.end(), body.begin(), body.end());
    return frame(m);
}

Bytes syncTime(int64_t ms)
{
    Bytes m = {0x08, 0x07, 0x30};
    // A negative time travels as its 64-bit two's complement, ten bytes for -1. The shift must be
    // on an unsigned value: a signed one would keep refilling the sign and the loop would not end.
    uint64_t v = uint64_t(ms);
    // Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes ac
    // 02. Testing at the end makes 0 still produce its one byte.
    do {
        uint8_t b = v & 0x7f;
        v >>= 7;
        m.push_back(uint8_t(v ? (b | 0x80) : b));
    } while (v);
    return frame(m);
}

// The success field of the last answer, -1 when there is none.
int lastSuccess()
{
    if (written.empty())
        return -1;
    const Bytes &w = written.back();
    MainArmRespMsg r = MainArmRespMsg_init_zero;
    pb_istream_t s = pb_istream_from_buffer(w.data() + 4, w.size() - 4);
    // An answer with another body, or none, also gives -1, so a result of 0 means that the server
    // explicitly wrote success as false.
    if (!pb_decode(&s, MainArmRespMsg_fields, &r) || r.which_RespBody != MainArmRespMsg_success_tag)
        return -1;
    return r.RespBody.success ? 1 : 0;
}

// The error text of the last answer ("" when it carries none).
std::string lastError()
{
    if (written.empty())
        return "(no answer)";
    const Bytes &w = written.back();
    std::string text;
    MainArmRespMsg r = MainArmRespMsg_init_zero;
    // The text is a callback field, so the decoder hands over a stream limited to this field and
    // bytes_left is the length of the text. When the field is absent the callback does not run and
    // text stays empty.
    r.error.funcs.decode = [](pb_istream_t *s, const pb_field_t *, void **arg) {
        auto *out = static_cast<std::string *>(*arg);
        out->resize(s->bytes_left);
        return pb_read(s, reinterpret_cast<pb_byte_t *>(&(*out)[0]), s->bytes_left);
    };
    r.error.arg = &text;
    pb_istream_t s = pb_istream_from_buffer(w.data() + 4, w.size() - 4);
    if (!pb_decode(&s, MainArmRespMsg_fields, &r))
        return "(does not decode)";
    return text;
}

const double kNan = std::nan("");
const double kInf = INFINITY;

// Runs a test body against a started arm. withArm brings up motors, server and control loop and
// then calls the body in a thread of its own; inside it, send passes a frame to the server and
// stored reads back the force that the interpolator holds.
class RequestChecks : public ArmOnWorld {
protected:
    // The started arm in drag teaching (grip held), its control loop at the
    // control task's priority and body in a thread below it, as the request
    // server and the shell are.
    void withArm(std::function<void()> body)
    {
        // Kept in a member because a thread's entry is a plain function with one pointer argument:
        // it receives this and finds the body there.
        body_ = std::move(body);
        written.clear();
        runOnBoard(
            [this] {
                // A failed ASSERT only leaves this lambda. The caller thread is then not created,
                // finished_ stays false and the last check in withArm fails as well.
                ASSERT_EQ(ArmStart(), 0);
                StartMotorTask();
                message_process();
                // The server has to exist before its connection can be reached. No client is
                // accepted in these tests, so the connection number is put in by hand.
                net_interface->conn(0)->newconn_ = kConn;
                osThreadAttr_t a = {};
                a.name = "caller";
                // Below the realtime priority of the control loop, which can therefore interrupt
                // the body at any point, for instance in the middle of a request.
                a.priority = osPriorityNormal;
                a.stack_size = 16384;
                osThreadNew(
                    [](void *arg) {
                        auto *self = static_cast<RequestChecks *>(arg);
                        EXPECT_EQ(ArmCtrlInit(), 1);
                        SetRobotGrip(false);
                        EXPECT_TRUE(jointmotorEnable(false));
                        self->body_();
                        // Also reached when an ASSERT ends the body early: the flag tells that the
                        // body returned, not that its checks passed.
                        self->finished_ = true;
                        for (;;)
                            osDelay(1000);
                    },
                    this, &a);
                ArmCtrlCycleLoop(ArmCtrlLoop);
            },
            30000 * kNsPerMs, osPriorityRealtime, false);
        // Catches a body that is still waiting when the 30000 ms of board time are used up, which
        // would otherwise look like a test without failures.
        ASSERT_TRUE(finished_);
    }

    static void send(const Bytes &b) { net_interface->conn(0)->Parse(b.data(), uint16_t(b.size())); }

    // The board's z axis points opposite to the host's, so a host force of 30 along z is stored as
    // -30.
    static double stored(int i) { return interpolator_ptr_->force_feedback_[i]; }

    std::function<void()> body_;
    bool finished_ = false;
};

// The request is a complete frame. The line is searched for in the log, while the reason must
// equal the answer's error text exactly; the two are often worded differently.
struct Refusal {
    const char *name;
    Bytes request;
    const char *line;   // the one warning
    const char *reason; // the answer's error text
};

// Before each bad request a good force is stored and the state noted, so a refusal that overwrote
// or cleared something would show up against known values.
TEST_F(RequestChecks, HostRequestsWithBadNumbersAreRefusedAndChangeNothing)
{
    const double nan3[6] = {0.1, 0.2, kNan, 0, 0, 0};
    const double ten1[6] = {10.0, 0, 0, 0, 0, 0};
    const double inf6[6] = {0, 0, 0, 0, 0, -kInf};
    const double past[6] = {0, 0, 0, 0, 6.3, 0};
    // Joint 2 has a second, narrower bound: the log names the arm's range instead of the joint's
    // limits, while the host gets the same error text for both.
    const double stop2[6] = {0, -2.8, 0, 0, 0, 0};
    // 1e300 is finite and so meets the size limit, not the finite check. Times are in
    // milliseconds: 1797601161, a value in seconds, lands about 21 days after the start of 1970.
    // 946684799999 is the last millisecond of 1999 and 4102444800000 the first of 2100 (UTC).
    const std::vector<Refusal> cases = {
        {"force x NaN", wrench(kNan, 0, 30), "force request refused: not a finite number", "not a finite number"},
        {"torque z infinite", wrench(0, 0, 30, 0, 0, kInf), "force request refused: not a finite number", "not a finite number"},
        {"force z 1e300", wrench(0, 0, 1e300), "force refused: 1e+300 N above 1000 N", "force above 1000 N"},
        {"force 2000 N", wrench(2000, 0, 0), "force refused: 2000 N above 1000 N", "force above 1000 N"},
        {"angle 3 NaN", angles(nan3), "sync refused: joint 3 target is not a finite number",
         "a joint target is not a finite number"},
        {"angle 6 -inf", angles(inf6), "sync refused: joint 6 target is not a finite number",
         "a joint target is not a finite number"},
        {"angle 1 10 rad", angles(ten1), "sync refused: joint 1 target 10.000000 outside its limits -6.280000 to 6.280000",
         "the target is outside a joint's limits or was not reached"},
        {"angle 5 6.3 rad", angles(past), "sync refused: joint 5 target 6.300000 outside its limits -6.280000 to 6.280000",
         "the target is outside a joint's limits or was not reached"},
        {"time -1", syncTime(-1), "time -1 refused: before 1970", "time before 1970"},
        {"time most negative", syncTime(INT64_MIN), "time -9223372036854775808 refused: before 1970", "time before 1970"},
        {"angle 2 -2.8 rad", angles(stop2), "sync refused: joint 2 target -2.800000 outside the arm's range -2.700000 to 2.700000",
         "the target is outside a joint's limits or was not reached"},
        // What the calendar cannot hold: nothing set, the clock runs on.
        {"time 0", syncTime(0), "time 0 refused: before 2000, the first year the calendar holds", "a time the calendar cannot hold (years 2000 to 2099)"},
        {"time in seconds", syncTime(1797601161),
         "time 1797601161 refused: before 2000, the first year the calendar holds", "a time the calendar cannot hold (years 2000 to 2099)"},
        {"time 1999", syncTime(946684799999), "time 946684799999 refused: before 2000, the first year the calendar holds",
         "a time the calendar cannot hold (years 2000 to 2099)"},
        {"time 2100", syncTime(4102444800000),
         "time 4102444800000 refused: after 2099, the last year the calendar holds", "a time the calendar cannot hold (years 2000 to 2099)"},
        {"time most positive", syncTime(INT64_MAX),
         "time 9223372036854775807 refused: after 2099, the last year the calendar holds", "a time the calendar cannot hold (years 2000 to 2099)"},
    };
    withArm([&] {
        // Gives the wall clock a valid time first, against which the refused times below can be
        // seen to change nothing.
        send(syncTime(1797601161200));
        ASSERT_EQ(lastSuccess(), 1);
        for (const Refusal &c : cases) {
            send(wrench(0, 0, 30));
            ASSERT_EQ(lastSuccess(), 1) << c.name;
            ASSERT_EQ(stored(2), -30.0);
            const DoubleVector target = interpolator_ptr_->target_pos_;
            const uint64_t clock = GetTimestamp();
            const uint32_t t0 = osKernelGetTickCount();
            // Cleared after the good force has been taken, so the warning counted below can only
            // come from the bad request.
            serial_capture_clear();
            const size_t answers = written.size();

            send(c.request);

            // The unsigned difference stays right even if the tick counter wraps. An answer within
            // 20 ticks shows that the refusal does not wait for a joint move.
            EXPECT_LT(osKernelGetTickCount() - t0, 20u) << c.name << ": answered at once";
            EXPECT_EQ(written.size(), answers + 1) << c.name;
            EXPECT_EQ(lastSuccess(), 0) << c.name;
            EXPECT_EQ(lastError(), c.reason) << c.name;
            const std::string text = serial();
            // Counts warnings of any wording, so together with the next check it proves that the
            // expected line is the only one.
            EXPECT_EQ(count(text, "W/"), 1u) << c.name << "\n" << text;
            EXPECT_EQ(count(text, c.line), 1u) << c.name << "\n" << text;
            EXPECT_EQ(stored(0), 0.0) << c.name;
            EXPECT_EQ(stored(2), -30.0) << c.name;
            EXPECT_FALSE(interpolator_ptr_->moveJEnable_ || interpolator_ptr_->moveJBusy_) << c.name;
            for (int i = 0; i < 6; i++)
                EXPECT_EQ(interpolator_ptr_->target_pos_[i], target[i]) << c.name;
            const uint64_t now = GetTimestamp();
            // The clock may run on between the two readings, but by less than 100; any of the
            // refused times would move it much further in one direction or the other.
            EXPECT_TRUE(now >= clock && now - clock < 100) << c.name << ": clock " << clock << " then " << now;
        }
        // The largest force is still taken, and the reversed default limits
        // still allow the whole interval between them.
        send(wrench(0, 0, 1000));
        // Exactly 1000 N is accepted: the limit itself belongs to the allowed range.
        EXPECT_EQ(lastSuccess(), 1);
        EXPECT_EQ(stored(2), -1000.0);
        // Here max is the smaller number and min the larger, and the log below reports the
        // interval sorted, -0.2 to 0.4. Axis 0 is joint 1 in the messages.
        const char *narrow = "{\"joints\":[{\"axis\":0,\"max\":-0.2,\"min\":0.4}]}";
        EXPECT_TRUE(RobotParamSet(narrow, uint16_t(strlen(narrow))));
        serial_capture_clear();
        // Ends the drag teaching set up by withArm before joint moves are asked for, and the wait
        // lets the control loop run in between.
        SetRobotGrip(true);
        SetDragMotion(false);
        osDelay(200);
        // The pair also tells the interval from its mirror image: with -0.4 to 0.2 the answers
        // would be the other way round, 0.35 refused and -0.25 taken.
        const double in[6] = {0.35, 0, 0, 0, 0, 0};
        const double out[6] = {-0.25, 0, 0, 0, 0, 0};
        send(angles(out));
        EXPECT_EQ(lastSuccess(), 0);
        EXPECT_EQ(count(serial(), "sync refused: joint 1 target -0.250000 outside its limits -0.200000 to 0.400000"),
                  1u)
            << serial();
        send(angles(in));
        EXPECT_EQ(lastSuccess(), 1) << serial();
    });
}

// A contact request, encoded as the host's library would.
Bytes contactRequest(const Contact &c, bool with_body = true)
{
    MainArmRequestMsg m = MainArmRequestMsg_init_zero;
    m.RequestType = MainArmClientRequestType_PostContact;
    // Without the body the member's tag stays 0 and only the type is encoded. The server then
    // finds a zero normal, which is why that case expects the unit vector refusal.
    if (with_body) {
        m.which_RequestBody = MainArmRequestMsg_contact_tag;
        m.RequestBody.contact = c;
    }
    uint8_t buf[256];
    pb_ostream_t s = pb_ostream_from_buffer(buf, sizeof buf);
    EXPECT_TRUE(pb_encode(&s, MainArmRequestMsg_fields, &m));
    return frame(Bytes(buf, buf + s.bytes_written));
}

Contact contact(double px, double nz, double k, double d, uint32_t life)
{
    Contact c = Contact_init_zero;
    // The encoder leaves out a submessage whose has_ flag is false, whatever its numbers are, so
    // both flags must be set for point and normal to be sent.
    c.has_point = c.has_normal = true;
    c.point.x = px;
    c.point.z = 0.2;
    c.normal.z = nz;
    c.stiffness = k;
    c.damping = d;
    c.lifetime_ms = life;
    return c;
}

// Each number of a contact out of its range: refused with its reason and one
// warning, nothing stored; a good one is taken next to them.
TEST_F(RequestChecks, ContactRequestsWithBadNumbersAreRefusedAndChangeNothing)
{
    struct Case {
        const char *name;
        Bytes request;
        const char *reason;
    };
    // Each row spoils one thing and keeps the rest valid, so the reason can only come from that
    // one. A lifetime of 201 is one past the 200 that the good contact uses.
    const std::vector<Case> cases = {
        {"point NaN", contactRequest(contact(kNan, 1, 1000, 5, 100)), "not a finite number"},
        {"stiffness inf", contactRequest(contact(0, 1, kInf, 5, 100)), "not a finite number"},
        {"point 3 m", contactRequest(contact(3, 1, 1000, 5, 100)), "contact point more than 2 m from the base along an axis"},
        {"normal 0.5", contactRequest(contact(0, 0.5, 1000, 5, 100)), "the normal is not a unit vector"},
        {"no body", contactRequest(contact(0, 1, 1000, 5, 100), false), "the normal is not a unit vector"},
        {"stiffness 20000", contactRequest(contact(0, 1, 20000, 5, 100)), "stiffness outside 0 to 10000 N/m"},
        {"damping -1", contactRequest(contact(0, 1, 1000, -1, 100)), "damping outside 0 to 100 N s/m"},
        {"lifetime 201 ms", contactRequest(contact(0, 1, 1000, 5, 201)), "lifetime longer than the force time-out"},
    };
    withArm([&] {
        for (const Case &c : cases) {
            send(contactRequest(contact(0.1, 1, 1000, 5, 200)));
            ASSERT_EQ(lastSuccess(), 1) << c.name << ": " << lastError();
            // Read after the good contact was taken; if it is still the same after the bad one, no
            // further contact was stored.
            const uint32_t seq = interpolator_ptr_->contact_seq_;
            serial_capture_clear();
            send(c.request);
            EXPECT_EQ(lastSuccess(), 0) << c.name;
            EXPECT_EQ(lastError(), c.reason) << c.name;
            const std::string text = serial();
            EXPECT_EQ(count(text, "W/"), 1u) << c.name << "\n" << text;
            EXPECT_EQ(count(text, std::string("contact refused: ") + c.reason), 1u) << c.name << "\n" << text;
            EXPECT_EQ(interpolator_ptr_->contact_seq_, seq) << c.name;
        }
        // Taken in the board's axes: host (x, y, z) is board (y, -x, -z).
        send(contactRequest(contact(0.1, 1, 1000, 5, 200)));
        EXPECT_EQ(lastSuccess(), 1);
        // The host's point (0.1, 0, 0.2) turns into (0, -0.1, -0.2) and its normal (0, 0, 1) into
        // (0, 0, -1). A change of sign is exact, so plain equality is enough.
        EXPECT_EQ(interpolator_ptr_->contact_next_.point[1], -0.1);
        EXPECT_EQ(interpolator_ptr_->contact_next_.point[2], -0.2);
        EXPECT_EQ(interpolator_ptr_->contact_next_.normal[2], -1.0);
    });
}

struct ConsoleCase {
    const char *words[5];
    const char *reply;   // the console's refusal, or null when taken
    const char *warning; // the log's reason, or null
    double z;            // the stored z force after it
};

TEST_F(RequestChecks, ConsoleForceIsADecimalNumberAndRefusedLikeTheHosts)
{
    // 1e400 is too large for a double and counts as infinite. 12abc is no number at all, so the
    // console refuses it without a line in the log. Cut to 8 bits, 300 would have been stored as
    // 44 newtons.
    const ConsoleCase cases[] = {
        {{"robot", "tor", "0", "0", "nan"}, "err cmd input!", "force refused: not a finite number", -30},
        {{"robot", "tor", "0", "0", "inf"}, "err cmd input!", "force refused: not a finite number", -30},
        {{"robot", "tor", "0", "0", "1e400"}, "err cmd input!", "force refused: not a finite number", -30},
        {{"robot", "tor", "0", "0", "2000"}, "err cmd input!", "force refused: 2000 N above 1000 N", -30},
        {{"robot", "tor", "0", "0", "12abc"}, "err cmd input!", nullptr, -30},
        // Taken as written, not as the low 8 bits of a number.
        {{"robot", "tor", "0", "0", "-20"}, nullptr, nullptr, 20},
        {{"robot", "tor", "0", "0", "300"}, nullptr, nullptr, -300},
        {{"robot", "tor", "0", "0", "12.5"}, nullptr, nullptr, -12.5},
    };
    // The command is looked up in the shell's own table and called directly, with its words
    // already split.
    const cmd *robot = nullptr;
    for (uint16_t i = 0; i < cmd_table_size; i++)
        if (strcmp(cmd_table[i].name, "robot") == 0)
            robot = &cmd_table[i];
    ASSERT_NE(robot, nullptr);
    withArm([&] {
        for (const ConsoleCase &c : cases) {
            char *words[5];
            // The command takes writable strings, so the constant words are copied; with the
            // terminating zero each must fit in 16 bytes.
            char store[5][16];
            for (int i = 0; i < 5; i++) {
                snprintf(store[i], sizeof store[i], "%s", c.words[i]);
                words[i] = store[i];
            }
            char z30[] = "30";
            // The same command with z = 30 runs first, x and y both using the word "0". Every case
            // thus starts from -30, even after one that stored another force.
            char *set[5] = {store[0], store[1], store[2], store[2], z30};
            robot->func(5, set);
            ASSERT_EQ(stored(2), -30.0);
            serial_capture_clear();
            robot->func(5, words);
            const std::string text = serial();
            EXPECT_EQ(count(text, "err cmd input!"), c.reply ? 1u : 0u) << c.words[4] << "\n" << text;
            EXPECT_EQ(count(text, "W/"), c.warning ? 1u : 0u) << c.words[4] << "\n" << text;
            if (c.warning) {
                EXPECT_EQ(count(text, c.warning), 1u) << c.words[4] << "\n" << text;
            }
            // For a refused line this is the -30 set just before; for an accepted one it is the
            // typed number with its sign reversed, 12.5 giving -12.5.
            EXPECT_EQ(stored(2), c.z) << c.words[4];
        }
    });
}

} // namespace
