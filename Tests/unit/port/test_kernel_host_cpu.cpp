// The host CPU's claim: simulators started together take different CPUs,
// one more than there are CPUs runs unpinned, a claim ends with its process,
// and a claims folder that is not the user's own is not used.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <string>
#include <vector>

#include "host_cpu.h"

namespace {

std::vector<int> allowed()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int i = 0; i < CPU_SETSIZE; i++)
            if (CPU_ISSET(i, &set)) cpus.push_back(i);
    return cpus;
}

std::string temp_folder()
{
    std::string t = ::testing::TempDir() + "host_cpu_XXXXXX";
    return mkdtemp(&t[0]) ? t : "";
}

// A process that claims a CPU, reports it on a pipe and holds the claim
// until it is killed.
struct Claimer {
    pid_t pid = -1;
    int result = -1;
};

Claimer start_claimer()
{
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    Claimer c;
    c.pid = fork();
    if (c.pid == 0) {
        close(out[0]);
        int cpu = hostk::choose_host_cpu();
        (void)!write(out[1], &cpu, sizeof cpu);
        for (;;) pause();
    }
    close(out[1]);
    c.result = out[0];
    return c;
}

int claimed(Claimer &c)
{
    int cpu = -2;
    EXPECT_EQ(read(c.result, &cpu, sizeof cpu), (ssize_t)sizeof cpu);
    return cpu;
}

void end(Claimer &c)
{
    kill(c.pid, SIGKILL);
    int st = 0;
    waitpid(c.pid, &st, 0);
    close(c.result);
}

bool locked_by_another(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) return false;
    bool taken = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return taken;
}

} // namespace

TEST(HostCpu, ParallelSimulatorsTakeDifferentCpusAndOneTooManyRunsUnpinned)
{
    std::vector<int> cpus = allowed();
    if (cpus.size() < 2) GTEST_SKIP() << "needs two host CPUs";
    // Two CPUs for this test and its children, whatever the machine has.
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(cpus[0], &two);
    CPU_SET(cpus[1], &two);
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    const std::string dir = temp_folder();
    ASSERT_FALSE(dir.empty());
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    unsetenv("QSIM_HOST_CPU");

    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Started together: each samples the same idle CPUs.
        Claimer c[3] = {start_claimer(), start_claimer(), start_claimer()};
        std::multiset<int> got;
        for (Claimer &k : c) got.insert(claimed(k));
        EXPECT_EQ(got, (std::multiset<int>{-1, cpus[0], cpus[1]}));
        EXPECT_TRUE(locked_by_another(dir + "/quorbilant-sim-cpus/cpu" + std::to_string(cpus[0])));
        for (Claimer &k : c) end(k); // the claims end with their processes
    }
    EXPECT_FALSE(locked_by_another(dir + "/quorbilant-sim-cpus/cpu" + std::to_string(cpus[0])));
}

TEST(HostCpu, ClaimsGoToTheTemporaryFolderWithoutARuntimeFolderAndNotIntoAnotherOne)
{
    std::vector<int> cpus = allowed();
    ASSERT_FALSE(cpus.empty());
    const std::string tmp = temp_folder();
    ASSERT_FALSE(tmp.empty());
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("QSIM_HOST_CPU");
    setenv("TMPDIR", tmp.c_str(), 1);
    const std::string mine = tmp + "/quorbilant-sim-cpus-" + std::to_string(getuid());

    Claimer a = start_claimer();
    const int cpu = claimed(a);
    EXPECT_GE(cpu, 0);
    EXPECT_TRUE(locked_by_another(mine + "/cpu" + std::to_string(cpu)));
    end(a);

    // A folder others may write to, or a link to one, is not used: the CPU is
    // still chosen, without a claim.
    const std::string other = temp_folder();
    ASSERT_EQ(chmod(other.c_str(), 0777), 0);
    for (int how = 0; how < 2; how++) {
        SCOPED_TRACE(how == 0 ? "writable by all" : "a link");
        ASSERT_EQ(system(("rm -rf " + mine).c_str()), 0);
        if (how == 0) {
            ASSERT_EQ(mkdir(mine.c_str(), 0777), 0);
            ASSERT_EQ(chmod(mine.c_str(), 0777), 0);
        } else {
            ASSERT_EQ(symlink(other.c_str(), mine.c_str()), 0);
        }
        Claimer b = start_claimer();
        const int c = claimed(b);
        EXPECT_TRUE(c >= 0 && std::find(cpus.begin(), cpus.end(), c) != cpus.end()) << c;
        EXPECT_NE(access((mine + "/cpu" + std::to_string(c)).c_str(), F_OK), 0) << "claimed in it";
        end(b);
    }
}
