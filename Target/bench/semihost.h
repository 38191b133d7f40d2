/* Output and exit through the debugger's semihosting calls (QEMU answers them
 * with -semihosting-config enable=on,target=native). */
#ifndef SEMIHOST_H
#define SEMIHOST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void sh_write0(const char *text);
void sh_write(const char *data, size_t len);
/* Status 0 is a clean exit; any other value makes QEMU exit with status 1. */
void sh_exit(int status) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif
