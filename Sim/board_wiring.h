// Connects the board's device models (Port/Host) to the program's options.
#pragma once

namespace qsim {

// Identifier words and the USB console; prints where the USB console is.
void wire_board_devices();

} // namespace qsim
