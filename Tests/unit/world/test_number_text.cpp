// The outputs' number texts against the printf conversions they stand in
// for: the same bytes for edge values (zeros, denormals, the ends of the
// range, infinities, NaNs, the switch between fixed and scientific notation,
// halfway cases) and for many random ones.
#include <gtest/gtest.h>

#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "number_text.h"

namespace {

using namespace sim::text;

// The reference side of the comparisons. snprintf cuts anything longer than 63 characters, which
// is ample for %.9g and %a, and for %.6f of nanoseconds divided by 1e9, but %.6f of DBL_MAX would
// not fit.
std::string printf_of(const char *fmt, double v)
{
    char b[64];
    std::snprintf(b, sizeof b, fmt, v);
    return b;
}

// What g9 returns marks where the text ends, so the string takes just the bytes written and needs
// no terminating zero.
std::string g9_of(double v)
{
    char b[kG9Max + 8];
    return std::string(b, g9(b, v));
}

// Copying the bytes keeps the exact pattern, including a NaN's sign and payload, which a numeric
// conversion from the integer would not.
double from_bits(uint64_t bits)
{
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

std::vector<double> edge_values()
{
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> v = {0.0,
                             -0.0,
                             std::numeric_limits<double>::denorm_min(),
                             -std::numeric_limits<double>::denorm_min(),
                             from_bits(0x000FFFFFFFFFFFFFull), // the largest denormal
                             1e-320,
                             DBL_MIN,
                             DBL_MAX,
                             -DBL_MAX,
                             inf,
                             -inf,
                             std::nan(""),
                             -std::nan(""),
                             1e-5,
                             1e-4,
                             9.99999999e-5,
                             9.999999995e-5, // rounds up to the fixed notation's 0.0001
                             0.0001,
                             1e16,
                             1e9,
                             999999999.0,
                             -999999999.0,
                             999999999.4,
                             999999999.5, // rounds to 1e+09
                             123456789.0,
                             1234567890.0,
                             100000000.0,
                             0.5,
                             1.5,
                             2.5,
                             1.0000000005, // a halfway case in decimal, not in binary
                             1.00000000050000001,
                             0.1,
                             -0.00683760684,
                             0.000190737774,
                             9007199254740993.0,
                             3.0e-308,
                             1.7976931348623157e308};
    // Each decade gets three values, and the range spans both switches of notation, at 1e-4 and at
    // 1e9. The factor 9.9999999949 rounds down to 9.99999999, just short of a carry. The neighbour
    // below a power of ten rounds up to that power, so the exponent has to be settled after
    // rounding: just under 1e9 prints as 1e+09.
    for (int e = -30; e <= 30; ++e) {
        v.push_back(std::pow(10.0, e));
        v.push_back(-std::pow(10.0, e) * 9.9999999949);
        v.push_back(std::nextafter(std::pow(10.0, e), 0.0));
    }
    return v;
}

// Texts are compared, not numbers, because 0 equals -0 and a NaN equals nothing, while their
// printed bytes still have to match.
TEST(NumberText, G9GivesPrintfsBytesForEdgeAndRandomValues)
{
    for (double v : edge_values()) EXPECT_EQ(g9_of(v), printf_of("%.9g", v)) << printf_of("%a", v);

    // The fixed seed lets a failure come back on the next run.
    std::mt19937_64 rnd(7);
    std::uniform_real_distribution<double> joint(-12.5, 12.5);
    std::uniform_int_distribution<int> digits(0, 999999999);
    int mismatches = 0;
    // The limit is checked once per round of four samples, so a run that enters a round with nine
    // mismatches can report up to 13.
    for (int i = 0; i < 300000 && mismatches < 10; ++i) {
        // Any bit pattern (every exponent, NaNs included), trace-like values,
        // and ten-digit decimals ending in 5 (ties at the ninth digit).
        const double samples[] = {from_bits(rnd()), joint(rnd), joint(rnd) * 1e-6,
                                  (digits(rnd) * 10.0 + 5) * std::pow(10.0, int(rnd() % 40) - 20)};
        for (double v : samples) {
            const std::string want = printf_of("%.9g", v);
            if (g9_of(v) != want) {
                ADD_FAILURE() << printf_of("%a", v) << ": " << g9_of(v) << " != " << want;
                ++mismatches;
            }
        }
    }
}

// One cache serves the whole sequence, but the buffer is new in each pass, so put has to deliver
// the full text even when the value repeats. A cache comparing by value would keep "0" for -0.
TEST(NumberText, CachedTextFollowsEveryChangeOfTheValue)
{
    CachedG9 c;
    // -0 after 0 and a NaN after a NaN of the other sign differ in their bits.
    for (double v : {0.0, 0.0, -0.0, 1.25, 1.25, std::nan(""), -std::nan(""), 3.0, 1.25}) {
        char b[kG9Max + 8];
        EXPECT_EQ(std::string(b, c.put(b, v)), printf_of("%.9g", v));
    }
}

TEST(NumberText, SecondsAndIntegersGivePrintfsBytes)
{
    std::vector<int64_t> ns = {0,
                               1,
                               499,
                               500,
                               999,
                               1000,
                               1500,
                               999999999,
                               1000000000,
                               123456789000,
                               4000000000LL * 1000000000LL - 1000, // the last one of the exact path
                               4000000000LL * 1000000000LL,
                               INT64_MAX,
                               -1000,
                               -1};
    std::mt19937_64 rnd(3);
    for (int i = 0; i < 100000; ++i) {
        const int64_t t = int64_t(rnd() % 4000000000000000ull);
        ns.push_back(t);
        // Cutting to whole microseconds, as 1234567 to 1234000, feeds the branch below, which few
        // of the raw random values would reach.
        ns.push_back(t / 1000 * 1000);
    }
    for (int64_t t : ns) {
        char b[64];
        ASSERT_EQ(std::string(b, seconds6(b, t)), printf_of("%.6f", double(t) / 1e9)) << t;
        // Here the text can be joined from two integers: 123456789000 ns gives 123 and 456789,
        // hence "123.456789". put writes the seconds with their point and returns the place where
        // six_digits goes on.
        if (seconds6_is_exact_micros(t)) {
            CachedSeconds whole;
            char *e = six_digits(whole.put(b, t / 1000000000), uint32_t(t % 1000000000 / 1000));
            ASSERT_EQ(std::string(b, e), printf_of("%.6f", double(t) / 1e9)) << t;
        }
    }

    // Values on both sides of the field widths: a width is a minimum, so UINT64_MAX keeps its 20
    // digits in a field of 10.
    const uint64_t values[] = {0, 1, 9, 10, 0xABC, 0x7FF, 0x1000, 999999, 1000000, 4294967295u, UINT64_MAX};
    for (uint64_t v : values) {
        char b[64], want[64];
        std::snprintf(want, sizeof want, "%010" PRIu64, v);
        EXPECT_EQ(std::string(b, decimal(b, v, 10)), want);
        std::snprintf(want, sizeof want, "%03" PRIX64, v);
        EXPECT_EQ(std::string(b, hex_upper(b, v, 3)), want);
        if (v <= UINT32_MAX) {
            // Still compares with the %03X text from above, so this has to stay ahead of the next
            // snprintf into want.
            EXPECT_EQ(std::string(b, hex3(b, uint32_t(v))), want);
        }
        // From 1000000 on, a seventh digit would be needed.
        if (v < 1000000) {
            std::snprintf(want, sizeof want, "%06" PRIu64, v);
            EXPECT_EQ(std::string(b, six_digits(b, uint32_t(v))), want);
        }
        // UINT64_MAX becomes -1 in the first form. The mask in the second keeps the negation
        // within range. The sign counts towards the width, so -1 in a field of 6 is "-00001".
        for (int64_t s : {int64_t(v), -int64_t(v & 0xFFFFFFFF)}) {
            std::snprintf(want, sizeof want, "%06" PRId64, s);
            EXPECT_EQ(std::string(b, signed_decimal(b, s, 6)), want);
            CachedSeconds ten(10);
            std::snprintf(want, sizeof want, "%010" PRId64 ".", s);
            EXPECT_EQ(std::string(b, ten.put(b, s)), want);
        }
    }

    const uint8_t bytes[8] = {0x00, 0x0F, 0xA5, 0xFF, 0x10, 0x7E, 0x80, 0x01};
    // Starts at no bytes, which must give an empty text; two bytes give "000F", leading zeros
    // kept.
    for (int n = 0; n <= 8; ++n) {
        char b[32];
        std::string want;
        for (int i = 0; i < n; ++i) {
            char two[3];
            std::snprintf(two, sizeof two, "%02X", bytes[i]);
            want += two;
        }
        EXPECT_EQ(std::string(b, hex_bytes8(b, bytes, n)), want) << n;
    }
}

} // namespace
