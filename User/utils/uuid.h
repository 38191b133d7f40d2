/*
 * The device identifier text, built from the processor's unique ID words.
 */
#ifndef UUID_H
#define UUID_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UUID_STR_LEN 32 /* hexadecimal digits, terminator not counted */

/* Writes 32 upper-case hex digits and a zero: "2510", the three ID words,
 * "DAEF". A buffer of 32 bytes or less is left untouched. */
void GetUUID(char *uuid_str, uint32_t buf_len);

#ifdef __cplusplus
}
#endif

#endif
