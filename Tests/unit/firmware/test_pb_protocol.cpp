// The host protocol on the board's side: the message encodings as the host
// sees them on the wire, and the frame reassembly of the protobuf server with
// its log lines, fed read by read as the socket would deliver them. The
// stack's socket calls are replaced here (the executable's definitions win
// over the stack library's), so the server runs without a network: accept
// never returns and every write is recorded as the client would receive it.
extern "C" {
#include "lwip/sockets.h"
}

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "arm_test_support.h"
#include "pb_decode.h"
#include "pb_encode.h"
#include "pb_parse.h"
#include "pb_socket_wrapper.h"
#include "socket_stand_ins.h"
#include "tcp_server.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kListenSock = 1;
constexpr int kConn = 7;

} // namespace

sockstand::Sockets sockstand::sockets{kListenSock, kConn, {}, nullptr};

namespace {

std::vector<Bytes> &written = sockstand::sockets.written; // one entry per write on the connection

Bytes hex(const char *text)
{
    Bytes out;
    unsigned v = 0;
    int digits = 0;
    for (const char *p = text; *p; p++) {
        if (*p == ' ')
            continue;
        v = v * 16 + unsigned(isdigit(*p) ? *p - '0' : tolower(*p) - 'a' + 10);
        if (++digits == 2) {
            out.push_back(uint8_t(v));
            v = 0;
            digits = 0;
        }
    }
    return out;
}

Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes prefix(uint32_t n) { return {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}; }

// A request of the given type, exactly n bytes long (n >= 4): the type, then
// an unknown length-delimited field 15 that the decoder skips.
Bytes padded(uint8_t type, size_t n)
{
    const size_t len_bytes = n - 3 > 128 ? 2 : 1;
    const size_t pad = n - 3 - len_bytes;
    Bytes b = {0x08, type, 0x7a};
    if (len_bytes == 2) {
        b.push_back(uint8_t(0x80 | (pad & 0x7f)));
        b.push_back(uint8_t(pad >> 7));
    } else {
        b.push_back(uint8_t(pad));
    }
    b.resize(n, 0x55);
    return b;
}

bool decodeRequest(const Bytes &b, MainArmRequestMsg &m)
{
    memset(&m, 0xA5, sizeof(m)); // the decoder must set every field
    pb_istream_t s = pb_istream_from_buffer(b.data(), b.size());
    return pb_decode(&s, MainArmRequestMsg_fields, &m);
}

template <typename T> Bytes encode(const pb_msgdesc_t *fields, const T &msg, size_t room = 512)
{
    Bytes out(room);
    pb_ostream_t s = pb_ostream_from_buffer(out.data(), out.size());
    EXPECT_TRUE(pb_encode(&s, fields, &msg));
    out.resize(s.bytes_written);
    return out;
}

// The one-byte type as stored, without loading a value beyond the
// enumeration's range as the enumeration.
int typeOf(const void *field)
{
    uint8_t b;
    memcpy(&b, field, 1);
    return b;
}

Bytes angleRequest(int count)
{
    Bytes body;
    for (int i = 0; i < count * 8; i++)
        body.push_back(0);
    Bytes joint = cat({0x0a, uint8_t(body.size())}, body);
    return cat({0x08, 0x02, 0x1a, uint8_t(joint.size())}, joint);
}

} // namespace

// ---- encodings --------------------------------------------------------------

TEST(PbEncoding, RequestsDecodeAsTheHostWroteThem)
{
    MainArmRequestMsg m;

    ASSERT_TRUE(decodeRequest(hex("08 03 10 01"), m));
    EXPECT_EQ(m.RequestType, MainArmClientRequestType_PostEnablePower);
    EXPECT_EQ(m.which_RequestBody, MainArmRequestMsg_enablePower_tag);
    EXPECT_TRUE(m.RequestBody.enablePower);

    ASSERT_TRUE(decodeRequest(hex("08 07 30 01"), m));
    EXPECT_EQ(m.RequestType, MainArmClientRequestType_SyncTime);
    EXPECT_EQ(m.which_RequestBody, 0);
    EXPECT_EQ(m.timestamp, 1);

    // Nothing at all: type 0, no body, time 0.
    ASSERT_TRUE(decodeRequest(Bytes(), m));
    EXPECT_EQ(m.RequestType, MainArmClientRequestType_UNKNOWN);
    EXPECT_EQ(m.which_RequestBody, 0);
    EXPECT_EQ(m.timestamp, 0);

    ASSERT_TRUE(decodeRequest(angleRequest(5), m));
    EXPECT_EQ(m.which_RequestBody, MainArmRequestMsg_angle_tag);
    EXPECT_EQ(m.RequestBody.angle.angle_count, 5);
    EXPECT_FALSE(decodeRequest(angleRequest(7), m)) << "seven angles overrun the six-angle array";

    // Angles written unpacked (one key per element) read the same.
    Bytes unpacked = {0x08, 0x02, 0x1a, 18, 0x09, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f, 0x09, 0, 0, 0, 0, 0, 0, 0, 0x40};
    ASSERT_TRUE(decodeRequest(unpacked, m));
    ASSERT_EQ(m.RequestBody.angle.angle_count, 2);
    EXPECT_EQ(m.RequestBody.angle.angle[0], 1.0);
    EXPECT_EQ(m.RequestBody.angle.angle[1], 2.0);

    // A wrench without torque: force read, torque absent and zero.
    Bytes wrench = hex("08 05 22 0b 12 09 19 00 00 00 00 00 00 34 40");
    ASSERT_TRUE(decodeRequest(wrench, m));
    EXPECT_TRUE(m.RequestBody.forceFeedback.has_Force);
    EXPECT_EQ(m.RequestBody.forceFeedback.Force.z, 20.0);
    EXPECT_FALSE(m.RequestBody.forceFeedback.has_Torque);
    EXPECT_EQ(m.RequestBody.forceFeedback.Torque.x, 0.0);

    // Types beyond the table decode (the handler refuses them) as long as
    // they fit the one-byte field.
    ASSERT_TRUE(decodeRequest(hex("08 09"), m));
    EXPECT_EQ(typeOf(&m.RequestType), 9);
    ASSERT_TRUE(decodeRequest(hex("08 ff 01"), m));
    EXPECT_EQ(typeOf(&m.RequestType), 255);
    EXPECT_FALSE(decodeRequest(hex("08 80 02"), m)) << "256 does not fit one byte";
    EXPECT_FALSE(decodeRequest(hex("08"), m)) << "truncated varint";
}

TEST(PbEncoding, AnswersAndStatesOnTheWire)
{
    MainArmRespMsg r = MainArmRespMsg_init_zero;
    r.RequestType = MainArmClientRequestType_PostEnablePower;
    r.which_RespBody = MainArmRespMsg_success_tag;
    r.RespBody.success = true;
    EXPECT_EQ(encode(MainArmRespMsg_fields, r), hex("08 03 18 01"));

    // success false is still written; type 0 is not.
    r.RequestType = MainArmClientRequestType_UNKNOWN;
    r.RespBody.success = false;
    EXPECT_EQ(encode(MainArmRespMsg_fields, r), hex("18 00"));

    // Identifier in field 2 through the string callback, no success field.
    char id[] = "2510000000000000000000000000DAEF";
    r.RequestType = MainArmClientRequestType_GetMainArmId;
    r.which_RespBody = MainArmRespMsg_id_tag;
    r.RespBody.id.funcs.encode = encode_string;
    r.RespBody.id.arg = id;
    EXPECT_EQ(encode(MainArmRespMsg_fields, r), cat(hex("08 01 12 20"), Bytes(id, id + 32)));
    // A stream too small for the text fails the encoding.
    Bytes small(10);
    pb_ostream_t s = pb_ostream_from_buffer(small.data(), small.size());
    EXPECT_FALSE(pb_encode(&s, MainArmRespMsg_fields, &r));

    // Six zero angles still go out: key, length 50, key, length 48, zeros.
    MainArmStates st = MainArmStates_init_zero;
    st.has_angle = true;
    st.angle.angle_count = 6;
    const Bytes bytes = encode(MainArmStates_fields, st);
    ASSERT_EQ(bytes.size(), 52u);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), hex("0a 32 0a 30"));
    st.pose_count = 6;
    st.timestamp = 1797601161200;
    st.state = MainArmState_MANUALCONTROL;
    st.isForceFeedbackOpen = true;
    const Bytes full = encode(MainArmStates_fields, st);
    EXPECT_EQ(Bytes(full.begin() + 52, full.begin() + 54), hex("12 30")) << "pose packed after the angles";
    EXPECT_EQ(Bytes(full.end() - 4, full.end()), hex("38 02 40 01"));
}

// ---- reassembly ---------------------------------------------------------------

namespace {

class PbServer : public armtest::ArmBoard {
protected:
    void SetUp() override
    {
        ArmBoard::SetUp();
        written.clear();
        message_process();
        ASSERT_NE(net_interface, nullptr);
        net_interface->conn(0)->newconn_ = kConn;
    }

    // Feeds the reads in order on a board thread; returns the answers'
    // request types, in the order they went out.
    std::vector<int> feed(const std::vector<Bytes> &reads)
    {
        runOnBoard([&] {
            for (const Bytes &r : reads)
                net_interface->conn(0)->Parse(r.data(), uint16_t(r.size()));
        });
        std::vector<int> types;
        for (const Bytes &w : written) {
            EXPECT_GE(w.size(), 4u);
            const uint32_t n = (uint32_t(w[0]) << 24) | (uint32_t(w[1]) << 16) | (uint32_t(w[2]) << 8) | w[3];
            EXPECT_EQ(n + 4, w.size()) << "one whole frame per write";
            MainArmRespMsg r = MainArmRespMsg_init_zero;
            pb_istream_t s = pb_istream_from_buffer(w.data() + 4, n);
            EXPECT_TRUE(pb_decode(&s, MainArmRespMsg_fields, &r));
            types.push_back(typeOf(&r.RequestType));
        }
        return types;
    }
};

} // namespace

TEST_F(PbServer, NotReadyAnswerBeforeTheArmStarts)
{
    EXPECT_EQ(feed({cat(prefix(4), hex("08 07 30 01"))}), std::vector<int>{7});
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], cat(hex("00 00 00 0f 08 07 18 00 22 09"), Bytes({'n', 'o', 't', ' ', 'r', 'e', 'a', 'd', 'y'})));
    EXPECT_EQ(count("E/TCPs"), 0u);
}

struct SplitCase {
    const char *name;
    std::vector<Bytes> reads;
    std::vector<int> answers;         // request types answered, in order
    std::vector<std::string> logs;    // lines that must appear
    size_t parse_errors;
};

void PrintTo(const SplitCase &c, std::ostream *os) { *os << c.name; }

class Reassembly : public PbServer, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(Reassembly, FramesAnsweredAndLogged)
{
    const SplitCase &c = GetParam();
    EXPECT_EQ(feed(c.reads), c.answers);
    for (const std::string &line : c.logs)
        EXPECT_EQ(count(line), 1u) << line << "\n" << serial();
    EXPECT_EQ(count("con:7 Parse err"), c.parse_errors) << serial();
    EXPECT_EQ(count("too few data"), 0u) << "a frame in pieces is not a fault: " << serial();
    EXPECT_EQ(count("E/TCPs"), 0u) << serial();
    EXPECT_EQ(net_interface->conn(0)->header_, 0u) << "no frame left in progress";
}

const Bytes f50 = padded(7, 50);
const Bytes f30 = padded(3, 30);

INSTANTIATE_TEST_SUITE_P(
    Reads, Reassembly,
    ::testing::Values(
        SplitCase{"PrefixAnd20ThenThe30Left",
                  {cat(prefix(50), Bytes(f50.begin(), f50.begin() + 20)), Bytes(f50.begin() + 20, f50.end())},
                  {7},
                  {},
                  0},
        SplitCase{"PrefixAloneThenPayload",
                  {prefix(30), f30},
                  {3},
                  {},
                  0},
        SplitCase{"PrefixOverThreeReads",
                  {hex("00"), hex("00 00"), cat(hex("1e"), f30), cat(prefix(30), f30)},
                  {3, 3},
                  {},
                  0},
        SplitCase{"LengthZeroIsAnEmptyRequest", {prefix(0)}, {0}, {}, 0},
        // Zeros would read as 375 empty requests: they are payload, skipped.
        SplitCase{"Length1501SkippedWhole",
                  {cat(prefix(1501), Bytes(1000, 0)), cat(Bytes(501, 0), cat(prefix(30), f30))},
                  {3},
                  {"con:7 frame of 1501 bytes above 1500, skipped"},
                  0},
        SplitCase{"HugeLengthSkipsTheRestOfTheStream", {cat(prefix(0x7fffffff), cat(prefix(30), f30))}, {}, {}, 0},
        SplitCase{"LongestPayloadTaken", {cat(prefix(1500), padded(8, 1500))}, {8}, {}, 0},
        SplitCase{"TwoFramesInOneRead", {cat(cat(prefix(50), f50), cat(prefix(30), f30))}, {7, 3}, {}, 0},
        SplitCase{"FrameAndHalfThenRest",
                  {cat(cat(prefix(30), f30), cat(prefix(50), Bytes(f50.begin(), f50.begin() + 10))),
                   Bytes(f50.begin() + 10, f50.end())},
                  {3, 7},
                  {},
                  0},
        // Its type can be read: refused; one warning for the connection.
        SplitCase{"UndecodableFrameRefusedNextStillAnswered",
                  {cat(cat(prefix(uint32_t(angleRequest(7).size())), angleRequest(7)),
                       cat(cat(prefix(30), f30), cat(prefix(uint32_t(angleRequest(8).size())), angleRequest(8))))},
                  {2, 3, 2},
                  {" bytes does not decode"},
                  0},
        SplitCase{"UndecodableTypeDropped", {cat(prefix(3), hex("08 ff ff")), cat(prefix(30), f30)}, {3}, {" bytes does not decode"}, 0},
        SplitCase{"FrameThenHalfAPrefix", {cat(cat(prefix(30), f30), hex("00 00")), cat(hex("00 32"), f50)}, {3, 7}, {}, 0},
        SplitCase{"EndOfStreamBetweenFrames", {Bytes()}, {}, {}, 1}),
    [](const ::testing::TestParamInfo<SplitCase> &i) { return std::string(i.param.name); });

// A few pipelined frames (one of them empty) cut into two reads at every
// position, then fed a byte per read: always the same answers, in order, and
// nothing left over.
TEST_F(PbServer, PipelinedFramesSplitAnywhere)
{
    const Bytes f9 = padded(1, 9);
    const Bytes stream = cat(cat(cat(prefix(50), f50), cat(prefix(30), f30)), cat(prefix(0), cat(prefix(9), f9)));
    const std::vector<int> all = {7, 3, 0, 1};
    std::vector<size_t> answers(stream.size() + 1, 0);
    std::vector<bool> left(stream.size() + 1, false);
    size_t bytewise = 0;
    bool bytewise_left = true;
    runOnBoard(
        [&] {
            for (size_t cut = 0; cut <= stream.size(); cut++) {
                const size_t before = written.size();
                // A read of 0 bytes is the end of the stream: none here.
                if (cut > 0)
                    net_interface->conn(0)->Parse(stream.data(), uint16_t(cut));
                if (cut < stream.size())
                    net_interface->conn(0)->Parse(stream.data() + cut, uint16_t(stream.size() - cut));
                answers[cut] = written.size() - before;
                left[cut] = net_interface->conn(0)->header_ != 0 || net_interface->conn(0)->prefix_have_ != 0;
            }
            const size_t before = written.size();
            for (size_t i = 0; i < stream.size(); i++)
                net_interface->conn(0)->Parse(stream.data() + i, 1);
            bytewise = written.size() - before;
            bytewise_left = net_interface->conn(0)->header_ != 0 || net_interface->conn(0)->prefix_have_ != 0;
        },
        20000 * armtest::kNsPerMs);
    for (size_t cut = 0; cut <= stream.size(); cut++) {
        EXPECT_EQ(answers[cut], all.size()) << "cut at " << cut;
        EXPECT_FALSE(left[cut]) << "cut at " << cut;
    }
    EXPECT_EQ(bytewise, all.size());
    EXPECT_FALSE(bytewise_left);
    ASSERT_EQ(written.size(), all.size() * (stream.size() + 2));
    for (size_t k = 0; k < written.size(); k++) {
        MainArmRespMsg r = MainArmRespMsg_init_zero;
        pb_istream_t s = pb_istream_from_buffer(written[k].data() + 4, written[k].size() - 4);
        ASSERT_TRUE(pb_decode(&s, MainArmRespMsg_fields, &r));
        EXPECT_EQ(typeOf(&r.RequestType), all[k % all.size()]) << "answer " << k;
    }
    EXPECT_EQ(count("Parse err"), 0u);
}

TEST_F(PbServer, EndOfStreamInsideAFrameWarns)
{
    EXPECT_TRUE(feed({cat(prefix(50), Bytes(f50.begin(), f50.begin() + 20)), Bytes()}).empty());
    EXPECT_EQ(count("W/TCPs"), 1u) << "the end inside a frame warns, the pieces before it do not";
    EXPECT_EQ(count("there are too few data, header = 50, already_read =20, want = 30"), 1u);
    EXPECT_EQ(count("Parse err"), 0u);
}

TEST_F(PbServer, SendsWithoutClientOversizeAndBeforeTheServerExists)
{
    static char big[600];
    memset(big, 'x', sizeof(big) - 1);
    uint16_t outside = 0, no_client = 0, oversize = 1, none = 1, ok = 0;
    runOnBoard([&] {
        MainArmRespMsg r = MainArmRespMsg_init_zero;
        r.RequestType = MainArmClientRequestType_GetMainArmId;
        r.which_RespBody = MainArmRespMsg_success_tag;
        // An answer goes to the connection whose request is being handled:
        // outside a request there is none.
        outside = SendProto(MainArmRespMsg_fields, &r);
        uint8_t frame[PB_SEND_BUF_SIZE];
        const uint16_t len = pb_encode_frame(MainArmRespMsg_fields, &r, frame);
        ok = net_interface->conn(0)->SendFrame(frame, len);
        r.error.funcs.encode = encode_string;
        r.error.arg = big;
        oversize = pb_encode_frame(MainArmRespMsg_fields, &r, frame);
        net_interface->conn(0)->newconn_ = -1;
        no_client = net_interface->conn(0)->SendFrame(frame, len);
        none = SendProto2(MainArmRespMsg_fields, &r);
    });
    EXPECT_EQ(outside, 0xFFFF);
    EXPECT_EQ(ok, 8) << "prefix and 08 01 18 00";
    EXPECT_EQ(oversize, 0);
    EXPECT_EQ(count("E/TCPs"), 2u) << serial();
    EXPECT_EQ(count("encode failed"), 1u);
    EXPECT_EQ(no_client, 0xFFFF);
    EXPECT_EQ(none, 0);
    EXPECT_EQ(count("send failed. NULL ptr"), 1u);
    EXPECT_EQ(written.size(), 1u);
}
