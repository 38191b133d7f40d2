// stdout through the firmware's character output. At shutdown the kernel
// flushes stdio from outside any board context, so from then on a leftover
// partial line goes straight to the serial sink without line timing.
#include "board_stdio.h"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "host_kernel.h"

extern "C" int __io_putchar(int ch);

void board_serial_write_direct(const void *data, size_t len); // board_uart.cpp

namespace {

std::atomic<bool> shutting_down{false};
FILE *host_out = nullptr;
bool installed = false;

ssize_t putchar_write(void *, const char *buf, size_t size)
{
    if (shutting_down.load()) {
        board_serial_write_direct(buf, size);
        return static_cast<ssize_t>(size);
    }
    for (size_t i = 0; i < size; ++i) __io_putchar(static_cast<unsigned char>(buf[i]));
    return static_cast<ssize_t>(size);
}

} // namespace

void board_stdio_install()
{
    if (installed) return;
    cookie_io_functions_t fns{};
    fns.write = putchar_write;
    FILE *board_out = fopencookie(nullptr, "w", fns);
    if (board_out == nullptr) return;
    setvbuf(board_out, nullptr, _IOLBF, BUFSIZ);
    fflush(stdout);
    int fd = dup(STDOUT_FILENO);
    host_out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (host_out != nullptr) setvbuf(host_out, nullptr, _IOLBF, BUFSIZ);
    stdout = board_out;
    installed = true;
    hostk::on_shutdown([] { shutting_down.store(true); });
}

FILE *board_stdio_host_stdout() { return host_out != nullptr ? host_out : stdout; }
