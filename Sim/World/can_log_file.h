// The --can-log file of a run: buffered (a write per frame would cost a large
// share of a run's time), and pushed to disk at least every 100 ms of wall
// time, before a system reset and at exit, so a reader sees it nearly live.
#pragma once

#include <cstdio>
#include <string>

namespace world {

// A new run starts the file afresh; a run resumed after a system reset
// appends to it. nullptr with err set when it cannot be opened.
FILE *can_log_open(const std::string &path, bool resume, std::string &err);

} // namespace world
