// The NOR flash chip on the board's OCTOSPI bus (see nor_flash_chip.h).
#include "nor_flash_chip.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "board_ospi.h"
#include "host_kernel.h"

namespace {

using board_ospi::Frame;

constexpr uint8_t kStatusBusy = 0x01;
constexpr uint8_t kStatusWel = 0x02;

struct Chip {
    std::vector<uint8_t> memory; // memory image, when no file backs the chip
    uint8_t *map = nullptr;      // file image (shared mapping)
    int fd = -1;
    std::string path;

    uint32_t id = norflash::kJedecId;
    bool wel = false;
    bool op_running = false; // erase or program in progress
    // Virtual time from hostk::now(). No event fires at this moment; settle() compares against it
    // when the chip is next looked at.
    hostk::TimeNs op_end = 0;

    norflash::Fail fail = norflash::Fail::None;
    // -1 means no cut is armed; 0 means the next page program loses power before its first byte
    // lands.
    int64_t cut = -1;           // data bytes still allowed before power fails
    bool cut_chip_only = false; // the cut takes the chip down, not the board
    bool powered = true;

    std::vector<norflash::Program> log;
    uint64_t erases = 0;
};

Chip chip;

// The file mapping wins over memory, and the memory image is created erased on first use. The
// pointer goes stale when use_file() or use_memory() swaps the image, so fetch it anew rather than
// keep it.
uint8_t *array()
{
    if (chip.map) return chip.map;
    if (chip.memory.empty()) chip.memory.assign(norflash::kSize, 0xFF);
    return chip.memory.data();
}

// An erase or program ends on its own; the latch clears with it.
void settle()
{
    // Nothing else ends an operation, so op_running and wel are current only after this check. The
    // code that answers the bus therefore calls it first.
    if (chip.op_running && hostk::now() >= chip.op_end) {
        chip.op_running = false;
        chip.wel = false;
    }
}

uint8_t status()
{
    settle();
    return uint8_t((chip.op_running ? kStatusBusy : 0) | (chip.wel ? kStatusWel : 0));
}

void start_op(hostk::TimeNs duration)
{
    chip.op_running = true;
    chip.op_end = hostk::now() + duration;
}

// Checks a command's shape on the bus: lines for address and data, and dummy cycles. The address
// width counts only when an address is sent, and must then be 24 bits. Callers ignore a command
// whose shape is wrong.
bool frame_is(const Frame &f, uint32_t address_lines, uint32_t dummy, uint32_t data_lines)
{
    return f.address_lines == address_lines && (address_lines == 0 || f.address_bits == 24) && f.dummy == dummy &&
           f.data_lines == data_lines;
}

// Programs one page and starts the busy time. With address 0x1FE and n = 4, the bytes land at
// 0x1FE, 0x1FF, 0x100 and 0x101, because only the low eight address bits advance.
void program(uint32_t address, const uint8_t *data, uint32_t n)
{
    // The chip latches the page's data (later bytes overwrite earlier ones
    // once the address has wrapped), then can only clear bits.
    uint8_t page[norflash::kPageSize];
    bool touched[norflash::kPageSize] = {};
    std::memset(page, 0xFF, sizeof page);
    uint32_t reach = n;
    bool power_fails = false;
    if (chip.cut >= 0) {
        // A cut equal to n lets all of this program's bytes land and still fails the power. With
        // 300 bytes armed, a 256-byte program passes and leaves 44; the next one stores 44 bytes
        // and then the power goes.
        if (uint64_t(chip.cut) <= n) {
            reach = uint32_t(chip.cut);
            power_fails = true;
        }
        chip.cut -= int64_t(reach);
    }
    for (uint32_t i = 0; i < reach; i++) {
        uint32_t off = (address + i) & (norflash::kPageSize - 1);
        page[off] = data[i];
        // Marks which offsets were sent, so the rest of the page is left alone.
        touched[off] = true;
    }
    uint8_t *base = array() + (address & ~(norflash::kPageSize - 1) & (norflash::kSize - 1));
    for (uint32_t i = 0; i < norflash::kPageSize; i++)
        if (touched[i]) base[i] &= page[i];
    // Logged with the length as sent, even when the cut stored fewer bytes.
    chip.log.push_back({address, n});
    if (power_fails) {
        // Disarmed before the reset: the count has reached 0 by now, and save_line() would carry
        // that over and cut the first program after the restart.
        chip.cut = -1;
        if (chip.cut_chip_only) {
            chip.powered = false;
            return;
        }
        std::fprintf(stderr, "quorbilant-sim: flash power cut after %u of %u bytes at 0x%06x\n", reach, n, address);
        hostk::reset_system();
    }
    start_op(norflash::kPageProgramNs);
}

// One chip-select cycle. False when the chip fails it on the bus (injected).
// Lines it does not drive keep the controller's 0xFF.
bool chip_transfer(const Frame &f, const uint8_t *tx, uint8_t *rx, uint32_t n)
{
    // Brings busy and the latch up to date before any command is judged. From here on, true with
    // rx untouched is how an ignored command looks to the controller.
    settle();
    if (!chip.powered || !f.has_instruction || f.instruction_lines != 1) return true;
    uint8_t *mem = array();
    uint32_t addr = f.address & (norflash::kSize - 1);
    bool busy = chip.op_running;
    switch (f.instruction) {
    case 0x05: // read status register 1, repeated for as long as clocked
        if (rx && frame_is(f, 0, 0, 1))
            for (uint32_t i = 0; i < n; i++) rx[i] = status();
        return true;
    case 0x9F:
        if (!busy && rx && frame_is(f, 0, 0, 1)) {
            // Most significant byte first: 0xEF4018 goes out as EF 40 18. Bytes clocked after the
            // third are not written.
            const uint8_t idb[3] = {uint8_t(chip.id >> 16), uint8_t(chip.id >> 8), uint8_t(chip.id)};
            for (uint32_t i = 0; i < n && i < 3; i++) rx[i] = idb[i];
        }
        return true;
    case 0x06:
        if (!busy && frame_is(f, 0, 0, 0)) chip.wel = true;
        return true;
    case 0x04:
        if (!busy && frame_is(f, 0, 0, 0)) chip.wel = false;
        return true;
    case 0x20:
        if (busy || !chip.wel || !frame_is(f, 1, 0, 0)) return true;
        // The injected failure comes before any change, so the sector, the erase count and the
        // latch stay as they were and the chip does not go busy.
        if (chip.fail == norflash::Fail::Erase) return false;
        // Any address within the sector selects it: 0x012345 erases from 0x012000. The array
        // changes at once, but reads over the bus are ignored until the busy time ends.
        std::memset(mem + (addr & ~(norflash::kSectorSize - 1)), 0xFF, norflash::kSectorSize);
        chip.erases++;
        start_op(norflash::kSectorEraseNs);
        return true;
    case 0x02:
    case 0x32:
        if (busy || !chip.wel || n == 0 || !tx || !frame_is(f, 1, 0, f.instruction == 0x32 ? 4 : 1)) return true;
        if (chip.fail == norflash::Fail::Program) return false;
        if (chip.fail == norflash::Fail::Silent) {
            // Skips program(), so the array is unchanged and an armed power cut does not count
            // these bytes.
            chip.log.push_back({addr, n});
            start_op(norflash::kPageProgramNs);
            return true;
        }
        program(addr, tx, n);
        return true;
    case 0x03:
    case 0x0B:
    case 0xEB: {
        bool ok = (f.instruction == 0x03 && frame_is(f, 1, 0, 1)) || (f.instruction == 0x0B && frame_is(f, 1, 8, 1)) ||
                  (f.instruction == 0xEB && frame_is(f, 4, 6, 4));
        if (busy || !ok || !rx) return true;
        // A read running past the last byte goes on at address 0.
        for (uint32_t i = 0; i < n; i++) rx[i] = mem[(addr + i) & (norflash::kSize - 1)];
        return true;
    }
    default: return true;
    }
}

// When the status register will next change by itself, or 0 when no operation is running or the
// chip has no power.
hostk::TimeNs chip_status_change_time()
{
    settle();
    if (!chip.powered) return 0;
    return chip.op_running ? chip.op_end : 0;
}

// The chip's pins on the controller's bus. Soldered on: in the socket from
// start-up (the socket holds a plain pointer, set before any code runs).
struct Pins : board_ospi::Device {
    Pins() { board_ospi::attach(this); }
    ~Pins() override { board_ospi::attach(nullptr); }
    bool transfer(const Frame &f, const uint8_t *tx, uint8_t *rx, uint32_t n) override
    {
        return chip_transfer(f, tx, rx, n);
    }
    uint64_t status_change_time() override { return chip_status_change_time(); }
};

// Defined after chip in the same file, so chip is constructed before the controller can reach it
// and destroyed after the pins detach.
Pins pins;

} // namespace

namespace norflash {

namespace {
// Leaves no mapping, so array() falls back to memory until the caller sets up the next image.
void drop_file()
{
    if (chip.map) munmap(chip.map, kSize);
    if (chip.fd >= 0) close(chip.fd);
    chip.map = nullptr;
    chip.fd = -1;
    chip.path.clear();
}
} // namespace

// The new file is opened, padded and mapped before the old image is let go, so on failure the chip
// keeps the image it had.
bool use_file(const std::string &path, std::string &err)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        err = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size > off_t(kSize)) {
        err = path + ": not a flash image (larger than 16 MiB)";
        close(fd);
        return false;
    }
    // A new or short image is erased flash from its end on.
    std::vector<uint8_t> ff(64 * 1024, 0xFF);
    // Padding must finish before the mapping is used, since touching mapped pages beyond the end
    // of the file raises SIGBUS. pwrite may write less than asked, hence the step by w.
    for (off_t at = st.st_size; at < off_t(kSize);) {
        size_t n = size_t(std::min<off_t>(off_t(ff.size()), off_t(kSize) - at));
        ssize_t w = pwrite(fd, ff.data(), n, at);
        if (w <= 0) {
            err = path + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
        at += w;
    }
    void *m = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
        err = path + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    drop_file();
    chip.memory.clear();
    chip.memory.shrink_to_fit();
    chip.fd = fd;
    chip.map = static_cast<uint8_t *>(m);
    chip.path = path;
    power_on();
    return true;
}

// Always starts from a fully erased image; earlier memory contents are lost. Injected faults, the
// identifier and the log are kept.
void use_memory()
{
    drop_file();
    chip.memory.assign(kSize, 0xFF);
    power_on();
}

const std::string &file() { return chip.path; }
uint8_t *image() { return array(); }

void set_jedec_id(uint32_t id) { chip.id = id & 0xFFFFFF; }
uint32_t jedec_id() { return chip.id; }

void set_fail(Fail f) { chip.fail = f; }
Fail fail() { return chip.fail; }

// Shares its one counter with set_chip_powercut(), so the later call replaces the earlier.
// powercut() reads back the bytes still left, not the number first set.
void set_powercut(int64_t bytes)
{
    chip.cut = bytes < 0 ? -1 : bytes;
    chip.cut_chip_only = false;
}
int64_t powercut() { return chip.cut; }

void set_chip_powercut(int64_t bytes)
{
    chip.cut = bytes < 0 ? -1 : bytes;
    chip.cut_chip_only = true;
}
bool chip_powered() { return chip.powered; }
void set_fitted(bool fitted) { board_ospi::attach(fitted ? &pins : nullptr); }
// Leaves the array, the injected failure and an armed cut alone.
void power_on()
{
    chip.powered = true;
    chip.wel = false;
    chip.op_running = false;
}

std::string save_line()
{
    const char *f = chip.fail == Fail::Erase     ? "erase"
                    : chip.fail == Fail::Program ? "program"
                    : chip.fail == Fail::Silent  ? "silent"
                                                 : "none";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %lld", f, static_cast<long long>(chip.cut));
    return buf;
}

// Reads a line such as "program 300". A line without both fields changes nothing, and an unknown
// word means no failure.
void restore_line(const std::string &line)
{
    char f[16] = {0};
    long long cut = -1;
    if (std::sscanf(line.c_str(), "%15s %lld", f, &cut) != 2) return;
    chip.fail = !std::strcmp(f, "erase")     ? Fail::Erase
                : !std::strcmp(f, "program") ? Fail::Program
                : !std::strcmp(f, "silent")  ? Fail::Silent
                                             : Fail::None;
    chip.cut = cut < 0 ? -1 : cut;
}

const std::vector<Program> &programs() { return chip.log; }
uint64_t erase_count() { return chip.erases; }
void clear_log()
{
    chip.log.clear();
    chip.erases = 0;
}

} // namespace norflash
