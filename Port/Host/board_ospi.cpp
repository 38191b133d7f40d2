// The OCTOSPI controller of the simulated board and the NOR flash chip on its
// port 1 (see nor_flash.h).
//
// The controller is the board's blocking indirect mode: a command without
// data runs at once, a command with data waits for its transmit, receive or
// automatic polling. The caller keeps the CPU for the bus time of every
// phase and, while polling, until the chip's status matches or the time-out
// ends (host busy time), as the polling library driver does on the board.
// A transfer the chip fails sets the transfer error, returns HAL_ERROR and
// raises the controller's interrupt, whose service reports it through the
// firmware's error hook.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hal_ospi.h"
#include "host_kernel.h"
#include "nor_flash.h"

struct OCTOSPI_TypeDef {
    int number;
};
static OCTOSPI_TypeDef octospi1_regs{1};
OCTOSPI_TypeDef *const OCTOSPI1 = &octospi1_regs;

namespace {

// Kernel clock of the controller on this board (second PLL, R output).
constexpr uint64_t kKernelClockHz = 240000000;

constexpr uint8_t kStatusBusy = 0x01;
constexpr uint8_t kStatusWel = 0x02;

// ---- the chip -----------------------------------------------------------------------
struct Chip {
    std::vector<uint8_t> memory;     // memory image, when no file backs the chip
    uint8_t *map = nullptr;          // file image (shared mapping)
    int fd = -1;
    std::string path;

    uint32_t id = norflash::kJedecId;
    bool wel = false;
    bool op_running = false;         // erase or program in progress
    hostk::TimeNs op_end = 0;

    norflash::Fail fail = norflash::Fail::None;
    int64_t cut = -1;                // data bytes still allowed before power fails
    bool cut_chip_only = false;      // the cut takes the chip down, not the board
    bool powered = true;

    std::vector<norflash::Program> log;
    uint64_t erases = 0;
};

Chip chip;

uint8_t *array()
{
    if (chip.map) return chip.map;
    if (chip.memory.empty()) chip.memory.assign(norflash::kSize, 0xFF);
    return chip.memory.data();
}

// An erase or program ends on its own; the latch clears with it.
void settle()
{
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

// What the chip sees of one command: its phases as the controller drove them.
struct Frame {
    bool has_instruction;
    uint8_t instruction;
    uint32_t instruction_lines;
    uint32_t address_lines;          // 0: no address phase
    uint32_t address_bits;
    uint32_t address;
    uint32_t dummy;
    uint32_t data_lines;             // 0: no data phase
};

bool frame_is(const Frame &f, uint32_t address_lines, uint32_t dummy, uint32_t data_lines)
{
    return f.address_lines == address_lines && (address_lines == 0 || f.address_bits == 24) && f.dummy == dummy &&
           f.data_lines == data_lines;
}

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
        if (uint64_t(chip.cut) <= n) {
            reach = uint32_t(chip.cut);
            power_fails = true;
        }
        chip.cut -= int64_t(reach);
    }
    for (uint32_t i = 0; i < reach; i++) {
        uint32_t off = (address + i) & (norflash::kPageSize - 1);
        page[off] = data[i];
        touched[off] = true;
    }
    uint8_t *base = array() + (address & ~(norflash::kPageSize - 1) & (norflash::kSize - 1));
    for (uint32_t i = 0; i < norflash::kPageSize; i++)
        if (touched[i]) base[i] &= page[i];
    chip.log.push_back({address, n});
    if (power_fails) {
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
bool chip_transfer(const Frame &f, const uint8_t *tx, uint8_t *rx, uint32_t n)
{
    if (rx) std::memset(rx, 0xFF, n);   // lines the chip does not drive read high
    settle();
    if (!chip.powered || !f.has_instruction || f.instruction_lines != 1) return true;
    uint8_t *mem = array();
    uint32_t addr = f.address & (norflash::kSize - 1);
    bool busy = chip.op_running;
    switch (f.instruction) {
    case 0x05:  // read status register 1, repeated for as long as clocked
        if (rx && frame_is(f, 0, 0, 1))
            for (uint32_t i = 0; i < n; i++) rx[i] = status();
        return true;
    case 0x9F:
        if (!busy && rx && frame_is(f, 0, 0, 1)) {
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
        if (chip.fail == norflash::Fail::Erase) return false;
        std::memset(mem + (addr & ~(norflash::kSectorSize - 1)), 0xFF, norflash::kSectorSize);
        chip.erases++;
        start_op(norflash::kSectorEraseNs);
        return true;
    case 0x02:
    case 0x32:
        if (busy || !chip.wel || n == 0 || !tx || !frame_is(f, 1, 0, f.instruction == 0x32 ? 4 : 1)) return true;
        if (chip.fail == norflash::Fail::Program) return false;
        program(addr, tx, n);
        return true;
    case 0x03:
    case 0x0B:
    case 0xEB: {
        bool ok = (f.instruction == 0x03 && frame_is(f, 1, 0, 1)) || (f.instruction == 0x0B && frame_is(f, 1, 8, 1)) ||
                  (f.instruction == 0xEB && frame_is(f, 4, 6, 4));
        if (busy || !ok || !rx) return true;
        for (uint32_t i = 0; i < n; i++) rx[i] = mem[(addr + i) & (norflash::kSize - 1)];
        return true;
    }
    default:
        return true;
    }
}

hostk::TimeNs chip_status_change_time()
{
    settle();
    if (!chip.powered) return 0;
    return chip.op_running ? chip.op_end : 0;
}

// ---- the controller ------------------------------------------------------------------
struct Controller {
    bool wired = false;              // I/O manager routes port 1 to the controller
    uint32_t prescaler = 1;
    OSPI_RegularCmdTypeDef cmd{};
    bool error_pending = false;
};

Controller ctl;

bool valid(const OSPI_HandleTypeDef *h) { return h != nullptr && h->Instance == OCTOSPI1; }

bool lines_ok(uint32_t lines) { return lines == 0 || lines == 1 || lines == 2 || lines == 4; }

hostk::TimeNs clocks_ns(uint64_t clocks)
{
    return hostk::TimeNs(clocks * ctl.prescaler * hostk::kNsPerSec / kKernelClockHz);
}

Frame frame_of(const OSPI_RegularCmdTypeDef &c)
{
    Frame f{};
    f.has_instruction = c.InstructionMode != HAL_OSPI_INSTRUCTION_NONE;
    f.instruction = uint8_t(c.Instruction);
    f.instruction_lines = c.InstructionMode;
    f.address_lines = c.AddressMode;
    f.address_bits = c.AddressSize;
    f.address = c.Address;
    f.dummy = c.DummyCycles;
    f.data_lines = c.DataMode;
    return f;
}

// Drives one command on the bus; the caller keeps the CPU for its time.
bool bus_cycle(const OSPI_RegularCmdTypeDef &c, const uint8_t *tx, uint8_t *rx, uint32_t n)
{
    Frame f = frame_of(c);
    uint64_t clocks = 0;
    if (f.has_instruction) clocks += 8 / f.instruction_lines;
    if (f.address_lines) clocks += (f.address_bits + f.address_lines - 1) / f.address_lines;
    clocks += f.dummy;
    if (f.data_lines) clocks += uint64_t(n) * 8 / f.data_lines;
    hostk::busy(clocks_ns(clocks));
    if (!ctl.wired) {
        if (rx) std::memset(rx, 0xFF, n);
        return true;
    }
    return chip_transfer(f, tx, rx, n);
}

HAL_StatusTypeDef transfer_error(OSPI_HandleTypeDef *h)
{
    h->ErrorCode |= HAL_OSPI_ERROR_TRANSFER;
    h->State = HAL_OSPI_STATE_ERROR;
    ctl.error_pending = true;
    hostk::irq_raise(OCTOSPI1_IRQn);
    hostk::safe_point();
    return HAL_ERROR;
}

HAL_StatusTypeDef refuse(OSPI_HandleTypeDef *h, uint32_t code)
{
    h->ErrorCode |= code;
    return HAL_ERROR;
}

bool ready_for_command(const OSPI_HandleTypeDef *h)
{
    return h->State == HAL_OSPI_STATE_READY || h->State == HAL_OSPI_STATE_CMD_CFG || h->State == HAL_OSPI_STATE_ERROR;
}

} // namespace

// ---- hooks the firmware may define -------------------------------------------
extern "C" __attribute__((weak)) void HAL_OSPI_MspInit(OSPI_HandleTypeDef *) {}
extern "C" __attribute__((weak)) void HAL_OSPI_ErrorCallback(OSPI_HandleTypeDef *) {}

// ---- the library interface ----------------------------------------------------
HAL_StatusTypeDef HAL_OSPI_Init(OSPI_HandleTypeDef *hospi)
{
    if (!valid(hospi)) return HAL_ERROR;
    const OSPI_InitTypeDef &in = hospi->Init;
    bool ok = in.FifoThreshold >= 1 && in.FifoThreshold <= 32 && in.DualQuad <= 1 && in.MemoryType <= 1 &&
              in.DeviceSize >= 1 && in.DeviceSize <= 32 && in.ChipSelectHighTime >= 1 &&
              in.ChipSelectHighTime <= 8 && in.ClockMode <= 1 && in.ClockPrescaler >= 1 &&
              in.ClockPrescaler <= 256 && in.SampleShifting <= 1;
    if (!ok) {
        hospi->ErrorCode = HAL_OSPI_ERROR_INVALID_PARAM;
        return HAL_ERROR;
    }
    hospi->ErrorCode = HAL_OSPI_ERROR_NONE;
    HAL_OSPI_MspInit(hospi);
    ctl.prescaler = in.ClockPrescaler;
    hospi->State = HAL_OSPI_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_OSPIM_Config(OSPI_HandleTypeDef *hospi, const OSPIM_CfgTypeDef *cfg, uint32_t)
{
    if (!valid(hospi) || cfg == nullptr) return HAL_ERROR;
    if (hospi->State == HAL_OSPI_STATE_RESET) return refuse(hospi, HAL_OSPI_ERROR_INVALID_SEQUENCE);
    if (cfg->ClkPort < 1 || cfg->ClkPort > 2 || cfg->NCSPort < 1 || cfg->NCSPort > 2 || cfg->DQSPort > 2)
        return refuse(hospi, HAL_OSPI_ERROR_INVALID_PARAM);
    // The chip's clock, select and four data lines are on port 1.
    ctl.wired = cfg->ClkPort == 1 && cfg->NCSPort == 1 && cfg->IOLowPort == HAL_OSPIM_IOPORT_1_LOW;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_OSPI_Command(OSPI_HandleTypeDef *hospi, const OSPI_RegularCmdTypeDef *cmd, uint32_t)
{
    if (!valid(hospi) || cmd == nullptr) return HAL_ERROR;
    if (!ready_for_command(hospi)) return refuse(hospi, HAL_OSPI_ERROR_INVALID_SEQUENCE);
    const OSPI_RegularCmdTypeDef &c = *cmd;
    bool ok = lines_ok(c.InstructionMode) && lines_ok(c.AddressMode) && lines_ok(c.DataMode) &&
              (c.InstructionMode == HAL_OSPI_INSTRUCTION_NONE || c.InstructionSize == HAL_OSPI_INSTRUCTION_8_BITS) &&
              (c.AddressMode == HAL_OSPI_ADDRESS_NONE ||
               (c.AddressSize >= 8 && c.AddressSize <= 32 && c.AddressSize % 8 == 0)) &&
              (c.DataMode == HAL_OSPI_DATA_NONE || c.NbData >= 1) && c.DummyCycles <= 31 &&
              c.InstructionDtrMode == 0 && c.AddressDtrMode == 0 && c.DataDtrMode == 0 &&
              c.AlternateBytesMode == HAL_OSPI_ALTERNATE_BYTES_NONE && c.DQSMode == HAL_OSPI_DQS_DISABLE;
    if (!ok) {
        hospi->State = HAL_OSPI_STATE_READY;
        return refuse(hospi, HAL_OSPI_ERROR_INVALID_PARAM);
    }
    if (c.DataMode != HAL_OSPI_DATA_NONE) {
        ctl.cmd = c;
        hospi->State = HAL_OSPI_STATE_CMD_CFG;
        return HAL_OK;
    }
    hospi->State = HAL_OSPI_STATE_READY;
    if (!bus_cycle(c, nullptr, nullptr, 0)) return transfer_error(hospi);
    hostk::safe_point();
    return HAL_OK;
}

HAL_StatusTypeDef HAL_OSPI_Transmit(OSPI_HandleTypeDef *hospi, const uint8_t *data, uint32_t)
{
    if (!valid(hospi)) return HAL_ERROR;
    if (data == nullptr) return refuse(hospi, HAL_OSPI_ERROR_INVALID_PARAM);
    if (hospi->State != HAL_OSPI_STATE_CMD_CFG) return refuse(hospi, HAL_OSPI_ERROR_INVALID_SEQUENCE);
    hospi->State = HAL_OSPI_STATE_READY;
    if (!bus_cycle(ctl.cmd, data, nullptr, ctl.cmd.NbData)) return transfer_error(hospi);
    hostk::safe_point();
    return HAL_OK;
}

HAL_StatusTypeDef HAL_OSPI_Receive(OSPI_HandleTypeDef *hospi, uint8_t *data, uint32_t)
{
    if (!valid(hospi)) return HAL_ERROR;
    if (data == nullptr) return refuse(hospi, HAL_OSPI_ERROR_INVALID_PARAM);
    if (hospi->State != HAL_OSPI_STATE_CMD_CFG) return refuse(hospi, HAL_OSPI_ERROR_INVALID_SEQUENCE);
    hospi->State = HAL_OSPI_STATE_READY;
    if (!bus_cycle(ctl.cmd, nullptr, data, ctl.cmd.NbData)) return transfer_error(hospi);
    hostk::safe_point();
    return HAL_OK;
}

HAL_StatusTypeDef HAL_OSPI_AutoPolling(OSPI_HandleTypeDef *hospi, const OSPI_AutoPollingTypeDef *cfg, uint32_t timeout)
{
    if (!valid(hospi)) return HAL_ERROR;
    if (cfg == nullptr || cfg->AutomaticStop != HAL_OSPI_AUTOMATIC_STOP_ENABLE || cfg->MatchMode > 1)
        return refuse(hospi, HAL_OSPI_ERROR_INVALID_PARAM);
    if (hospi->State != HAL_OSPI_STATE_CMD_CFG || ctl.cmd.NbData > 4)
        return refuse(hospi, HAL_OSPI_ERROR_INVALID_SEQUENCE);
    hospi->State = HAL_OSPI_STATE_BUSY_AUTO_POLLING;
    const hostk::TimeNs deadline = hostk::now() + hostk::TimeNs(timeout) * hostk::kNsPerMs;
    for (;;) {
        uint8_t bytes[4] = {0, 0, 0, 0};
        if (!bus_cycle(ctl.cmd, nullptr, bytes, ctl.cmd.NbData)) return transfer_error(hospi);
        uint32_t value = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                         uint32_t(bytes[3]) << 24;
        uint32_t masked = value & cfg->Mask;
        bool match = cfg->MatchMode == HAL_OSPI_MATCH_MODE_AND ? masked == (cfg->Match & cfg->Mask)
                                                               : (~(masked ^ cfg->Match) & cfg->Mask) != 0;
        if (match) break;
        // Nothing changes the status until the running operation ends; poll
        // on until then (or to the time-out) in one stretch of busy time.
        hostk::TimeNs next = ctl.wired ? chip_status_change_time() : 0;
        hostk::TimeNs now = hostk::now();
        if (next == 0 || next > deadline) {
            if (deadline > now) hostk::busy(deadline - now);
            hospi->ErrorCode |= HAL_OSPI_ERROR_TIMEOUT;
            hospi->State = HAL_OSPI_STATE_ERROR;
            hostk::safe_point();
            return HAL_TIMEOUT;
        }
        hostk::busy((next > now ? next - now : 0) + clocks_ns(cfg->Interval));
    }
    hospi->State = HAL_OSPI_STATE_READY;
    hostk::safe_point();
    return HAL_OK;
}

uint32_t HAL_OSPI_GetState(const OSPI_HandleTypeDef *hospi) { return hospi ? hospi->State : 0; }
uint32_t HAL_OSPI_GetError(const OSPI_HandleTypeDef *hospi) { return hospi ? hospi->ErrorCode : 0; }

void HAL_OSPI_IRQHandler(OSPI_HandleTypeDef *hospi)
{
    if (!valid(hospi) || !ctl.error_pending) return;
    ctl.error_pending = false;
    HAL_OSPI_ErrorCallback(hospi);
    if (hospi->State == HAL_OSPI_STATE_ERROR) hospi->State = HAL_OSPI_STATE_READY;
}

// ---- host side ------------------------------------------------------------------
namespace norflash {

namespace {
void drop_file()
{
    if (chip.map) munmap(chip.map, kSize);
    if (chip.fd >= 0) close(chip.fd);
    chip.map = nullptr;
    chip.fd = -1;
    chip.path.clear();
}
} // namespace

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
void power_on()
{
    chip.powered = true;
    chip.wel = false;
    chip.op_running = false;
}

std::string save_line()
{
    const char *f = chip.fail == Fail::Erase ? "erase" : chip.fail == Fail::Program ? "program" : "none";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %lld", f, static_cast<long long>(chip.cut));
    return buf;
}

void restore_line(const std::string &line)
{
    char f[16] = {0};
    long long cut = -1;
    if (std::sscanf(line.c_str(), "%15s %lld", f, &cut) != 2) return;
    chip.fail = !std::strcmp(f, "erase") ? Fail::Erase : !std::strcmp(f, "program") ? Fail::Program : Fail::None;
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
