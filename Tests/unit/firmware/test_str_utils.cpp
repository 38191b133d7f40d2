// Number and text helpers used by the console and the framing: decimal
// conversions with their failure rules, date text, byte order, identifier.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "board_uid.h"
#include "str_utils.h"
#include "time_utils.h"
#include "uuid.h"
#include "version.h"

namespace {

// One row: the text handed in, the return code wanted, and what the output must hold afterwards,
// which is checked on the failing rows too.
struct U64Case {
    const char *text;
    int8_t ret;
    uint64_t value;
};

TEST(StrUtils, Str2Uint64AcceptsWholeDecimalWordsOnly)
{
    const U64Case cases[] = {
        {"0", 0, 0},
        {"1700000000000", 0, 1700000000000ull},
        {"18446744073709551615", 0, UINT64_MAX},     // 2^64 - 1
        {"  42", 0, 42},                             // leading white space
        {"+7", 0, 7},
        {"-1", 0, UINT64_MAX},                       // minus negates modulo 2^64
        {"", -1, 0},                                 // no digit
        {"+", -1, 0},
        {"abc", -1, 0},
        {"12a", -1, 12},                             // digits then a letter; value kept
        {"12 ", -1, 12},
        {"18446744073709551616", -1, UINT64_MAX},    // 2^64
        {"99999999999999999999999", -1, UINT64_MAX},
    };
    for (const auto &c : cases) {
        // No row expects 12345, so a row such as "abc" with value 0 passes only if the output is
        // written on failure as well.
        uint64_t v = 12345;
        EXPECT_EQ(str2uint64(c.text, &v), c.ret) << '"' << c.text << '"';
        EXPECT_EQ(v, c.value) << '"' << c.text << '"';
    }
    uint64_t v = 0;
    EXPECT_EQ(str2uint64(nullptr, &v), -1);
}

TEST(StrUtils, Str2Uint8RefusesWhatDoesNotFitInEightBits)
{
    // On a refusal the output holds the low eight bits of the parsed number: 260 is 256 + 4 and
    // leaves 4, while "-1" leaves 255.
    const struct {
        const char *text;
        int8_t ret;
        uint8_t value;
    } cases[] = {
        {"4", 0, 4}, {"255", 0, 255}, {"256", -1, 0}, {"260", -1, 4}, {"-1", -1, 255}, {"2x", -1, 2}, {"", -1, 0}, {"x", -1, 0},
    };
    for (const auto &c : cases) {
        uint8_t v = 99;
        EXPECT_EQ(str2uint8(c.text, &v), c.ret) << '"' << c.text << '"';
        EXPECT_EQ(v, c.value) << '"' << c.text << '"';
    }
}

TEST(StrUtils, Sec2StrFormatsUtcAndCutsToTheBuffer)
{
    char buf[64];
    sec2str(0, buf, sizeof buf);
    EXPECT_STREQ(buf, "1970-01-01 00:00:00");
    sec2str(1700000000, buf, sizeof buf);
    EXPECT_STREQ(buf, "2023-11-14 22:13:20");
    sec2str(4102444799ull, buf, sizeof buf); // last second of 2099
    EXPECT_STREQ(buf, "2099-12-31 23:59:59");

    std::memset(buf, 'x', sizeof buf);
    // Eleven bytes take the ten characters of the date and the terminator at buf[10]; the 'x' at
    // buf[11] shows that nothing is written past the given size.
    sec2str(0, buf, 11);
    EXPECT_STREQ(buf, "1970-01-01");
    EXPECT_EQ(buf[11], 'x');
}

TEST(StrUtils, ReverseBytes)
{
    EXPECT_EQ(reverse_bytes_uint32(0x12345678u), 0x78563412u);
    EXPECT_EQ(reverse_bytes_uint32(0x000000FFu), 0xFF000000u);
}

TEST(StrUtils, UuidFramesTheIdentifierWordsAndNeedsThirtyThreeBytes)
{
    board_uid_set(0x003A0041u, 0x3133510Bu, 0x38363834u);
    char buf[40];
    std::memset(buf, '#', sizeof buf);
    // The text is 32 characters long, so 32 bytes leave no room for its terminator and the buffer
    // must stay wholly untouched, not get a cut identifier.
    GetUUID(buf, 32);
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '#'));

    GetUUID(buf, 33);
    EXPECT_STREQ(buf, "2510003A00413133510B38363834DAEF");

    // Small words show the padding: 0 becomes 00000000 and 1 becomes 00000001, so the length stays
    // at 32 whatever the identifier.
    board_uid_set(0xFFFFFFFFu, 0, 0x1u);
    GetUUID(buf, sizeof buf);
    EXPECT_STREQ(buf, "2510FFFFFFFF0000000000000001DAEF");
    EXPECT_EQ(buf[33], '#');
}

TEST(Version, RecordIsTheBuildsGitDescription)
{
    const char *v = GetVersionInfo();
    // The length is bounded by the record's size, so a record that fills it without a terminator
    // is not read past its end.
    std::string text(v, strnlen(v, VERSION_INFO_SIZE));
    // A cut record may end anywhere inside the build type.
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(quorbilant_\d+\.\d+\.\d+-\d+-g[0-9a-z]+\.[^.]+(\.[^.]*)*\.\d{8}\.\d{6}\.\w*)")))
        << text;
    for (size_t i = text.size(); i < VERSION_INFO_SIZE; i++)
        EXPECT_EQ(v[i], '\0');
}

} // namespace
