// The board's RTC backup battery: it keeps the RTC's calendar counter
// (Port/Host/rtc_model.h) running while the board is off. In the simulator
// the calendar lives in a small file of the state folder, so it survives a
// restart of the simulator as the battery keeps the chip counting; a system
// reset carries it on exactly through the saved world.
#pragma once

#include <string>

namespace rtcbattery {

// Keeps the calendar in this file from now on. An existing file is read
// (in realtime pacing the calendar also advances by the wall-clock time the
// simulator was off, as the battery kept it counting); a missing or unreadable
// one starts at the host's current UTC time and is written at once. From
// then on every write of the calendar, and the end of the program, saves it.
void use_file(const std::string &path);
const std::string &file();

// Saves the calendar to the file (when one is in use).
void save();

// Calendar state across a system reset, as one line: calendar and virtual
// time of the saving moment, so the re-executed process carries on exactly.
std::string save_line();
void restore_line(const std::string &line);

} // namespace rtcbattery
