// Choice of the host CPU for the kernel's host thread. A CPU that already
// runs a busy process would halve the board's speed while another sits idle,
// so the choice measures how busy each allowed CPU is over a short sample.
#include "host_cpu.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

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

int measured_cpu(const std::vector<int> &cpus)
{
    const size_t spread = size_t(getpid());
    if (cpus.size() == 1) return cpus[0];
    std::map<int, double> before = busy_ns();
    timespec pause = {0, kSampleNs};
    nanosleep(&pause, nullptr);
    std::map<int, double> after = busy_ns();
    std::vector<double> share(cpus.size(), 0.0);
    double least = 1e300;
    for (size_t i = 0; i < cpus.size(); i++) {
        auto b = before.find(cpus[i]), a = after.find(cpus[i]);
        if (b == before.end() || a == after.end()) return cpus[spread % cpus.size()];
        share[i] = (a->second - b->second) / double(kSampleNs);
        if (share[i] < least) least = share[i];
    }
    std::vector<int> idlest;
    for (size_t i = 0; i < cpus.size(); i++)
        if (share[i] <= least + kEqualShare) idlest.push_back(cpus[i]);
    return idlest[spread % idlest.size()];
}

} // namespace

int choose_host_cpu()
{
    std::vector<int> cpus = allowed_cpus();
    if (cpus.empty()) return -1;
    int fixed = fixed_cpu(cpus);
    return fixed != -2 ? fixed : measured_cpu(cpus);
}

void pin_to_host_cpu(pthread_t thread) { pin(thread, choose_host_cpu()); }

} // namespace hostk
