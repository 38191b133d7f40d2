// The NOR flash driver over the board's OSPI controller and the simulated
// chip: identification, erase, page splitting, NOR programming, injected
// bus failures and the controller's error report, programs the chip drops
// silently, and the controller with no chip in the socket.
#include <gtest/gtest.h>

#include <numeric>

#include "flash_test_support.h"
#include "ospi_flash_w25qxx.h"

using flashtest::Board;

namespace {

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 7);
    return v;
}

using Split = std::vector<std::pair<uint32_t, uint32_t>>;

Split programs()
{
    Split s;
    for (const norflash::Program &p : norflash::programs()) s.push_back({p.address, p.length});
    return s;
}

} // namespace

TEST_F(Board, InitAcceptsOnlyTheExpectedIdentifier)
{
    struct Case {
        uint32_t id;
        int8_t expected;
    };
    // Right part; another capacity; another maker; a chip that answers nothing.
    const Case cases[] = {{0xEF4018, 0}, {0xEF4017, -1}, {0xC84018, -1}, {0xFFFFFF, -1}, {0x000000, -1}};
    for (const Case &c : cases) {
        norflash::set_jedec_id(c.id);
        uint32_t read = 0;
        int8_t rc = 1;
        on_board([&] {
            read = OSPI_W25Qxx_ReadID();
            rc = OSPI_W25Qxx_Init();
        });
        EXPECT_EQ(read, c.id);
        EXPECT_EQ(rc, c.expected) << std::hex << c.id;
    }
}

TEST_F(Board, WriteBufferSplitsAtPageBoundaries)
{
    struct Case {
        uint32_t addr;
        uint32_t size;
        Split expected;
    };
    const Case cases[] = {
        {0x0F0, 300, {{0x0F0, 16}, {0x100, 256}, {0x200, 28}}},
        {0x000, 824, {{0x000, 256}, {0x100, 256}, {0x200, 256}, {0x300, 56}}},
        {0x2000, 256, {{0x2000, 256}}},
        {0x20FF, 2, {{0x20FF, 1}, {0x2100, 1}}},
        {0x3010, 5, {{0x3010, 5}}},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> data = pattern(c.size, uint8_t(c.addr));
        int8_t rc = 1;
        norflash::use_memory();   // the ranges overlap: each on an erased chip
        norflash::clear_log();
        on_board([&] { rc = OSPI_W25Qxx_WriteBuffer(data.data(), c.addr, c.size); });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(programs(), c.expected) << "at 0x" << std::hex << c.addr;
        EXPECT_EQ(image(c.addr, c.size), data);
        std::vector<uint8_t> back(c.size, 0);
        on_board([&] { rc = OSPI_W25Qxx_ReadBuffer(back.data(), c.addr, c.size); });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(back, data);
        // Nothing around the range was touched.
        if (c.addr > 0) {
            EXPECT_EQ(image(c.addr - 1, 1), std::vector<uint8_t>(1, 0xFF));
        }
        EXPECT_EQ(image(c.addr + c.size, 4), std::vector<uint8_t>(4, 0xFF));
    }
}

TEST_F(Board, ProgrammingOnlyClearsBitsAndEraseRestoresTheSector)
{
    const uint8_t first[2] = {0xF0, 0x3C};
    const uint8_t second[2] = {0x0F, 0xFF};
    int8_t rc[4] = {1, 1, 1, 1};
    on_board([&] {
        rc[0] = OSPI_W25Qxx_WriteBuffer(first, 0x10, 2);
        rc[1] = OSPI_W25Qxx_WriteBuffer(second, 0x10, 2);
        rc[2] = OSPI_W25Qxx_WriteBuffer(first, 0x1000, 2);  // next sector
    });
    EXPECT_EQ(image(0x10, 2), (std::vector<uint8_t>{0x00, 0x3C}));

    hostk::TimeNs t0 = hostk::now();
    on_board([&] { rc[3] = OSPI_W25Qxx_SectorErase(0x0123); });
    // The caller polled through the chip's erase time.
    EXPECT_GE(hostk::now() - t0, norflash::kSectorEraseNs);
    for (int8_t r : rc) EXPECT_EQ(r, 0);
    EXPECT_EQ(image(0, 4096), std::vector<uint8_t>(4096, 0xFF));
    EXPECT_EQ(image(0x1000, 2), (std::vector<uint8_t>{0xF0, 0x3C}));
    EXPECT_EQ(norflash::erase_count(), 1u);
}

// The chip itself keeps a program inside its page: a driver that let one
// cross would see the tail wrap to the page start.
TEST_F(Board, PageProgramCrossingItsPageWrapsOnTheChip)
{
    std::vector<uint8_t> data = pattern(32, 1);
    int8_t rc = 1;
    on_board([&] { rc = OSPI_W25Qxx_WritePage(data.data(), 0x1F0, 32); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(image(0x1F0, 16), std::vector<uint8_t>(data.begin(), data.begin() + 16));
    EXPECT_EQ(image(0x100, 16), std::vector<uint8_t>(data.begin() + 16, data.end()));
    EXPECT_EQ(image(0x200, 16), std::vector<uint8_t>(16, 0xFF));
}

TEST_F(Board, InjectedFailuresReturnTheirCodesAndReachTheErrorHook)
{
    std::vector<uint8_t> data = pattern(300, 9);
    int8_t erase_rc = 0, page_rc = 0, buffer_rc = 0, read_rc = 1;
    std::vector<uint8_t> back(16, 0);

    norflash::set_fail(norflash::Fail::Erase);
    on_board([&] { erase_rc = OSPI_W25Qxx_SectorErase(0); });
    std::string erase_out = take_output();

    norflash::set_fail(norflash::Fail::Program);
    on_board([&] {
        page_rc = OSPI_W25Qxx_WritePage(data.data(), 0, 16);
        buffer_rc = OSPI_W25Qxx_WriteBuffer(data.data(), 0xF0, 300);
        // Reads still work on a chip that refuses to program.
        read_rc = OSPI_W25Qxx_ReadBuffer(back.data(), 0, 16);
    });
    std::string program_out = take_output();

    EXPECT_EQ(erase_rc, -3);
    EXPECT_EQ(page_rc, -5);
    EXPECT_EQ(buffer_rc, -5);
    EXPECT_EQ(read_rc, 0);
    EXPECT_EQ(back, std::vector<uint8_t>(16, 0xFF));
    // WriteBuffer stopped at its first page.
    EXPECT_EQ(norflash::programs().size(), 0u);
    EXPECT_EQ(norflash::erase_count(), 0u);
    // The error interrupt reports state and accumulated error code.
    EXPECT_NE(erase_out.find("E/OSPI"), std::string::npos) << erase_out;
    EXPECT_NE(erase_out.find("status:200, err: 0x2\r\n"), std::string::npos) << erase_out;
    EXPECT_EQ(flashtest::count(program_out, "status:200, err: 0x2\r\n"), 2) << program_out;

    // Failures end with `none`.
    norflash::set_fail(norflash::Fail::None);
    on_board([&] {
        erase_rc = OSPI_W25Qxx_SectorErase(0);
        buffer_rc = OSPI_W25Qxx_WriteBuffer(data.data(), 0xF0, 300);
    });
    EXPECT_EQ(erase_rc, 0);
    EXPECT_EQ(buffer_rc, 0);
    EXPECT_EQ(image(0xF0, 300), data);
}

// A chip that drops its programs silently: the bus shows nothing wrong (no
// error, the usual busy time per page), only reading back does.
TEST_F(Board, SilentlyDroppedProgramsLookDoneOnTheBus)
{
    std::vector<uint8_t> data = pattern(300, 5);
    std::vector<uint8_t> back(300, 0);
    int8_t write_rc = 1, read_rc = 1;
    hostk::TimeNs took = 0;
    norflash::set_fail(norflash::Fail::Silent);
    on_board([&] {
        hostk::TimeNs t0 = hostk::now();
        write_rc = OSPI_W25Qxx_WriteBuffer(data.data(), 0xF0, 300);
        took = hostk::now() - t0;
        read_rc = OSPI_W25Qxx_ReadBuffer(back.data(), 0xF0, 300);
    });
    EXPECT_EQ(write_rc, 0);
    EXPECT_EQ(read_rc, 0);
    EXPECT_EQ(programs(), (Split{{0x0F0, 16}, {0x100, 256}, {0x200, 28}}));
    EXPECT_GE(took, 3 * norflash::kPageProgramNs);
    EXPECT_EQ(back, std::vector<uint8_t>(300, 0xFF));
    EXPECT_EQ(image(0xF0, 300), std::vector<uint8_t>(300, 0xFF));
    EXPECT_EQ(take_output().find("E/OSPI"), std::string::npos);
}

// With the chip out of its socket every line reads high: the identifier is
// 0xFFFFFF (the start-up check fails), reads give erased bytes and the
// status polls run into the library's time-out.
TEST_F(Board, EmptySocketReadsHigh)
{
    norflash::image()[0] = 0x12;  // what the chip holds, not what the bus shows
    norflash::set_fitted(false);
    uint32_t id = 0;
    int8_t init = 1, read_rc = 1, ready = 1;
    std::vector<uint8_t> back(16, 0);
    on_board([&] {
        id = OSPI_W25Qxx_ReadID();
        init = OSPI_W25Qxx_Init();
        read_rc = OSPI_W25Qxx_ReadBuffer(back.data(), 0, 16);
        ready = OSPI_W25Qxx_AutoPollingMemReady();
    });
    EXPECT_EQ(id, 0xFFFFFFu);
    EXPECT_EQ(init, -1);
    EXPECT_EQ(read_rc, -3);
    EXPECT_EQ(back, std::vector<uint8_t>(16, 0xFF));
    EXPECT_EQ(ready, -3);
    EXPECT_NE(hospi1.ErrorCode & HAL_OSPI_ERROR_TIMEOUT, 0u);

    norflash::set_fitted(true);
    on_board([&] { read_rc = OSPI_W25Qxx_ReadBuffer(back.data(), 0, 1); });
    EXPECT_EQ(read_rc, 0);
    EXPECT_EQ(back[0], 0x12);
}

// A controller whose I/O port is not routed to the chip: every status poll
// runs into the library's five-second time-out.
TEST_F(Board, UnroutedPortTimesOutThePolling)
{
    OSPIM_CfgTypeDef port = {};
    port.ClkPort = 2;
    port.NCSPort = 2;
    port.IOLowPort = HAL_OSPIM_IOPORT_2_LOW;
    ASSERT_EQ(HAL_OSPIM_Config(&hospi1, &port, HAL_OSPI_TIMEOUT_DEFAULT_VALUE), HAL_OK);
    int8_t ready = 0, init = 0;
    hostk::TimeNs t0 = hostk::now();
    on_board([&] {
        init = OSPI_W25Qxx_Init();
        ready = OSPI_W25Qxx_AutoPollingMemReady();
    });
    EXPECT_EQ(init, -1);
    EXPECT_EQ(ready, -3);
    EXPECT_GE(hostk::now() - t0, 5000 * hostk::kNsPerMs);
    EXPECT_NE(hospi1.ErrorCode & HAL_OSPI_ERROR_TIMEOUT, 0u);
}
