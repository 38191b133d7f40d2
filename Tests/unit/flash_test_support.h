// Shared fixture of the flash and parameter tests: a fresh board with the
// logger on the serial port (recorded, every level shown), the OSPI
// controller set up as at boot, and the flash chip on an erased image in
// memory (or a file, for tests that cross a power cut). Test bodies run in a
// kernel thread, so busy polling, logging and the error interrupt behave as
// on the board.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "cmsis_os2.h"
#include "elog.h"
#include "freertos_init.h"
#include "host_kernel.h"
#include "nor_flash_chip.h"
#include "octospi.h"
#include "serial_capture.h"
#include "usart.h"

namespace flashtest {

// The text of the default parameters, as the console shows it.
inline const std::string kDefaultText =
    "{\"joints\":[{\"axis\":0,\"max\":-6.28,\"min\":6.28},{\"axis\":1,\"max\":-6.28,\"min\":6.28},{\"axis\":2,"
    "\"max\":-6.28,\"min\":6.28},{\"axis\":3,\"max\":-6.28,\"min\":6.28},{\"axis\":4,\"max\":-6.28,\"min\":6.28},"
    "{\"axis\":5,\"max\":-6.28,\"min\":6.28}],\"motors\":[{\"axis\":0,\"model\":4340,\"id\":1,\"mode\":256,"
    "\"master_id\":113,\"inverse\":1,\"kp\":500,\"kd\":3},{\"axis\":1,\"model\":4340,\"id\":2,\"mode\":256,"
    "\"master_id\":114,\"inverse\":1,\"kp\":500,\"kd\":3},{\"axis\":2,\"model\":4340,\"id\":3,\"mode\":256,"
    "\"master_id\":115,\"inverse\":1,\"kp\":500,\"kd\":3},{\"axis\":3,\"model\":4310,\"id\":4,\"mode\":256,"
    "\"master_id\":116,\"inverse\":1,\"kp\":500,\"kd\":3},{\"axis\":4,\"model\":4310,\"id\":5,\"mode\":256,"
    "\"master_id\":117,\"inverse\":1,\"kp\":500,\"kd\":3},{\"axis\":5,\"model\":4310,\"id\":6,\"mode\":256,"
    "\"master_id\":118,\"inverse\":1,\"kp\":500,\"kd\":3}],\"scale\":0.2,\"friction1\":0.2,\"friction2\":-2,"
    "\"force_type\":1,\"force_flag\":0}";

class Board : public ::testing::Test {
protected:
    // image_file empty: an erased memory image.
    void boot(const std::string &image_file = "")
    {
        norflash::set_fail(norflash::Fail::None);
        norflash::set_powercut(-1);
        norflash::set_jedec_id(norflash::kJedecId);
        norflash::set_fitted(true);
        if (image_file.empty()) {
            norflash::use_memory();
        } else {
            std::string err;
            ASSERT_TRUE(norflash::use_file(image_file, err)) << err;
        }
        ASSERT_EQ(osKernelInitialize(), osOK);
        MX_USART1_UART_Init();
        MX_OCTOSPI1_Init();
        elog_lockHandle = osSemaphoreNew(1, 1, nullptr);
        ASSERT_NE(elog_lockHandle, nullptr);
        ASSERT_EQ(elog_init(), ELOG_NO_ERR);
        elog_set_filter_lvl(ELOG_LVL_VERBOSE);
        serial_capture_start();
        norflash::clear_log();
    }

    void SetUp() override { boot(); }

    // Runs fn in a kernel thread (logger on) until it ends; fails the test
    // if it has not ended within the given virtual time.
    void on_board(std::function<void()> fn, uint64_t ms = 60000)
    {
        bodies_.push_back(Body{std::move(fn), false});
        osThreadAttr_t attr = {};
        attr.name = "test";
        attr.stack_size = 8192;
        attr.priority = osPriorityLow;
        ASSERT_NE(osThreadNew(entry, &bodies_.back(), &attr), nullptr);
        hostk::run_for(ms * hostk::kNsPerMs);
        ASSERT_TRUE(bodies_.back().done) << "test thread did not finish";
    }

    // What the serial port printed since the last call.
    std::string take_output()
    {
        std::string s = serial_capture_text();
        serial_capture_clear();
        return s;
    }

    std::vector<uint8_t> image(uint32_t addr, uint32_t n) const
    {
        const uint8_t *p = norflash::image() + addr;
        return std::vector<uint8_t>(p, p + n);
    }

private:
    struct Body {
        std::function<void()> fn;
        bool done;
    };
    static void entry(void *arg)
    {
        Body *b = static_cast<Body *>(arg);
        elog_start();
        serial_capture_clear();
        b->fn();
        b->done = true;
        osThreadExit();  // hands its stack back to the kernel heap
    }
    std::list<Body> bodies_;
};

// Count of non-overlapping occurrences of what in text.
inline int count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        n++;
    return n;
}

} // namespace flashtest
