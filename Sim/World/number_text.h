// Numbers as text for the simulator's outputs, without the printf family
// (several times faster) but with the same bytes as the printf conversion
// each function names.
#pragma once

#include <cstdint>
#include <cstring>

namespace sim::text {

// Bytes g9() may write at most ("-2.22507386e-308" and the like).
constexpr int kG9Max = 24;

// "%.9g".
char *g9(char *p, double v);
// "%.6f" of ns / 1e9 (a time in nanoseconds as seconds).
char *seconds6(char *p, int64_t ns);
// Calls the library's conversions once. The first call of a shared
// library's function binds it, on the stack of whatever runs then; from a
// world event that is a board thread's stack, and the deeper high-water mark
// would show in the board's task list. Called before the board starts.
void warm_up();

// "%0*llu" of v with the given width (at most 20).
char *decimal(char *p, uint64_t v, int width = 1);
// "%0*lld".
char *signed_decimal(char *p, int64_t v, int width = 1);
// "%0*X" of v with the given width.
char *hex_upper(char *p, uint64_t v, int width = 1);

// "%06u" of v < 1000000 (the microseconds of a stamp), two digits at a time.
inline char *six_digits(char *p, uint32_t v)
{
    static constexpr char kPairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                                     "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                                     "8081828384858687888990919293949596979899";
    std::memcpy(p, kPairs + 2 * (v / 10000), 2);
    std::memcpy(p + 2, kPairs + 2 * (v / 100 % 100), 2);
    std::memcpy(p + 4, kPairs + 2 * (v % 100), 2);
    return p + 6;
}

// "%03X" of an 11-bit identifier (more digits for a larger value).
inline char *hex3(char *p, uint32_t v)
{
    static const char digits[] = "0123456789ABCDEF";
    if (v >= 0x1000) return hex_upper(p, v, 3);
    p[0] = digits[v >> 8];
    p[1] = digits[(v >> 4) & 15];
    p[2] = digits[v & 15];
    return p + 3;
}

// The two uppercase hex digits of every byte value, as "%02X".
struct HexPairs {
    char pair[256][2];
    constexpr HexPairs() : pair()
    {
        const char digits[] = "0123456789ABCDEF";
        for (int i = 0; i < 256; ++i) {
            pair[i][0] = digits[i >> 4];
            pair[i][1] = digits[i & 15];
        }
    }
};
inline constexpr HexPairs kHexPairs{};

// "%02X" of each of the first n (<= 8) of eight bytes. Writes all sixteen
// digits (the room must be there) and returns the end of the first 2n.
inline char *hex_bytes8(char *p, const uint8_t (&bytes)[8], int n)
{
    uint8_t b[8]; // a copy: stores into p cannot alias it
    std::memcpy(b, bytes, 8);
    for (int i = 0; i < 8; ++i) std::memcpy(p + 2 * i, kHexPairs.pair[b[i]], 2);
    return p + 2 * n;
}

// "%0*lld." of whole seconds, remembered: a stamp's seconds change once a
// second.
class CachedSeconds {
public:
    explicit CachedSeconds(int width = 1) : width_(width) {}
    char *put(char *p, int64_t s)
    {
        if (!known_ || s != seconds_) {
            known_ = true;
            seconds_ = s;
            char *e = signed_decimal(text_, s, width_);
            *e++ = '.';
            len_ = int(e - text_);
        }
        std::memcpy(p, text_, sizeof text_);
        return p + len_;
    }

private:
    int width_;
    bool known_ = false;
    int64_t seconds_ = 0;
    int len_ = 0;
    char text_[24];
};

// Whether seconds6(ns) is the whole seconds, '.', and six_digits() of the
// microseconds: a whole number of microseconds, and below 2^32 s, where a
// double's ulp is under 1 us, so ns / 1e9 rounds back to it under %.6f.
inline bool seconds6_is_exact_micros(int64_t ns)
{
    return ns >= 0 && ns < 4000000000LL * 1000000000LL && ns % 1000 == 0;
}

// A number whose text is remembered: the same value (to the bit) again
// copies the text instead of converting anew (most columns of a row repeat
// the row before).
class CachedG9 {
public:
    char *put(char *p, double v)
    {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        if (bits != bits_ || len_ == 0) {
            bits_ = bits;
            len_ = uint8_t(g9(text_, v) - text_);
        }
        std::memcpy(p, text_, kG9Max);
        return p + len_;
    }

private:
    uint64_t bits_ = 0;
    uint8_t len_ = 0;
    char text_[kG9Max];
};

} // namespace sim::text
