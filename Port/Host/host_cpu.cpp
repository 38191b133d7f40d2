// Choice of the host CPU for the kernel's host thread. A CPU that already
// runs a busy process would halve the board's speed while another sits idle,
// so the choice measures how busy each allowed CPU is over a short sample.
// Simulators started together see the same sample, so each also claims its
// CPU: a lock on a file per CPU in a folder of the user's (flock, so the
// claim ends with the process however it ends), and a claimed CPU is passed
// over. The claim is carried across a system reset's re-execution.
#include "host_cpu.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace hostk {
namespace {

// Sampled before the board starts, so that its own thread does not count.
constexpr long kSampleNs = 10 * 1000 * 1000;
constexpr double kEqualShare = 0.1; // CPUs this close to the idlest count as idle
// "CPU:FD": the claim a process re-executed for a system reset inherits.
constexpr const char *kHeldEnv = "QSIM_HOST_CPU_HELD";

int g_claim_cpu = -1;
int g_claim_fd = -1;

std::vector<int> allowed_cpus()
{
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &set)) cpus.push_back(i);
    return cpus;
}

// Busy time of every CPU so far, in nanoseconds: the scheduler's run time
// per CPU where the kernel keeps it, else the busy clock ticks of /proc/stat.
std::map<int, double> busy_ns()
{
    std::map<int, double> busy;
    if (FILE *f = std::fopen("/proc/schedstat", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f)) {
            int cpu;
            unsigned long long v[7];
            if (std::sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu", &cpu, &v[0], &v[1], &v[2], &v[3], &v[4],
                            &v[5], &v[6]) == 8)
                busy[cpu] = double(v[6]);
        }
        std::fclose(f);
        if (!busy.empty()) return busy;
    }
    if (FILE *f = std::fopen("/proc/stat", "r")) {
        const double ns_per_tick = 1e9 / double(sysconf(_SC_CLK_TCK));
        char line[512];
        while (std::fgets(line, sizeof line, f)) {
            int cpu;
            unsigned long long user, nice, sys, idle, iowait, irq, softirq, steal;
            if (std::sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &user, &nice, &sys, &idle,
                            &iowait, &irq, &softirq, &steal) == 9)
                busy[cpu] = double(user + nice + sys + irq + softirq + steal) * ns_per_tick;
        }
        std::fclose(f);
    }
    return busy;
}

void pin(pthread_t thread, int cpu)
{
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(thread, sizeof set, &set);
}

bool allowed(const std::vector<int> &cpus, int cpu)
{
    for (int c : cpus)
        if (c == cpu) return true;
    return false;
}

// The CPU QSIM_HOST_CPU names (-1: none, left unpinned), or -2 when it
// names no allowed one.
int fixed_cpu(const std::vector<int> &cpus)
{
    if (const char *env = std::getenv("QSIM_HOST_CPU"); env && *env) {
        if (std::strcmp(env, "none") == 0) return -1;
        char *end = nullptr;
        long n = std::strtol(env, &end, 10);
        if (*end == 0 && n >= 0 && n < CPU_SETSIZE && allowed(cpus, int(n))) return int(n);
        std::fprintf(stderr,
                     "quorbilant-sim: QSIM_HOST_CPU=%s is not a CPU this process may use (give one of its "
                     "allowed CPUs, or none); choosing the least busy one\n",
                     env);
    }
    return -2;
}

// The allowed CPUs, idlest first: those within kEqualShare of the idlest in
// an order that differs by process id (parallel simulators try different
// ones first), then the others from least to most busy.
std::vector<int> by_idleness(const std::vector<int> &cpus)
{
    const size_t spread = size_t(getpid());
    std::vector<int> order;
    if (cpus.size() == 1) return cpus;
    std::map<int, double> before = busy_ns();
    timespec pause = {0, kSampleNs};
    nanosleep(&pause, nullptr);
    std::map<int, double> after = busy_ns();
    std::vector<std::pair<double, int>> share;
    double least = 1e300;
    for (size_t i = 0; i < cpus.size(); i++) {
        auto b = before.find(cpus[i]), a = after.find(cpus[i]);
        const double sh = b == before.end() || a == after.end() ? 0.0 : (a->second - b->second) / double(kSampleNs);
        share.push_back({sh, cpus[i]});
        least = std::min(least, sh);
    }
    std::vector<int> idlest;
    std::vector<std::pair<double, int>> rest;
    for (const auto &s : share)
        if (s.first <= least + kEqualShare) idlest.push_back(s.second);
        else rest.push_back(s);
    std::rotate(idlest.begin(), idlest.begin() + long(spread % idlest.size()), idlest.end());
    std::sort(rest.begin(), rest.end());
    order = idlest;
    for (const auto &r : rest) order.push_back(r.second);
    return order;
}

// The folder of the claims: $XDG_RUNTIME_DIR/quorbilant-sim-cpus, or where
// that is unset ${TMPDIR:-/tmp}/quorbilant-sim-cpus-UID. Empty, with a
// warning, when it cannot be made or is not this user's own (in a shared
// /tmp another user could otherwise hold or point it elsewhere).
std::string claim_folder()
{
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string dir;
    if (runtime && *runtime) {
        dir = std::string(runtime) + "/quorbilant-sim-cpus";
    } else {
        const char *tmp = std::getenv("TMPDIR");
        dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorbilant-sim-cpus-" + std::to_string(getuid());
    }
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "quorbilant-sim: cannot make %s (%s); the host CPU is chosen without a claim\n",
                     dir.c_str(), std::strerror(errno));
        return "";
    }
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 022)) {
        std::fprintf(stderr,
                     "quorbilant-sim: %s is not a folder of this user's that only it may write; the host CPU is "
                     "chosen without a claim (remove it, or set XDG_RUNTIME_DIR)\n",
                     dir.c_str());
        return "";
    }
    return dir;
}

std::string claim_path(const std::string &dir, int cpu) { return dir + "/cpu" + std::to_string(cpu); }

// The descriptor of a lock on cpu's file, or -1 when another process holds
// it. Not closed on exec: a system reset's new image keeps the claim.
int try_claim(const std::string &dir, int cpu)
{
    int fd = open(claim_path(dir, cpu).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    close(fd);
    return -1;
}

void hold(int cpu, int fd)
{
    g_claim_cpu = cpu;
    g_claim_fd = fd;
    const std::string held = std::to_string(cpu) + ":" + std::to_string(fd);
    setenv(kHeldEnv, held.c_str(), 1);
}

// The claim inherited from the process this one re-executed, if it is one:
// the descriptor is open on that CPU's file in the folder, and locked by us.
bool inherited_claim(const std::string &dir, const std::vector<int> &cpus)
{
    const char *held = std::getenv(kHeldEnv);
    int cpu = -1, fd = -1;
    if (!held || std::sscanf(held, "%d:%d", &cpu, &fd) != 2 || fd < 0 || !allowed(cpus, cpu)) return false;
    char link[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(self.c_str(), link, sizeof link - 1);
    if (n <= 0) return false;
    link[n] = 0;
    char want[PATH_MAX];
    if (!realpath(claim_path(dir, cpu).c_str(), want) || std::strcmp(link, want) != 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    hold(cpu, fd);
    return true;
}

// The idlest CPU nobody has claimed, now claimed; -1 (unpinned) when every
// one is.
int claimed_cpu(const std::vector<int> &cpus)
{
    if (g_claim_fd >= 0) return g_claim_cpu;
    const std::string dir = claim_folder();
    if (!dir.empty() && inherited_claim(dir, cpus)) return g_claim_cpu;
    const std::vector<int> order = by_idleness(cpus);
    if (dir.empty()) return order[0];
    for (int cpu : order)
        if (int fd = try_claim(dir, cpu); fd >= 0) {
            hold(cpu, fd);
            return cpu;
        }
    std::fprintf(stderr, "quorbilant-sim: every host CPU this process may use runs a simulator; running unpinned\n");
    return -1;
}

} // namespace

int choose_host_cpu()
{
    std::vector<int> cpus = allowed_cpus();
    if (cpus.empty()) return -1;
    int fixed = fixed_cpu(cpus);
    return fixed != -2 ? fixed : claimed_cpu(cpus);
}

int host_cpu_claim_fd() { return g_claim_fd; }

void pin_to_host_cpu(pthread_t thread) { pin(thread, choose_host_cpu()); }

} // namespace hostk
