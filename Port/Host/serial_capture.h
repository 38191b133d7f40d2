// Test helper: records what the debug serial port transmits (in addition to
// the output sink), so unit tests can check the text a module printed.
#pragma once

#include <string>

void serial_capture_start();       // starts recording with an empty record
void serial_capture_stop();        // stops recording; the record is kept
void serial_capture_clear();       // empties the record
std::string serial_capture_text(); // everything recorded so far (any thread)
