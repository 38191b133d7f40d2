// Request port input: random bytes, random frame lengths and random splits
// across reads (inside length prefixes too), fed read by read into the
// protobuf server's reassembly and the request decoder. After every input: the reassembly state is in range,
// every answer is one whole frame holding a valid answer, and the answers are
// exactly one per complete frame that decodes or whose type can be read (a
// refusal), as an independent model of the
// framing counts them. The stack's socket calls are replaced here, so the
// server runs without a network and every write is recorded.
extern "C" {
#include "lwip/sockets.h"
}

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cmsis_os2.h"
#include "elog.h"
#include "host_kernel.h"
#include "pb_decode.h"
#include "pb_parse.h"
#include "pb_socket_wrapper.h"
#include "socket_stand_ins.h"
#include "tcp_server.h"
#include "usart.h"

extern "C" osSemaphoreId_t elog_lockHandle;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kConn = 9;

std::vector<Bytes> reads;
osSemaphoreId_t go;
volatile bool fed = true;
bool booted = false;

void fail(const char *what)
{
    fprintf(stderr, "fuzz_pb_parse: %s\n", what);
    abort();
}

} // namespace

sockstand::Sockets sockstand::sockets{1, kConn, {}, fail};

namespace {

std::vector<Bytes> &written = sockstand::sockets.written;

// Stands for the request server's receive loop.
void feeder(void *)
{
    for (;;) {
        osSemaphoreAcquire(go, osWaitForever);
        for (const Bytes &r : reads)
            net_interface->conn(0)->Parse(r.data(), uint16_t(r.size()));
        fed = true;
    }
}

void boot()
{
    osKernelInitialize();
    MX_USART1_UART_Init();
    elog_lockHandle = osSemaphoreNew(1, 1, nullptr);
    elog_init();
    go = osSemaphoreNew(1, 0, nullptr);
    message_process();
    net_interface->conn(0)->newconn_ = kConn;
    osThreadAttr_t attr = {};
    attr.name = "feeder";
    attr.stack_size = 8192;
    attr.priority = osPriorityNormal;
    osThreadNew(feeder, nullptr, &attr);
    hostk::run_for(10 * hostk::kNsPerMs);
    booted = true;
}

bool decodes(const Bytes &payload)
{
    MainArmRequestMsg m;
    pb_istream_t s = pb_istream_from_buffer(payload.data(), payload.size());
    if (!pb_decode(&s, MainArmRequestMsg_fields, &m))
        return false;
    if (m.which_RequestBody == MainArmRequestMsg_angle_tag && m.RequestBody.angle.angle_count > 6)
        fail("angle count beyond the array");
    return true;
}

// Whether a payload's request type can be read, written plainly: the
// fields before the first varint field 1 are well formed (keys and varints
// of at most 10 bytes, fixed 8 or 4 bytes, lengths that fit) and its value
// is at most 255.
bool typeReadable(const Bytes &p)
{
    size_t i = 0;
    auto varint = [&](uint64_t &v) {
        v = 0;
        for (int shift = 0; shift < 70; shift += 7) {
            if (i >= p.size())
                return false;
            const uint8_t b = p[i++];
            if (shift == 63 && b > 1)
                return false;
            v |= uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80))
                return true;
        }
        return false;
    };
    while (i < p.size()) {
        uint64_t key, v;
        if (!varint(key) || key >> 3 == 0 || key >> 35)
            return false;
        switch (key & 7) {
        case 0:
            if (!varint(v))
                return false;
            if (key >> 3 == 1)
                return v <= 255;
            break;
        case 1:
            if (p.size() - i < 8)
                return false;
            i += 8;
            break;
        case 2:
            if (!varint(v) || v > p.size() - i)
                return false;
            i += size_t(v);
            break;
        case 5:
            if (p.size() - i < 4)
                return false;
            i += 4;
            break;
        default:
            return false;
        }
    }
    return false;
}

// The framing, written plainly: frames completed by the reads, in order. A
// prefix may span reads; a frame announced above 1500 bytes is skipped whole.
struct Model {
    bool in_frame = false;
    size_t need = 0;
    uint64_t skip = 0;
    Bytes prefix;
    Bytes buf;
    std::vector<Bytes> frames;

    void read(const Bytes &r)
    {
        for (uint8_t b : r) {
            if (skip > 0) {
                skip--;
                continue;
            }
            if (!in_frame) {
                prefix.push_back(b);
                if (prefix.size() < 4)
                    continue;
                const size_t len = (size_t(prefix[0]) << 24) | (size_t(prefix[1]) << 16) |
                                   (size_t(prefix[2]) << 8) | prefix[3];
                prefix.clear();
                if (len > 1500) {
                    skip = len;
                    continue;
                }
                need = len;
                buf.clear();
                in_frame = true;
            } else {
                buf.push_back(b);
            }
            if (buf.size() == need) {
                frames.push_back(buf);
                in_frame = false;
            }
        }
    }
};

// The input: a mode byte, then either a raw stream or frames whose lengths
// come from the input, cut into reads at positions the input gives.
void build(const uint8_t *data, size_t size, Bytes &stream, std::vector<size_t> &cuts)
{
    if (size == 0)
        return;
    const uint8_t mode = data[0];
    size_t i = 1;
    const size_t ncuts = mode & 7;
    std::vector<uint8_t> cut_bytes;
    for (size_t k = 0; k < ncuts && i < size; k++)
        cut_bytes.push_back(data[i++]);
    if (mode & 0x80) {
        stream.assign(data + i, data + size);
    } else {
        // Frames: one length byte (scaled, with the edge lengths now and
        // then), then that many payload bytes from the input.
        while (i < size) {
            const uint8_t l = data[i++];
            uint32_t len = l;
            if (l == 0xff)
                len = 1500;
            else if (l == 0xfe)
                len = 1501;
            else if (l == 0xfd)
                len = 0x7fffffff;
            const uint8_t pre[4] = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
            stream.insert(stream.end(), pre, pre + 4);
            const size_t take = std::min<size_t>(len > 1500 ? 0 : len, size - i);
            stream.insert(stream.end(), data + i, data + i + take);
            i += take;
        }
    }
    for (uint8_t c : cut_bytes)
        if (!stream.empty())
            cuts.push_back((size_t(c) * stream.size()) / 256);
    std::sort(cuts.begin(), cuts.end());
}

} // namespace

extern "C" {
int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!booted)
        boot();

    // The decoder on the raw bytes.
    decodes(Bytes(data, data + size));

    Bytes stream;
    std::vector<size_t> cuts;
    build(data, size, stream, cuts);
    reads.clear();
    size_t from = 0;
    for (size_t c : cuts) {
        reads.emplace_back(stream.begin() + long(from), stream.begin() + long(c));
        from = c;
    }
    reads.emplace_back(stream.begin() + long(from), stream.end());

    // Each input starts on a fresh frame, as after a new connection.
    net_interface->conn(0)->header_ = 0;
    net_interface->conn(0)->already_read_ = 0;
    net_interface->conn(0)->prefix_have_ = 0;
    net_interface->conn(0)->skip_ = 0;
    written.clear();
    fed = false;
    osSemaphoreRelease(go);
    for (int i = 0; i < 1000 && !fed; i++)
        hostk::run_for(5 * hostk::kNsPerMs);
    if (!fed)
        fail("reassembly did not return");

    Model model;
    for (const Bytes &r : reads)
        model.read(r);
    size_t expected = 0;
    for (const Bytes &f : model.frames)
        expected += (decodes(f) || typeReadable(f)) ? 1 : 0;
    if (written.size() != expected)
        fail("answers differ from the frames that decode or whose type can be read");
    if (net_interface->conn(0)->header_ > 1500 || net_interface->conn(0)->already_read_ > net_interface->conn(0)->header_ ||
        (net_interface->conn(0)->header_ != 0) != model.in_frame || net_interface->conn(0)->prefix_have_ != model.prefix.size() ||
        net_interface->conn(0)->skip_ != model.skip)
        fail("reassembly state out of range or out of step");
    for (const Bytes &w : written) {
        if (w.size() < 4)
            fail("short answer frame");
        const uint32_t n = (uint32_t(w[0]) << 24) | (uint32_t(w[1]) << 16) | (uint32_t(w[2]) << 8) | w[3];
        MainArmRespMsg r = MainArmRespMsg_init_zero;
        pb_istream_t s = pb_istream_from_buffer(w.data() + 4, w.size() - 4);
        if (n + 4 != w.size() || n > 508 || !pb_decode(&s, MainArmRespMsg_fields, &r))
            fail("answer is not one valid frame");
    }
    return 0;
}
}
