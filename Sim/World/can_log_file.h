// The --can-log file of a run: every frame on the bus in candump -L form,
// `(SECONDS.MICROS) can0 ID#DATA`, written through the simulator's own
// buffered output (output_file.h: on disk within about 100 ms of wall time,
// before a system reset and at the end).
#pragma once

#include <cstdint>
#include <string>

#include "board_fdcan.h"
#include "number_text.h"
#include "output_file.h"

namespace world {

class CanLogFile {
public:
    // A new run starts the file afresh; a run resumed after a system reset
    // appends to it. False with err set when it cannot be opened.
    bool open(const std::string &path, bool resume, std::string &err);
    // One line for a frame that ended at unix_ns.
    void frame(uint64_t unix_ns, const board_fdcan::Frame &f);
    void flush() { out_.flush(); }

private:
    sim::OutputFile out_;
    sim::text::CachedSeconds seconds_{10};
};

} // namespace world
