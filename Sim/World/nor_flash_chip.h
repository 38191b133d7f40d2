// The board's serial NOR flash chip (16 MiB, quad SPI) over an image file,
// on port 1 of the OCTOSPI controller (a board_ospi::Device). It is soldered
// on: it attaches itself to the controller when the program starts, so every
// board, the simulator's and a unit test's, has it. The firmware sees only
// hal_ospi.h; the simulator's options (nor_flash_chip_options.cpp) and tests
// use this.
//
// The chip answers the commands a driver speaks to such a part: read JEDEC
// identifier (0x9F), read status register 1 (0x05: bit 0 busy, bit 1 write
// enable latch), write enable/disable (0x06/0x04), 4 KiB sector erase (0x20),
// page program on one or four lines (0x02/0x32), read (0x03), fast read
// (0x0B) and fast read quad I/O (0xEB, six dummy cycles). Erase and program
// need the write enable latch, take their time (busy bit set), and clear the
// latch when they end; while busy the chip ignores everything except the
// status read. Programming only clears bits and stays within its 256-byte
// page: an address range running past the page end wraps to the page start,
// and of more than 256 bytes only the last 256 count, as on the chip.
//
// Everything here runs in kernel context (world events, firmware calls, tests
// between run_until calls); the board's one CPU serialises it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace norflash {

constexpr uint32_t kSize = 16u * 1024u * 1024u;
constexpr uint32_t kSectorSize = 4096;
constexpr uint32_t kPageSize = 256;
constexpr uint32_t kJedecId = 0xEF4018;

// Typical operation times of the part.
constexpr uint64_t kPageProgramNs = 700000;   // 0.7 ms
constexpr uint64_t kSectorEraseNs = 45000000; // 45 ms

// Backs the chip with this image file: created erased (all 0xFF) when
// missing, a shorter one is padded with 0xFF. Writes reach the file at once,
// so they survive a reset or a crash of the simulator. False with err set
// when the file cannot be used (a longer file is refused, not cut).
bool use_file(const std::string &path, std::string &err);
// Backs the chip with an erased image in memory (tests); the default until
// use_file succeeds.
void use_memory();
const std::string &file(); // empty for a memory image

// The image itself, kSize bytes (tests inspect and prepare it directly).
uint8_t *image();

// The identifier the chip answers to 0x9F (default kJedecId).
void set_jedec_id(uint32_t id);
uint32_t jedec_id();

// Fault injection, lasting until changed. Erase: every sector erase command
// is rejected on the bus (the controller reports a transfer error) and the
// sector stays as it was. Program: the same for page programs; nothing is
// programmed. Silent: page programs are accepted on the bus (no error, busy
// for their usual time, logged in programs()) but the array keeps what it
// had, as a worn or faulty part may do; only reading back shows it.
enum class Fail { None, Erase, Program, Silent };
void set_fail(Fail f);
Fail fail();

// Power loss during programming: of the page programs from now on, only the
// first `bytes` data bytes in total reach the array; then the board loses
// power (hostk::reset_system()). Negative: off. Programs not yet reached
// are unaffected, and the cut disarms itself once it has happened.
void set_powercut(int64_t bytes);
int64_t powercut();

// The same cut taking down the chip alone: the board runs on, but the chip
// answers nothing (its lines read high, no command takes effect) until
// power_on(). What the firmware does after the cut can no longer reach the
// array, so the array holds what the board would find once power returned:
// a test can sweep many cut positions in one process this way.
void set_chip_powercut(int64_t bytes);
bool chip_powered();
void power_on(); // also clears the latch and any running operation

// Whether the chip sits in its socket (default: from start-up). Taken out,
// the controller sees an empty socket (see board_ospi.h); the array keeps
// its contents for when it is put back.
void set_fitted(bool fitted);

// One line of text with the injected faults, for the state kept across a
// system reset, and its inverse. The chip's volatile state (latch, busy)
// does not survive: the board's power went or its reset line did.
std::string save_line();
void restore_line(const std::string &line);

// Every page program the chip accepted since the last clear: address and
// byte count as sent (tests check how a driver splits its writes).
struct Program {
    uint32_t address;
    uint32_t length;
};
const std::vector<Program> &programs();
uint64_t erase_count();
void clear_log();

} // namespace norflash
