// Command line of quorbilant-sim: the program's own options, parsing against
// everything the world parts registered, --help, and the state folder.
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "sim_config.h"
#include "sim_registry.h"

namespace qsim {

// Collects the settings of a run in one shared Config and gets the state folder ready for use.
// declare_program_options() registers options whose callbacks check a value and store it in
// config(); parse_command_line() then looks each argument up in the registry and calls its
// callback, ending the process with status 2 through fail() on a bad one. The resolve functions
// come after parsing, because they fill in only what no option set, and they hand the results to
// the registry for the world parts. lock_state_dir() needs the folder that resolve_state_dir()
// settled and created.
Config &config()
{
    static Config c;
    return c;
}

// Formats into a buffer first so that prefix, text and newline go out in one call. Text beyond
// 1023 characters is cut off, not overrun.
static void vnote(const char *fmt, va_list ap)
{
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    fprintf(stderr, "quorbilant-sim: %s\n", buf);
    fflush(stderr);
}

void note(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vnote(fmt, ap);
    va_end(ap);
}

// Ends through exit(), so atexit handlers still run; console.cpp registers terminal_restore there,
// which takes the terminal out of raw mode before the process is gone.
void fail(int status, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vnote(fmt, ap);
    va_end(ap);
    exit(status);
}

static bool opt_time(const std::string &v, std::string &err)
{
    Config &c = config();
    if (v == "free") {
        c.pacing = hostk::Pacing::Free;
        return true;
    }
    // A prefix test: "realtime" leaves rest empty, "realtime:2" leaves ":2" and gives factor 2.
    // "realtime2" passes the prefix test but has no colon, so it ends at the error below.
    if (v.rfind("realtime", 0) == 0) {
        std::string rest = v.substr(8);
        c.pacing = hostk::Pacing::Realtime;
        // Reset first, so that a plain realtime after an earlier realtime:2 on the same command
        // line means factor 1 again.
        c.factor = 1.0;
        if (rest.empty()) return true;
        double f;
        // The range given to parse_number starts at 0, so zero needs the separate f > 0 test.
        if (rest[0] == ':' && sim::parse_number(rest.substr(1), 0, 1e6, f) && f > 0) {
            c.factor = f;
            return true;
        }
    }
    err = "--time takes free, realtime or realtime:FACTOR (FACTOR > 0), not '" + v + "'";
    return false;
}

static bool opt_until(const std::string &v, std::string &err)
{
    double s;
    if (!sim::parse_number(v, 0, 1e9, s)) {
        err = "--until takes a number of seconds >= 0, not '" + v + "'";
        return false;
    }
    // The flag is kept apart from the value because 0 is a valid time to stop at.
    config().until_set = true;
    // Rounded to whole nanoseconds: 2.5 becomes 2500000000. The upper limit of 1e9 seconds gives
    // 1e18, which still fits in 64 signed bits.
    config().until = (hostk::TimeNs)llround(s * 1e9);
    return true;
}

static bool opt_serial(const std::string &v, std::string &err)
{
    if (v.empty()) {
        err = "--serial takes -, pty or a file name";
        return false;
    }
    // Stored unopened; serial_console_open() tells the cases apart. It takes exactly "-" and "pty"
    // as special, so a file named pty has to be given as ./pty.
    config().serial = v;
    return true;
}

static bool opt_seed(const std::string &v, std::string &err)
{
    uint64_t s;
    if (!sim::parse_number(v, 0, UINT64_MAX, s)) {
        err = "--seed takes a non-negative integer, not '" + v + "'";
        return false;
    }
    config().seed = s;
    return true;
}

static bool opt_epoch(const std::string &v, std::string &err)
{
    double s;
    if (!sim::parse_number(v, 0, 4e9, s)) {
        err = "--epoch takes Unix time in seconds (0 to 4000000000, e.g. 1767225600), not '" + v + "'";
        return false;
    }
    config().epoch_set = true;
    // The limit of 4e9 seconds keeps the product at 4e18, below the int64_t maximum of about
    // 9.2e18.
    config().epoch_ns = (int64_t)llround(s * 1e9);
    return true;
}

// FILE or FILE:HZ; whatever follows the last colon is the rate, so a file
// name with a colon in it needs the rate given too (a:b.csv:100).
static bool opt_trace(const std::string &v, std::string &err)
{
    std::string file = v;
    double hz = 100.0;
    // "run.csv:50" splits into run.csv and 50 Hz, while "run.csv" keeps the default 100. With
    // "a:b.csv" the text "b.csv" is tried as a rate and refused.
    size_t colon = v.rfind(':');
    if (colon != std::string::npos) {
        double h;
        if (!sim::parse_number(v.substr(colon + 1), 0, 1e6, h) || h <= 0) {
            err = "--trace FILE:HZ takes a rate above 0 and up to 1000000 Hz, not '" + v.substr(colon + 1) + "'";
            return false;
        }
        file = v.substr(0, colon);
        hz = h;
    }
    // Catches an empty value as well as one that is only a rate, such as ":50".
    if (file.empty()) {
        err = "--trace takes FILE or FILE:HZ";
        return false;
    }
    config().trace_file = file;
    config().trace_hz = hz;
    return true;
}

void declare_program_options()
{
    using sim::add_option;
    // The callback has nothing to do, since parse_command_line() looks for --help before it
    // applies any option. The entry is here so that the option shows up in the list.
    add_option({"help", "", "print these options and exit", [](const std::string &, std::string &) { return true; }});
    add_option({"time", "free|realtime[:FACTOR]",
                "pacing of the virtual clock (default realtime; FACTOR scales it)", opt_time});
    add_option({"epoch", "SECONDS",
                "Unix time of world time 0, for the CAN log's and the trace's stamps (default the wall clock at "
                "start; 1767225600, 2026-01-01 UTC, with --time free)",
                opt_epoch});
    add_option({"until", "SECONDS", "stop after that much simulated time, exit status 0", opt_until});
    add_option({"serial", "-|FILE|pty",
                "the debug serial port: the terminal (default; Ctrl-] quits), a file (appended), or a new pty",
                opt_serial});
    // The board's consoles and identity are listed together: the USB host
    // end's and the unique identifier's options, declared by those parts.
    sim::registry::declare("usb");
    sim::registry::declare("uid");
    add_option(sim::folder_option(
        "state", "folder of the flash image, RTC file and saved world (default $XDG_STATE_HOME/quorbilant-sim)",
        config().state_dir));
    add_option({"seed", "N", "seed of all randomness of the world (default 1)", opt_seed});
    add_option(sim::file_option("scenario", "timed world events, lines 'TIME_S COMMAND ARGS...'", config().scenario));
    add_option({"trace", "FILE[:HZ]", "CSV of the world's signals at HZ samples a second (default 100)", opt_trace});
    add_option({"exit-on-fatal", "",
                "exit with status 3 once the firmware enters its fatal error or fault handler",
                [](const std::string &, std::string &) {
                    config().exit_on_fatal = true;
                    return true;
                }});
    // Internal: set by the simulator itself when it re-executes after a
    // system reset; not listed in --help.
    add_option({"resume", "", "", [](const std::string &, std::string &) {
                    config().resume = true;
                    return true;
                }});
}

static void print_help()
{
    printf("usage: quorbilant-sim [OPTION]...\n"
           "Boots the arm controller's firmware on a simulated board and world.\n"
           "Options take their value as '--name VALUE' or '--name=VALUE'.\n\n");
    for (const sim::OptionSpec &o : sim::registry::options()) {
        // An empty help text is what keeps an internal option such as --resume out of the list.
        if (o.help.empty()) continue;
        std::string left = "--" + o.name + (o.metavar.empty() ? "" : " " + o.metavar);
        // Up to 28 characters the help text shares the line. "--time free|realtime[:FACTOR]" has
        // 29, so its help goes on the next line, padded to the same column.
        if (left.size() <= 28)
            printf("  %-28s  %s\n", left.c_str(), o.help.c_str());
        else
            printf("  %s\n  %-28s  %s\n", left.c_str(), "", o.help.c_str());
    }
    printf("\nScenario commands (--scenario):\n");
    for (const sim::registry::Command &c : sim::registry::commands()) printf("  %s\n", c.usage.c_str());
    printf("\nExit status: 0 done (--until, Ctrl-]), 2 bad options or scenario, 3 firmware fatal error "
           "(--exit-on-fatal).\n");
}

void parse_command_line(int argc, char **argv)
{
    Config &c = config();
    c.argv.assign(argv, argv + argc);
    // A pass of its own ahead of the real parsing, so help is printed even when another argument
    // is wrong. It also matches in the place of an option's value.
    for (int i = 1; i < argc; i++)
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            print_help();
            exit(0);
        }
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // Refuses plain words, single-dash arguments and a bare "--", which has no name after the
        // dashes.
        if (arg.rfind("--", 0) != 0 || arg.size() == 2)
            fail(2, "unexpected argument '%s' (see --help)", arg.c_str());
        std::string name = arg.substr(2), value;
        // Splits at the first '=' only, so a value may contain more of them: "--trace=a=b.csv"
        // gives the value "a=b.csv".
        size_t eq = name.find('=');
        bool inline_value = eq != std::string::npos;
        if (inline_value) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const sim::OptionSpec *o = sim::registry::find_option(name);
        if (!o) fail(2, "unknown option '--%s' (see --help)", name.c_str());
        // An empty metavar marks an option without a value. The next argument is then left alone
        // and is parsed as an option itself.
        if (o->metavar.empty()) {
            if (inline_value) fail(2, "option '--%s' takes no value (see --help)", name.c_str());
        } else if (!inline_value) {
            if (i + 1 >= argc) fail(2, "option '--%s' needs a value %s (see --help)", name.c_str(), o->metavar.c_str());
            // Takes the next argument whatever it looks like, even with leading dashes, and moves
            // i on so that the loop does not see it again.
            value = argv[++i];
        }
        std::string err;
        if (!o->apply(value, err)) fail(2, "%s (see --help)", err.empty() ? ("bad value for --" + name).c_str() : err.c_str());
    }
}

// Creates the missing folders from the top down, as mkdir makes only one level at a time. For
// "/a/b" the loop tries "/a" and then "/a/b"; searching from pos + 1 steps over the leading slash.
static bool make_dirs(const std::string &path, std::string &err)
{
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        size_t slash = path.find('/', pos + 1);
        cur = path.substr(0, slash);
        pos = slash;
        if (cur.empty()) continue;
        if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
            err = cur + ": " + strerror(errno);
            return false;
        }
    }
    // EEXIST above is also what mkdir reports when a plain file has the name, so the final path is
    // checked to be a folder.
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        err = path + " is not a folder";
        return false;
    }
    return true;
}

void resolve_state_dir()
{
    Config &c = config();
    if (c.state_dir.empty()) {
        const char *xdg = getenv("XDG_STATE_HOME");
        const char *home = getenv("HOME");
        // A variable that is set but empty counts as not set.
        if (xdg && *xdg)
            c.state_dir = std::string(xdg) + "/quorbilant-sim";
        else if (home && *home)
            c.state_dir = std::string(home) + "/.local/state/quorbilant-sim";
        else
            fail(2, "no per-user state folder: neither XDG_STATE_HOME nor HOME is set; pass --state DIR");
    }
    std::string err;
    if (!make_dirs(c.state_dir, err))
        fail(2, "cannot create the state folder (%s); pass --state DIR with a writable folder", err.c_str());
    // Absolute, so the paths printed and linked (the USB console) stay right
    // whatever the reader's working folder.
    if (char *abs = realpath(c.state_dir.c_str(), nullptr)) {
        // realpath() allocates its result, hence the free(). If it fails, the path stays as it was
        // given.
        c.state_dir = abs;
        free(abs);
    }
    // Has to happen before the components start: the USB console builds its link from
    // sim::state_dir().
    sim::registry::set_state_dir(c.state_dir);
}

void resolve_epoch()
{
    Config &c = config();
    if (!c.epoch_set) {
        // Looks at the pacing, so it must run after all options are parsed; --time and --epoch may
        // then come in either order. Free pacing gets a fixed start time, which makes the stamps
        // independent of when the run was started.
        if (c.pacing == hostk::Pacing::Free) {
            c.epoch_ns = kFreeEpochSeconds * 1000000000LL;
        } else {
            timespec ts{};
            clock_gettime(CLOCK_REALTIME, &ts);
            c.epoch_ns = (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
        }
    }
    sim::registry::set_epoch_ns(c.epoch_ns);
}

// Stays -1 until lock_state_dir() has the lock, then remains open, since closing it would release
// the lock.
static int lock_fd = -1;

int state_lock_fd() { return lock_fd; }

// Compares device and inode, because an inherited number alone does not prove that the descriptor
// refers to this folder's lock file. A negative fd gives false.
static bool same_file(int fd, const std::string &path)
{
    struct stat a, b;
    return fd >= 0 && fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

void lock_state_dir(int inherited_fd)
{
    const Config &c = config();
    std::string path = c.state_dir + "/lock";
    // A resumed process reuses the descriptor of the one before the reset:
    // opening another would leave one more open per reset, and closing
    // either would drop the lock.
    int fd = same_file(inherited_fd, path) ? inherited_fd : open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0)
        fail(2, "cannot open the state folder's lock %s (%s); pass --state DIR with a writable folder",
             path.c_str(), strerror(errno));
    // The zeroed l_start and l_len make the lock cover the whole file, however long it gets.
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // F_SETLK does not wait: a lock held by another process makes it fail at once with EACCES or
    // EAGAIN.
    if (fcntl(fd, F_SETLK, &fl) != 0) {
        // Saved because the F_GETLK call below may overwrite errno.
        int e = errno;
        struct flock who{};
        who.l_type = F_WRLCK;
        who.l_whence = SEEK_SET;
        // F_GETLK fills in the holder of a conflicting lock. If that process has let go in the
        // meantime it reports F_UNLCK, and the general message below is used instead.
        if ((e == EACCES || e == EAGAIN) && fcntl(fd, F_GETLK, &who) == 0 && who.l_type != F_UNLCK)
            fail(2,
                 "the state folder %s is in use by another quorbilant-sim (process %d); stop that one or pass "
                 "--state DIR with another folder",
                 c.state_dir.c_str(), (int)who.l_pid);
        fail(2, "cannot lock the state folder %s (%s)", c.state_dir.c_str(), strerror(e));
    }
    // The process id in the file is for people; the lock is what counts.
    std::string pid = std::to_string(getpid()) + "\n";
    // Written only once the lock is held, so a process that was turned away does not replace the
    // holder's number. A failure here is ignored.
    if (ftruncate(fd, 0) == 0) {
        ssize_t w = pwrite(fd, pid.data(), pid.size(), 0);
        (void)w;
    }
    lock_fd = fd;
}

} // namespace qsim
