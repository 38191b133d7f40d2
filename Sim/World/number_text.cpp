#include "number_text.h"

#include <charconv>
#include <cmath>

namespace sim::text {
namespace {

// Integers below this print as they are under %.9g (nine digits at most).
constexpr double kG9IntLimit = 1e9;

// v in base Base (10 or 16, uppercase), zero-padded to width.
template <unsigned Base> char *digits_of(char *p, uint64_t v, int width)
{
    static const char digits[] = "0123456789ABCDEF";
    char tmp[20];
    int n = 0;
    do {
        tmp[n++] = digits[v % Base];
        v /= Base;
    } while (v);
    while (width > n) {
        *p++ = '0';
        --width;
    }
    while (n) *p++ = tmp[--n];
    return p;
}

// %.9g as the C standard defines it: the digits of %.8e and its exponent X;
// with -4 <= X < 9 the digits in fixed notation, else in scientific, and
// trailing zeros dropped either way.
char *g9_from_scientific(char *p, double v)
{
    char e[32];
    char *end = std::to_chars(e, e + sizeof e, v, std::chars_format::scientific, 8).ptr;
    const char *q = e;
    if (*q == '-') *p++ = *q++;
    if (*q < '0' || *q > '9') { // inf, nan
        const size_t n = size_t(end - q);
        std::memcpy(p, q, n);
        return p + n;
    }
    char digits[9];
    digits[0] = q[0];
    std::memcpy(digits + 1, q + 2, 8); // "d.dddddddde+XX"
    const char *x = q + 11;
    const bool negative_x = *x == '-';
    int exp = 0;
    for (const char *c = x + 1; c < end; ++c) exp = exp * 10 + (*c - '0');
    if (negative_x) exp = -exp;
    int n = 9;
    while (n > 1 && digits[n - 1] == '0') --n;
    if (exp >= -4 && exp < 9) {
        if (exp < 0) {
            *p++ = '0';
            *p++ = '.';
            for (int i = -1; i > exp; --i) *p++ = '0';
            std::memcpy(p, digits, size_t(n));
            return p + n;
        }
        const int whole = exp + 1;
        std::memcpy(p, digits, size_t(whole < n ? whole : n));
        if (n <= whole) {
            p += n;
            for (int i = n; i < whole; ++i) *p++ = '0';
            return p;
        }
        p += whole;
        *p++ = '.';
        std::memcpy(p, digits + whole, size_t(n - whole));
        return p + (n - whole);
    }
    *p++ = digits[0];
    if (n > 1) {
        *p++ = '.';
        std::memcpy(p, digits + 1, size_t(n - 1));
        p += n - 1;
    }
    *p++ = 'e';
    *p++ = negative_x ? '-' : '+';
    const int ax = negative_x ? -exp : exp;
    if (ax >= 100) *p++ = char('0' + ax / 100);
    *p++ = char('0' + ax / 10 % 10);
    *p++ = char('0' + ax % 10);
    return p;
}

} // namespace

char *decimal(char *p, uint64_t v, int width) { return digits_of<10>(p, v, width); }

char *signed_decimal(char *p, int64_t v, int width)
{
    if (v >= 0) return digits_of<10>(p, uint64_t(v), width);
    *p++ = '-';
    return digits_of<10>(p, 0 - uint64_t(v), width - 1);
}

char *hex_upper(char *p, uint64_t v, int width) { return digits_of<16>(p, v, width); }

char *g9(char *p, double v)
{
    // Whole numbers (modes, flags, a joint at rest at 0) are most of a trace.
    if (v > -kG9IntLimit && v < kG9IntLimit && v == double(int64_t(v)) && !(v == 0 && std::signbit(v)))
        return signed_decimal(p, int64_t(v));
    return g9_from_scientific(p, v);
}

void warm_up()
{
    char buf[64];
    g9(buf, 0.5);
    std::to_chars(buf, buf + sizeof buf, 0.5, std::chars_format::fixed, 6);
}

char *seconds6(char *p, int64_t ns)
{
    if (seconds6_is_exact_micros(ns)) {
        p = digits_of<10>(p, uint64_t(ns) / 1000000000u, 1);
        *p++ = '.';
        return six_digits(p, uint32_t(uint64_t(ns) % 1000000000u / 1000u));
    }
    return std::to_chars(p, p + 64, double(ns) / 1e9, std::chars_format::fixed, 6).ptr;
}

} // namespace sim::text
