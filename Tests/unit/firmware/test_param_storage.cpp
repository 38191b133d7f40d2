// The parameter record in flash: its exact layout at address 0, the backup
// copy in the next sector, every way a stored record can be unusable, save
// failures and a power cut in the middle of a save.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "crc16_modbus.h"
#include "flash_test_support.h"
#include "param_storage.h"

using flashtest::Board;
using flashtest::kDefaultText;

namespace {

// The record as a reader written from the layout builds it.
std::vector<uint8_t> record_of(const std::string &text)
{
    uint16_t n = uint16_t(text.size());
    uint16_t crc = Crc16Modbus(reinterpret_cast<const uint8_t *>(text.data()), n);
    // Sized once and filled in place (growing a six-byte vector by the text
    // draws a false bounds warning from GCC 12 in optimised builds).
    std::vector<uint8_t> r(6 + text.size() + 2);
    const uint8_t head[6] = {0xA5, 0x5A, uint8_t(n & 0xFF), uint8_t(n >> 8), uint8_t(crc & 0xFF), uint8_t(crc >> 8)};
    std::copy(head, head + 6, r.begin());
    std::copy(text.begin(), text.end(), r.begin() + 6);
    r[6 + text.size()] = 0x5A;
    r[7 + text.size()] = 0xA5;
    return r;
}

void put(uint32_t addr, const std::vector<uint8_t> &bytes)
{
    std::memcpy(norflash::image() + addr, bytes.data(), bytes.size());
}

class Storage : public Board {
protected:
    bool save(const std::string &text)
    {
        bool ok = false;
        on_board([&] { ok = StorageParamSave(text.data(), uint16_t(text.size())); });
        return ok;
    }
    // The stored text, or "<none>".
    std::string get(uint16_t buf_size = 1024)
    {
        std::vector<char> buf(buf_size + 1, '#');
        int n = 0;
        on_board([&] { n = StorageParamGet(buf.data(), buf_size); });
        if (n < 0) return "<none>";
        EXPECT_EQ(buf[size_t(n)], '#') << "copied beyond the text";
        return std::string(buf.data(), size_t(n));
    }
};

const char kWarn[] = "W/Storage         ";

} // namespace

TEST_F(Storage, DefaultTextIsStoredInTheDocumentedLayoutWithACopy)
{
    ASSERT_EQ(kDefaultText.size(), 816u);
    ASSERT_TRUE(save(kDefaultText));
    std::vector<uint8_t> rec = record_of(kDefaultText);
    ASSERT_EQ(rec.size(), 824u);
    std::vector<uint8_t> head = image(0, 4);
    EXPECT_EQ(head, (std::vector<uint8_t>{0xA5, 0x5A, 0x30, 0x03}));
    EXPECT_EQ(image(0, 824), rec);
    EXPECT_EQ(image(824, 4096 - 824), std::vector<uint8_t>(4096 - 824, 0xFF));
    EXPECT_EQ(image(0x1000, 824), rec);
    EXPECT_EQ(image(0x1000 + 824, 4096 - 824), std::vector<uint8_t>(4096 - 824, 0xFF));
    // Two sectors erased, each record in pages of 256, 256, 256 and 56.
    EXPECT_EQ(norflash::erase_count(), 2u);
    ASSERT_EQ(norflash::programs().size(), 8u);
    EXPECT_EQ(norflash::programs()[3].length, 56u);
    EXPECT_EQ(norflash::programs()[0].address, 0x1000u) << "no valid copy yet: the copy goes first";
    // Once the copy is valid, address 0 goes first while the copy holds on.
    norflash::clear_log();
    ASSERT_TRUE(save(kDefaultText));
    ASSERT_EQ(norflash::programs().size(), 8u);
    EXPECT_EQ(norflash::programs()[0].address, 0u);
    EXPECT_EQ(norflash::programs()[4].address, 0x1000u);
    EXPECT_EQ(image(0x1000, 824), rec);

    EXPECT_EQ(get(), kDefaultText);
    EXPECT_EQ(take_output().find("E/"), std::string::npos);
    // Exactly as long as the text fits; one byte short refuses silently.
    EXPECT_EQ(get(816), kDefaultText);
    take_output();
    EXPECT_EQ(get(815), "<none>");
    EXPECT_EQ(take_output(), "");
}

TEST_F(Storage, LengthLimitIs1016AndALongerTextLeavesTheFlashUntouched)
{
    std::string longest(1016, 'x'), too_long(1017, 'y');
    EXPECT_TRUE(save(longest));
    EXPECT_EQ(get(), longest);
    norflash::clear_log();
    std::vector<uint8_t> before = image(0, 8192);
    take_output();
    EXPECT_FALSE(save(too_long));
    EXPECT_EQ(norflash::erase_count(), 0u);
    EXPECT_TRUE(norflash::programs().empty());
    EXPECT_EQ(image(0, 8192), before);
    EXPECT_EQ(take_output(), "");
    EXPECT_TRUE(save(""));   // an empty text is a valid 8-byte record
    EXPECT_EQ(get(), "");
}

// Records that are not usable, at address 0 alone (as a firmware without the
// copy leaves the flash) and with a good copy behind them.
TEST_F(Storage, DamagedRecordsAreRefusedAndTheCopyStandsIn)
{
    const std::string text = "{\"scale\":0.5}";
    const std::vector<uint8_t> good = record_of(text);
    struct Case {
        const char *name;
        std::function<void(std::vector<uint8_t> &)> damage;
        const char *line;   // the reason logged for address 0, or "" for none
    };
    const Case cases[] = {
        {"intact", [](std::vector<uint8_t> &) {}, nullptr},
        {"erased", [](std::vector<uint8_t> &r) { r.assign(r.size(), 0xFF); }, "E/Storage         "},
        {"one text byte", [](std::vector<uint8_t> &r) { r[8] ^= 0x01; }, "crc not match!"},
        {"crc", [](std::vector<uint8_t> &r) { r[5] ^= 0x80; }, "crc not match!"},
        {"end mark", [](std::vector<uint8_t> &r) { r[r.size() - 1] = 0xA4; }, ""},
        {"head", [](std::vector<uint8_t> &r) { r[0] = 0xA4; }, "HEAD_SIGN not match!"},
        {"size 1017", [](std::vector<uint8_t> &r) { r[2] = 0xF9; r[3] = 0x03; }, "size err!"},
        {"size beyond the text", [](std::vector<uint8_t> &r) { r[2] = uint8_t(r[2] + 4); }, ""},
    };
    for (bool with_copy : {false, true}) {
        for (const Case &c : cases) {
            norflash::use_memory();
            std::vector<uint8_t> rec = good;
            c.damage(rec);
            put(0, rec);
            if (with_copy) put(0x1000, good);
            take_output();
            std::string got = get();
            std::string out = take_output();
            SCOPED_TRACE(std::string(c.name) + (with_copy ? " with copy" : " alone"));
            if (c.line == nullptr) {
                EXPECT_EQ(got, text);
                EXPECT_EQ(out, "");
                continue;
            }
            if (std::string(c.line) == "E/Storage         ")
                EXPECT_NE(out.find("HEAD_SIGN not match!"), std::string::npos) << out;
            else if (*c.line)
                EXPECT_NE(out.find(c.line), std::string::npos) << out;
            else
                EXPECT_EQ(flashtest::count(out, "E/"), 0) << out;
            if (with_copy) {
                EXPECT_EQ(got, text);
                EXPECT_EQ(flashtest::count(out, kWarn), 1) << out;
                EXPECT_EQ(out.find("find not param"), std::string::npos) << out;
            } else {
                EXPECT_EQ(got, "<none>");
                EXPECT_NE(out.find("D/Storage         "), std::string::npos) << out;
                EXPECT_NE(out.find("] find not param\r\n"), std::string::npos) << out;
                EXPECT_EQ(out.find(kWarn), std::string::npos) << out;
            }
        }
    }
}

TEST_F(Storage, ErasedFlashReportsHeadThenNoParam)
{
    EXPECT_EQ(get(), "<none>");
    std::string out = take_output();
    size_t head = out.find("] HEAD_SIGN not match!\r\n");
    size_t none = out.find("] find not param\r\n");
    ASSERT_NE(head, std::string::npos) << out;
    ASSERT_NE(none, std::string::npos) << out;
    EXPECT_LT(head, none);
    // Only the record at address 0 explains itself.
    EXPECT_EQ(flashtest::count(out, "E/"), 1) << out;
}

// A save that fails keeps what was saved before: address 0 goes first, so
// a program that fails there leaves the copy to stand in. A program the chip
// drops without a word is caught by the save's read-back.
TEST_F(Storage, FailedSaveKeepsThePreviousParameters)
{
    const std::string old_text = "{\"scale\":0.25}";
    const std::string new_text = "{\"scale\":0.75}";
    struct Case {
        norflash::Fail fail;
        const char *line;
        bool from_copy;
    };
    const Case cases[] = {{norflash::Fail::Erase, "] SectorErase failed!\r\n", false},
                          {norflash::Fail::Program, "] WriteBuffer failed!\r\n", true},
                          {norflash::Fail::Silent, "] verify failed at 0x000000!\r\n", true}};
    for (const Case &c : cases) {
        norflash::use_memory();
        norflash::set_fail(norflash::Fail::None);
        ASSERT_TRUE(save(old_text));
        norflash::set_fail(c.fail);
        take_output();
        EXPECT_FALSE(save(new_text));
        EXPECT_NE(take_output().find(c.line), std::string::npos);
        norflash::set_fail(norflash::Fail::None);
        EXPECT_EQ(get(), old_text);
        EXPECT_EQ(take_output().find(kWarn) != std::string::npos, c.from_copy);
    }
}

// The board loses power part-way through a save (the simulator then resets
// it); the next start loads the parameters from before the save, or the new
// ones once their first record was complete. (Cuts at every position of two
// saves in a row: test_param_powercut.) The cut runs in a child process, which
// ends with the reset; the image file carries the flash over.
struct PowerCut {
    int64_t cut;          // data bytes of the save that reach the chip
    bool expect_new;
    bool expect_warning;
};

class StoragePowerCut : public Storage, public ::testing::WithParamInterface<PowerCut> {};

TEST_P(StoragePowerCut, NeverLosesTheParameters)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const PowerCut c = GetParam();
    const std::string old_text = kDefaultText;
    std::string new_text = kDefaultText;
    new_text.replace(new_text.find("\"scale\":0.2"), 11, "\"scale\":0.5");
    // The child process re-runs this body: it must find the parent's image.
    const char *inherited = std::getenv("QSIM_CUT_IMAGE");
    const std::string path = inherited ? inherited : "/tmp/qsim-flash-cut-" + std::to_string(getpid()) + ".img";
    if (!inherited) {
        ::unlink(path.c_str());
        ::setenv("QSIM_CUT_IMAGE", path.c_str(), 1);
    }
    std::string err;
    ASSERT_TRUE(norflash::use_file(path, err)) << err;
    ASSERT_TRUE(save(old_text));
    EXPECT_EXIT(
        {
            norflash::set_powercut(c.cut);
            save(new_text);
            std::fprintf(stderr, "save returned\n");
            std::_Exit(7);
        },
        ::testing::ExitedWithCode(0), "flash power cut after");
    // Next start: the same chip image.
    ASSERT_TRUE(norflash::use_file(path, err)) << err;
    take_output();
    EXPECT_EQ(get(), c.expect_new ? new_text : old_text);
    EXPECT_EQ(take_output().find(kWarn) != std::string::npos, c.expect_warning);
    ::unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cuts, StoragePowerCut,
                         ::testing::Values(PowerCut{0, false, true},            // address 0 erased, nothing written
                                           PowerCut{300, false, true},          // inside the record at address 0
                                           PowerCut{824, true, false},          // address 0 done, copy untouched
                                           PowerCut{824 + 100, true, false},    // inside the copy
                                           PowerCut{2 * 824, true, false}));    // everything written
