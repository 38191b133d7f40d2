// The processor's 96-bit unique device identifier, as the simulator's --uid
// option sets it. Defaults: 0x003A0041, 0x3133510B, 0x38363834 (wafer
// position, wafer and lot as a real part has them).
#pragma once

#include <cstdint>

constexpr uint32_t kBoardUidDefault[3] = {0x003A0041u, 0x3133510Bu, 0x38363834u};

void board_uid_set(uint32_t w0, uint32_t w1, uint32_t w2); // before or while the firmware runs
