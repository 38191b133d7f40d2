// The OCTOSPI controller of the simulated board; the device on its port 1
// lives behind board_ospi::Device (see board_ospi.h).
//
// The controller is the board's blocking indirect mode: a command without
// data runs at once, a command with data waits for its transmit, receive or
// automatic polling. The caller keeps the CPU for the bus time of every
// phase and, while polling, until the device's status matches or the
// time-out ends (host busy time), as the polling library driver does on the
// board. A transfer the device fails sets the transfer error, returns
// HAL_ERROR and raises the controller's interrupt, whose service reports it
// through the firmware's error hook.
#include "board_ospi.h"

#include <cstring>

#include "hal_ospi.h"
#include "host_kernel.h"

struct OCTOSPI_TypeDef {
    int number;
};
static OCTOSPI_TypeDef octospi1_regs{1};
OCTOSPI_TypeDef *const OCTOSPI1 = &octospi1_regs;

namespace {

// Kernel clock of the controller on this board (second PLL, R output).
constexpr uint64_t kKernelClockHz = 240000000;

// ---- the controller ------------------------------------------------------------------
struct Controller {
    bool wired = false; // I/O manager routes port 1 to the controller
    uint32_t prescaler = 1;
    OSPI_RegularCmdTypeDef cmd{};
    bool error_pending = false;
};

Controller ctl;
board_ospi::Device *device = nullptr;

// The device that answers on the bus, nullptr for an empty socket.
board_ospi::Device *on_bus() { return ctl.wired ? device : nullptr; }

bool valid(const OSPI_HandleTypeDef *h) { return h != nullptr && h->Instance == OCTOSPI1; }

bool lines_ok(uint32_t lines) { return lines == 0 || lines == 1 || lines == 2 || lines == 4; }

hostk::TimeNs clocks_ns(uint64_t clocks)
{
    return hostk::TimeNs(clocks * ctl.prescaler * hostk::kNsPerSec / kKernelClockHz);
}

board_ospi::Frame frame_of(const OSPI_RegularCmdTypeDef &c)
{
    board_ospi::Frame f{};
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
    board_ospi::Frame f = frame_of(c);
    uint64_t clocks = 0;
    if (f.has_instruction) clocks += 8 / f.instruction_lines;
    if (f.address_lines) clocks += (f.address_bits + f.address_lines - 1) / f.address_lines;
    clocks += f.dummy;
    if (f.data_lines) clocks += uint64_t(n) * 8 / f.data_lines;
    hostk::busy(clocks_ns(clocks));
    if (rx) std::memset(rx, 0xFF, n); // lines nobody drives read high
    board_ospi::Device *d = on_bus();
    return d == nullptr || d->transfer(f, tx, rx, n);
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
              in.DeviceSize >= 1 && in.DeviceSize <= 32 && in.ChipSelectHighTime >= 1 && in.ChipSelectHighTime <= 8 &&
              in.ClockMode <= 1 && in.ClockPrescaler >= 1 && in.ClockPrescaler <= 256 && in.SampleShifting <= 1;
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
    // The flash chip's clock, select and four data lines are on port 1.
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
        // Nothing changes the status until the device's running operation
        // ends; poll on until then (or to the time-out) in one stretch of
        // busy time.
        board_ospi::Device *d = on_bus();
        hostk::TimeNs next = d ? d->status_change_time() : 0;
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
namespace board_ospi {

void attach(Device *d) { device = d; }

} // namespace board_ospi
