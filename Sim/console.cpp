// Terminal, file and pty ends of the serial console.
#include "console.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <termios.h>
#include <thread>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include "board_serial.h"
#include "host_kernel.h"
#include "pty.h"
#include "sim_config.h"

namespace qsim {

namespace {

constexpr uint8_t kQuitKey = 0x1d; // Ctrl-]
constexpr const char *kTermEnv = "QSIM_SAVED_TERMINAL";

// Terminal state, set up before any reader thread exists; the signal handler
// may put the terminal back at any moment.
struct termios saved_termios;
volatile sig_atomic_t term_raw = 0;
world::Pty serial_pty;
int inherited_serial_pty = -1;

void on_signal(int sig)
{
    terminal_restore();
    signal(sig, SIG_DFL);
    raise(sig);
}

void install_signal_handlers()
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT}) signal(sig, on_signal);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers report crashes from their own handlers; they call this
    // before the process dies.
    __sanitizer_set_death_callback(terminal_restore);
#else
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) signal(sig, on_signal);
#endif
}

std::string hex(const void *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    const uint8_t *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; i++) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

bool unhex(const std::string &s, void *p, size_t n)
{
    if (s.size() != 2 * n) return false;
    uint8_t *b = static_cast<uint8_t *>(p);
    for (size_t i = 0; i < n; i++) {
        unsigned v;
        if (sscanf(s.c_str() + 2 * i, "%2x", &v) != 1) return false;
        b[i] = (uint8_t)v;
    }
    return true;
}

// Raw input (every key goes to the board, Ctrl-C included), but output
// keeps its newline translation so the simulator's own messages and the
// firmware's bare "\n" lines stay readable.
void make_raw()
{
    struct termios t = saved_termios;
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~(CSIZE | PARENB);
    t.c_cflag |= CS8;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0) term_raw = 1;
}

// Ctrl-] ends the run as --until would; if the board does not get to it (an
// endless loop with the clock stopped), the reader ends the process itself.
[[noreturn]] void quit_from_terminal()
{
    hostk::post([] { hostk::shutdown(0); });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    terminal_restore();
    fprintf(stderr, "quorbilant-sim: the board did not stop; exiting\n");
    _exit(0);
}

void terminal_reader(bool is_tty)
{
    uint8_t buf[256];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // end of input: the board just gets no more
        size_t len = (size_t)n;
        if (is_tty) {
            void *q = memchr(buf, kQuitKey, len);
            if (q) {
                size_t before = (size_t)((uint8_t *)q - buf);
                if (before) board_serial_feed_post(buf, before);
                quit_from_terminal();
            }
        }
        board_serial_feed_post(buf, len);
    }
}

// Reads the pty's input on a host thread of its own and types it in.
void pty_reader(int fd)
{
    uint8_t buf[256];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            board_serial_feed_post(buf, (size_t)n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            struct pollfd p = {fd, POLLIN, 0};
            poll(&p, 1, 200);
            continue;
        }
        // The slave side has hung up for a moment (a client closed it):
        // wait for the next one.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace

void serial_console_open()
{
    Config &c = config();
    if (c.serial == "-") {
        if (isatty(STDIN_FILENO)) {
            if (!term_raw) {
                if (tcgetattr(STDIN_FILENO, &saved_termios) != 0)
                    fail(2, "cannot read the terminal settings (%s); use --serial FILE or --serial pty",
                         strerror(errno));
            }
            install_signal_handlers();
            atexit(terminal_restore);
            hostk::on_shutdown(terminal_restore);
            make_raw();
        }
        board_serial_set_output(STDOUT_FILENO);
        c.serial_where = "terminal";
    } else if (c.serial == "pty") {
        std::string err;
        if (!world::pty_open(serial_pty, inherited_serial_pty, world::PtySlave::Hold, err))
            fail(2, "--serial pty: %s; use --serial - or FILE", err.c_str());
        board_serial_set_output(serial_pty.master);
        c.serial_where = serial_pty.path;
        if (!c.resume)
            note("serial console on %s; open it with a serial terminal program", serial_pty.path.c_str());
    } else {
        int fd = open(c.serial.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0)
            fail(2, "cannot open the serial output file %s (%s); give a writable path to --serial",
                 c.serial.c_str(), strerror(errno));
        board_serial_set_output(fd);
        c.serial_where = c.serial;
    }
}

void serial_console_start_input()
{
    Config &c = config();
    if (c.serial == "-") {
        bool tty = isatty(STDIN_FILENO);
        // Not a terminal (CI, a pipe): whatever stdin holds is typed in.
        std::thread(terminal_reader, tty).detach();
    } else if (c.serial == "pty") {
        std::thread(pty_reader, serial_pty.master).detach();
    }
}

void terminal_restore()
{
    if (term_raw) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
        term_raw = 0;
    }
}

std::string console_save()
{
    // The original terminal settings travel in the environment rather than
    // in the saved world, so even a re-executed process that cannot read
    // the world puts the terminal back before it stops.
    if (term_raw) setenv(kTermEnv, hex(&saved_termios, sizeof saved_termios).c_str(), 1);
    return "serial_pty=" + std::to_string(serial_pty.master);
}

void terminal_adopt()
{
    const char *v = getenv(kTermEnv);
    if (!v) return;
    // The terminal is still raw from before the reset; the settings to go
    // back to at the final exit are the original ones.
    if (unhex(v, &saved_termios, sizeof saved_termios)) {
        term_raw = 1;
        atexit(terminal_restore);
    }
    unsetenv(kTermEnv);
}

int console_kept_fd() { return serial_pty.master; }

void console_restore_early(const std::string &saved)
{
    std::istringstream in(saved);
    std::string kv;
    while (in >> kv) {
        if (kv.rfind("serial_pty=", 0) == 0) inherited_serial_pty = atoi(kv.c_str() + 11);
    }
}

} // namespace qsim
