/*
 * Semihosting calls and the few C library system hooks the program needs:
 * standard output to the host, the heap from the linker script, exit.
 */
#include "semihost.h"

#include <errno.h>
#include <stdint.h>
#include <sys/stat.h>

#define SYS_OPEN 0x01
#define SYS_WRITE0 0x04
#define SYS_WRITE 0x05
#define SYS_EXIT 0x18
#define ADP_Stopped_ApplicationExit 0x20026
#define ADP_Stopped_RunTimeErrorUnknown 0x20023

static int sh_call(int op, const void *arg)
{
    register int r0 __asm("r0") = op;
    register const void *r1 __asm("r1") = arg;
    __asm volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

void sh_write0(const char *text)
{
    (void)sh_call(SYS_WRITE0, text);
}

void sh_write(const char *data, size_t len)
{
    /* The console is the special file ":tt", opened for writing (mode 4). */
    static int console = -1;
    if (console < 0) {
        static const char tt[] = ":tt";
        uint32_t open_block[3] = {(uint32_t)(uintptr_t)tt, 4u, 3u};
        console = sh_call(SYS_OPEN, open_block);
    }
    uint32_t block[3] = {(uint32_t)console, (uint32_t)(uintptr_t)data, (uint32_t)len};
    (void)sh_call(SYS_WRITE, block);
}

void sh_exit(int status)
{
    /* The 32-bit exit call carries only a reason: a clean stop, or not. */
    (void)sh_call(SYS_EXIT, (const void *)(uintptr_t)(status == 0 ? ADP_Stopped_ApplicationExit
                                                                 : ADP_Stopped_RunTimeErrorUnknown));
    for (;;) {
    }
}

/* ---- C library hooks --------------------------------------------------- */

extern char _heap_start, _heap_end;
static char *heap_top = &_heap_start;

void *_sbrk(ptrdiff_t incr)
{
    if (heap_top + incr > &_heap_end) {
        errno = ENOMEM;
        return (void *)-1;
    }
    char *prev = heap_top;
    heap_top += incr;
    return prev;
}

int _write(int fd, const char *buf, int len)
{
    (void)fd;
    sh_write(buf, (size_t)len);
    return len;
}

void _exit(int status)
{
    sh_exit(status);
}

int _close(int fd) { (void)fd; return -1; }
int _fstat(int fd, struct stat *st) { (void)fd; st->st_mode = S_IFCHR; return 0; }
int _isatty(int fd) { (void)fd; return 1; }
int _lseek(int fd, int off, int whence) { (void)fd; (void)off; (void)whence; return 0; }
int _read(int fd, char *buf, int len) { (void)fd; (void)buf; (void)len; return 0; }
int _kill(int pid, int sig) { (void)pid; (void)sig; errno = EINVAL; return -1; }
int _getpid(void) { return 1; }
