/*
 * Formats the processor's ID words as fixed-width hex between two constants.
 */
#include "uuid.h"

#include <stdio.h>

#include "hal_base.h"

void GetUUID(char *uuid_str, uint32_t buf_len)
{
    if (uuid_str == NULL || buf_len <= UUID_STR_LEN) {
        return;
    }
    /* Zero padding keeps the length at 4 + 3 * 8 + 4 = 32 digits. */
    snprintf(uuid_str, UUID_STR_LEN + 1, "%04X%08lX%08lX%08lX%04X", 0x2510u,
             (unsigned long)HAL_GetUIDw0(), (unsigned long)HAL_GetUIDw1(),
             (unsigned long)HAL_GetUIDw2(), 0xDAEFu);
}
