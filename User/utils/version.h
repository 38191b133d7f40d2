/*
 * The firmware version record: 64 bytes of text written at build time
 * ("quorbilant_<tag>-<commits>-g<hash>.<branch>.<YYYYMMDD>.<HHMMSS>.<type>"),
 * zero-padded, or cut at 64 bytes without a terminator.
 */
#ifndef VERSION_H
#define VERSION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VERSION_INFO_SIZE 64

/* Kept in its own flash section so tools can find it in the image. */
extern const char bin_version[VERSION_INFO_SIZE];

/* The version record; read up to the first zero byte, at most 64 bytes. */
const char *GetVersionInfo(void);

#ifdef __cplusplus
}
#endif

#endif
