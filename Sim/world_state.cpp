/*
 * Carries the simulated world across a re-exec of the process through a small text file of one
 * record per line. On a reset, restart writes that file, flushes host output, flags stray
 * descriptors and executes the program again. In the new process world_load_saved parses the file
 * into the file-level saved_ variables, which the getters and world_restore_states then only read.
 * So the load must come before them, and the state entries must be registered before
 * world_restore_states runs.
 */
#include "world_state.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <unistd.h>
#include <vector>

#include "board_stdio.h"
#include "host_cpu.h"
#include "console.h"
#include "sim_config.h"
#include "sim_registry.h"
#include "trace.h"

namespace qsim {

namespace {

// Must match the first line of the file exactly, or world_load_saved rejects the whole file.
constexpr const char *kMagic = "quorbilant-sim world 1";

hostk::TimeNs saved_clock = 0;
int64_t saved_epoch_ns = 0;
bool have_epoch = false;
int saved_lock_fd = -1;
std::string saved_console;
std::map<std::string, std::string> saved_states;

// The process id survives exec, so the re-executed process finds its own
// file even when several simulators share a state folder.
std::string world_file()
{
    return config().state_dir + "/resume-" + std::to_string(getpid()) + ".world";
}

// Keeps a value on one line, since the file is split at newlines. Backslashes are doubled so that
// a literal backslash followed by n is not read back as a newline.
std::string escape(const std::string &s)
{
    std::string o;
    for (char c : s) {
        if (c == '\\') o += "\\\\";
        else if (c == '\n') o += "\\n";
        else o += c;
    }
    return o;
}

// Inverse of escape. A lone backslash at the end of the text is kept as it is.
std::string unescape(const std::string &s)
{
    std::string o;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            i++;
            o += s[i] == 'n' ? '\n' : s[i];
        } else {
            o += s[i];
        }
    }
    return o;
}

bool save_world(std::string &err)
{
    // Written under a temporary name and renamed once complete, so the final name never holds a
    // half-written world.
    std::string path = world_file(), tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "we");
    if (!f) {
        err = tmp + ": " + strerror(errno);
        return false;
    }
    fprintf(f, "%s\nclock %llu\nepoch %lld\nlock %d\nconsole %s\n", kMagic, (unsigned long long)hostk::now(),
            (long long)config().epoch_ns, state_lock_fd(), escape(console_save()).c_str());
    // Keys go out unescaped and end at the first space when read, so a key may hold neither a
    // space nor a newline.
    for (const sim::registry::StateEntry &s : sim::registry::states())
        fprintf(f, "state %s %s\n", s.key.c_str(), escape(s.save()).c_str());
    bool ok = fflush(f) == 0 && !ferror(f);
    // fclose stands first so that the file is closed even when the flush failed.
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        err = path + ": " + strerror(errno);
        return false;
    }
    return true;
}

// Every descriptor but the standard ones, the console's, the state folder's
// lock and the host CPU's claim ends with this process image: whatever a
// part left open would otherwise pile up, one set per reset.
void close_on_exec_all()
{
    int keep = console_kept_fd(), lock = state_lock_fd(), cpu = hostk::host_cpu_claim_fd();
    DIR *d = opendir("/proc/self/fd");
    if (!d) return;
    int self = dirfd(d);
    while (struct dirent *e = readdir(d)) {
        int fd = atoi(e->d_name);
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || fd <= 2 || fd == keep || fd == lock || fd == cpu || fd == self) continue;
        int flags = fcntl(fd, F_GETFD);
        // Flagged rather than closed, so the descriptors still work if both exec calls fail.
        if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    closedir(d);
}

[[noreturn]] void restart()
{
    std::string err;
    if (!save_world(err)) {
        note("system reset: cannot save the world (%s); stopping", err.c_str());
        hostk::shutdown(1);
    }
    // An exec discards buffered output without running exit handlers, so it has to be written out
    // before that point.
    trace_flush();
    sim::registry::flush_outputs();
    sim::registry::before_reexec();
    // Not fflush(NULL): the board's own stdout is lost at a reset, as on the
    // board, and flushing it would run firmware code here.
    fflush(board_stdio_host_stdout());
    fflush(stderr);
    std::vector<std::string> args = config().argv;
    bool has_resume = false;
    for (const std::string &a : args) has_resume |= a == "--resume";
    // Added once only, so repeated resets do not lengthen the command line.
    if (!has_resume) args.push_back("--resume");
    std::vector<char *> av;
    // These pointers lead into the strings of args, which must stay unchanged until the exec.
    for (std::string &a : args) av.push_back(&a[0]);
    av.push_back(nullptr);
    close_on_exec_all();
    execv("/proc/self/exe", av.data());
    // Reached only when execv failed. The second attempt may overwrite errno, so the first error
    // is kept for the message.
    int e = errno;
    execvp(av[0], av.data());
    unlink(world_file().c_str());
    note("system reset: cannot re-execute the simulator (%s); stopping", strerror(e));
    hostk::shutdown(1);
}

} // namespace

void world_load_saved()
{
    std::string path = world_file();
    std::ifstream in(path);
    if (!in) fail(2, "--resume: no saved world %s (the flag is for the simulator's own restart)", path.c_str());
    std::string line;
    bool magic = std::getline(in, line) && line == kMagic;
    bool have_clock = false;
    while (magic && std::getline(in, line)) {
        if (line.rfind("clock ", 0) == 0) {
            saved_clock = strtoull(line.c_str() + 6, nullptr, 10);
            have_clock = true;
        } else if (line.rfind("epoch ", 0) == 0) {
            saved_epoch_ns = strtoll(line.c_str() + 6, nullptr, 10);
            have_epoch = true;
        } else if (line.rfind("lock ", 0) == 0) {
            saved_lock_fd = atoi(line.c_str() + 5);
        } else if (line.rfind("console ", 0) == 0) {
            saved_console = unescape(line.substr(8));
        } else if (line.rfind("state ", 0) == 0) {
            // The search starts after the six characters of "state ". For "state a b c" the key is
            // "a" and the value "b c".
            size_t sp = line.find(' ', 6);
            std::string key = line.substr(6, sp == std::string::npos ? std::string::npos : sp - 6);
            saved_states[key] = sp == std::string::npos ? "" : unescape(line.substr(sp + 1));
        }
    }
    if (!magic || !have_clock) fail(2, "--resume: %s is not a saved world", path.c_str());
    // A saved world serves one restart only.
    unlink(path.c_str());
}

hostk::TimeNs world_saved_clock() { return saved_clock; }
bool world_saved_epoch(int64_t &epoch_ns)
{
    // Written even when the result is false, and is then 0.
    epoch_ns = saved_epoch_ns;
    return have_epoch;
}
int world_saved_lock_fd() { return saved_lock_fd; }
const std::string &world_saved_console() { return saved_console; }

void world_restore_states()
{
    for (const sim::registry::StateEntry &s : sim::registry::states()) {
        auto it = saved_states.find(s.key);
        // An entry with no saved line keeps the state it started with.
        if (it != saved_states.end()) s.restore(it->second);
    }
}

void world_install_reset_handler()
{
    hostk::set_reset_handler(restart);
}

} // namespace qsim
