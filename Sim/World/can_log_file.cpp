/*
 * Builds each line in place in the output buffer, from left to right, with the pointer p marking
 * how far it has got.
 */
#include "can_log_file.h"

#include <cstring>

#include "number_text.h"

namespace world {

bool CanLogFile::open(const std::string &path, bool resume, std::string &err)
{
    if (out_.open(path, resume, err)) return true;
    err = "cannot open the CAN log " + path + ": " + err;
    return false;
}

void CanLogFile::frame(uint64_t unix_ns, const board_fdcan::Frame &f)
{
    using namespace sim::text;
    // As "(%010llu.%06llu) can0 %03X#%s\n" with two hex digits a byte.
    char *p = out_.begin_line(80);
    *p++ = '(';
    // Microseconds are cut, not rounded: 5123456789 ns is written as 5 s and 123456.
    p = six_digits(seconds_.put(p, int64_t(unix_ns / 1000000000u)), uint32_t(unix_ns % 1000000000u / 1000u));
    std::memcpy(p, ") can0 ", 7);
    p = hex3(p + 7, f.id);
    *p++ = '#';
    // Clamping the length bounds the line, which must fit the 80 bytes begun.
    p = hex_bytes8(p, f.data, f.len > 8 ? 8 : f.len);
    *p++ = '\n';
    out_.end_line(p);
}

} // namespace world
