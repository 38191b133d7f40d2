// Unique device identifier words, read by HAL_GetUIDw0..2.
#include "board_uid.h"

#include <atomic>

#include "hal_base.h"

namespace {
// Each word is atomic on its own, so a change made while the firmware runs replaces the three one
// after another, not as a unit.
std::atomic<uint32_t> uid[3] = {{kBoardUidDefault[0]}, {kBoardUidDefault[1]}, {kBoardUidDefault[2]}};
}

void board_uid_set(uint32_t w0, uint32_t w1, uint32_t w2)
{
    uid[0] = w0;
    uid[1] = w1;
    uid[2] = w2;
}

uint32_t HAL_GetUIDw0(void) { return uid[0]; }
uint32_t HAL_GetUIDw1(void) { return uid[1]; }
uint32_t HAL_GetUIDw2(void) { return uid[2]; }
