#include "str_utils.h"

#include <errno.h>
#include <stdlib.h>

int8_t str2uint64(const char *str, uint64_t *result)
{
    if (str == NULL || result == NULL) {
        return -1;
    }
    char *end = NULL;
    /* strtoull sets errno on overflow but does not clear it, so a stale ERANGE would fail a good
       number. */
    errno = 0;
    unsigned long long v = strtoull(str, &end, 10);
    *result = (uint64_t)v;
    if (end == str || *end != '\0' || errno == ERANGE) {
        return -1;
    }
    return 0;
}

int8_t str2uint8(const char *str, uint8_t *result)
{
    if (result == NULL) {
        return -1;
    }
    uint64_t v = 0;
    int8_t ret = str2uint64(str, &v);
    *result = (uint8_t)(v & 0xFFu);
    /* A word that does not fit is refused: "robot enable 256" must not be
     * read as 0. */
    return v > 0xFFu ? -1 : ret;
}

uint32_t reverse_bytes_uint32(uint32_t value)
{
    return ((value & 0x000000FFu) << 24) | ((value & 0x0000FF00u) << 8) |
           ((value & 0x00FF0000u) >> 8) | ((value & 0xFF000000u) >> 24);
}
