/*
 * The C library's system layer on the board: standard output and error go
 * to the serial port one character at a time (__io_putchar, Core/Src/usart.c),
 * the heap grows over the DTCM area the linker script sets aside, and there
 * are no files. Nothing here blocks on the kernel, so a print before the
 * kernel starts works as well.
 */
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "hal_base.h"
#include "usart.h"

extern uint8_t _heap_start, _heap_end; /* from the linker script */

int _write(int fd, const char *buf, int len);
int _read(int fd, char *buf, int len);
int _close(int fd);
int _fstat(int fd, struct stat *st);
int _isatty(int fd);
int _lseek(int fd, int off, int whence);
void *_sbrk(ptrdiff_t incr);
int _kill(int pid, int sig);
int _getpid(void);
void _exit(int status) __attribute__((noreturn));

int _write(int fd, const char *buf, int len)
{
    if (fd != 1 && fd != 2) {
        errno = EBADF;
        return -1;
    }
    for (int i = 0; i < len; i++)
        __io_putchar((unsigned char)buf[i]);
    return len;
}

int _read(int fd, char *buf, int len)
{
    (void)fd;
    (void)buf;
    (void)len;
    return 0; /* console input arrives through the shell, never stdin */
}

int _close(int fd)
{
    (void)fd;
    errno = EBADF;
    return -1;
}

int _fstat(int fd, struct stat *st)
{
    (void)fd;
    st->st_mode = S_IFCHR;
    return 0;
}

int _isatty(int fd)
{
    return fd >= 0 && fd <= 2;
}

int _lseek(int fd, int off, int whence)
{
    (void)fd;
    (void)off;
    (void)whence;
    errno = ESPIPE;
    return -1;
}

/* A request past the area fails with ENOMEM (malloc then returns NULL)
 * instead of growing into the main stack. */
void *_sbrk(ptrdiff_t incr)
{
    static uint8_t *brk = &_heap_start;
    if (incr < 0 ? (size_t)-incr > (size_t)(brk - &_heap_start) : (size_t)incr > (size_t)(&_heap_end - brk)) {
        errno = ENOMEM;
        return (void *)-1;
    }
    uint8_t *prev = brk;
    brk += incr;
    return prev;
}

int _kill(int pid, int sig)
{
    (void)pid;
    (void)sig;
    errno = EINVAL;
    return -1;
}

int _getpid(void)
{
    return 1;
}

/* abort() and a return from main end here: the fatal error entry. */
void _exit(int status)
{
    (void)status;
    Error_Handler();
    for (;;) {
    }
}
