// Host model of the board's real-time clock and its backup battery: a
// calendar that advances with virtual time and is kept in a small state file,
// so it survives a restart of the simulator as the battery keeps the chip
// running. Used by the simulator's options and by tests.
#pragma once

#include <cstdint>
#include <string>

namespace hostrtc {

// Keeps the calendar in this file from now on. An existing file is read
// (in realtime pacing the calendar also advances by the wall-clock time the
// simulator was off, as the battery kept it counting); a missing or unreadable
// one starts at the host's current UTC time and is written at once.
void use_file(const std::string &path);
const std::string &file();

// Saves the calendar to the file (when one is in use).
void save();

// Calendar state across a system reset, as one line: calendar and virtual
// time of the saving moment, so the re-executed process carries on exactly.
std::string save_line();
void restore_line(const std::string &line);

// Tests and tools: the calendar in seconds since 1970-01-01 UTC; setting it
// starts a new second now.
int64_t calendar_seconds();
void set_calendar_seconds(int64_t epoch_s);

// Fault injection: while on, HAL_RTC_SetTime and HAL_RTC_SetDate fail with
// HAL_ERROR and leave the calendar unchanged.
void fail_writes(bool on);

} // namespace hostrtc
