// The parameter record finder over random flash contents: the two record
// sectors filled with random bytes, with records whose fields, text or end
// mark are damaged, or with good ones, and a random destination size. The
// result must be what a reader written from the record layout finds: the
// record at address 0 if valid, else the copy at 0x1000, else nothing; and
// never a byte written past the destination.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cmsis_os2.h"
#include "crc16_modbus.h"
#include "nor_flash_chip.h"
#include "octospi.h"
#include "param_storage.h"

namespace {

struct Reader {
    const uint8_t *p;
    size_t n, at = 0;
    uint8_t byte() { return at < n ? p[at++] : 0; }
};

void make_sector(uint8_t *sector, Reader &in)
{
    std::memset(sector, 0xFF, 4096);
    uint8_t mode = in.byte() % 4;
    if (mode == 0) return;                        // erased
    if (mode == 1) {                              // random bytes
        size_t len = in.byte() * 5;
        for (size_t i = 0; i < len && i < 4096; i++) sector[i] = in.byte();
        return;
    }
    // A record of a random text, then maybe damage.
    uint16_t len = uint16_t((in.byte() | in.byte() << 8) % 1100);
    std::vector<uint8_t> text(len);
    for (uint8_t &b : text) b = in.byte();
    uint16_t crc = Crc16Modbus(text.data(), len);
    uint8_t head[6] = {0xA5, 0x5A, uint8_t(len), uint8_t(len >> 8), uint8_t(crc), uint8_t(crc >> 8)};
    std::memcpy(sector, head, 6);
    if (len) std::memcpy(sector + 6, text.data(), len);
    sector[6 + len] = 0x5A;
    sector[7 + len] = 0xA5;
    if (mode == 3) {
        int flips = in.byte() % 3 + 1;
        for (int i = 0; i < flips; i++) {
            size_t pos = (in.byte() | in.byte() << 8) % (len + 8u);
            sector[pos] ^= uint8_t(1u << (in.byte() % 8));
        }
    }
}

// The layout, read independently of the firmware: the text of a valid
// record, or false.
bool valid(const uint8_t *s, std::string &text)
{
    uint16_t head = uint16_t(s[0] | s[1] << 8), len = uint16_t(s[2] | s[3] << 8), crc = uint16_t(s[4] | s[5] << 8);
    if (head != 0x5AA5 || len > 1016) return false;
    if (uint16_t(s[6 + len] | s[7 + len] << 8) != 0xA55A) return false;
    if (Crc16Modbus(s + 6, len) != crc) return false;
    text.assign(reinterpret_cast<const char *>(s + 6), len);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool booted = false;
    if (!booted) {
        osKernelInitialize();
        MX_OCTOSPI1_Init();
        booted = true;
    }
    Reader in{data, size};
    uint8_t *img = norflash::image();
    make_sector(img, in);
    make_sector(img + 0x1000, in);
    uint16_t buf_size = uint16_t(in.byte() | in.byte() << 8) % 1100;

    std::string primary, copy;
    bool at0 = valid(img, primary);
    bool at_copy = !at0 && valid(img + 0x1000, copy);
    bool found = at0 || at_copy;
    const std::string &expected = at0 ? primary : copy;
    int want = found && expected.size() <= buf_size ? int(expected.size()) : -1;

    // Exactly buf_size bytes plus a guard the finder must not touch.
    std::unique_ptr<char[]> buf(new char[size_t(buf_size) + 16]);
    std::memset(buf.get(), 0x55, size_t(buf_size) + 16);
    int got = StorageParamGet(buf.get(), buf_size);
    for (size_t i = buf_size; i < size_t(buf_size) + 16; i++)
        if (buf[i] != 0x55) {
            std::fprintf(stderr, "fuzz_param_record: wrote past the destination\n");
            std::abort();
        }
    if (got != want || (got >= 0 && std::memcmp(buf.get(), expected.data(), size_t(got)) != 0)) {
        std::fprintf(stderr, "fuzz_param_record: got %d, a reader of the layout finds %d\n", got, want);
        std::abort();
    }
    return 0;
}
