/*
 * Number helpers for console words and wire framing.
 */
#ifndef STR_UTILS_H
#define STR_UTILS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Decimal text to an unsigned 64-bit value: optional leading white space and
 * sign (a minus negates modulo 2^64). Returns 0, or -1 when no digit was
 * read, anything follows the number, or the value exceeds 2^64 - 1. The
 * converted value is stored in result even on failure. */
int8_t str2uint64(const char *str, uint64_t *result);

/* As str2uint64 for a value of 0 to 255; a larger one (or a negative one) is
 * refused with -1, the low 8 bits stored. */
int8_t str2uint8(const char *str, uint8_t *result);

/* The four bytes of value in reverse order (network <-> processor order). */
uint32_t reverse_bytes_uint32(uint32_t value);

#ifdef __cplusplus
}
#endif

#endif
