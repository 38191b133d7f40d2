// The buffered output file: whole lines reach the file on a flush, a fresh
// file is emptied and a resumed one appended to, and a line left waiting
// reaches the file by itself while the kernel runs, with no further line to
// push it out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "cmsis_os2.h"
#include "host_kernel.h"
#include "output_file.h"

namespace {

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Output : public ::testing::Test {
protected:
    void TearDown() override { std::remove(path.c_str()); }

    void line(const std::string &text)
    {
        char *p = f.begin_line(text.size());
        std::memcpy(p, text.data(), text.size());
        f.end_line(p + text.size());
    }

    std::string path = ::testing::TempDir() + "output_file_" + std::to_string(getpid()) + ".txt";
    sim::OutputFile f;
};

TEST_F(Output, FlushWritesTheLinesAFreshFileIsEmptiedAResumedOneAppendedTo)
{
    std::string err;
    ASSERT_TRUE(f.open(path, false, err)) << err;
    EXPECT_TRUE(f.was_empty());
    line("a,1\n");
    f.write("b,2\n", 4);
    f.flush();
    EXPECT_EQ(read_file(path), "a,1\nb,2\n");

    // More than a buffer's worth: nothing lost or reordered on the way.
    std::string many;
    for (int i = 0; i < 20000; ++i) {
        const std::string l = std::to_string(i) + "\n";
        line(l);
        many += l;
    }
    f.close();
    EXPECT_EQ(read_file(path), "a,1\nb,2\n" + many);

    ASSERT_TRUE(f.open(path, true, err)) << err;
    EXPECT_FALSE(f.was_empty());
    line("c,3\n");
    f.close();
    EXPECT_EQ(read_file(path), "a,1\nb,2\n" + many + "c,3\n");

    ASSERT_TRUE(f.open(path, false, err)) << err;
    EXPECT_TRUE(f.was_empty());
    f.close();
    EXPECT_EQ(read_file(path), "");

    EXPECT_FALSE(f.open("/nonexistent-folder/x.txt", false, err));
    EXPECT_NE(err.find("No such file"), std::string::npos) << err;
}

TEST_F(Output, AWaitingLineReachesTheFileWhileTheKernelRuns)
{
    hostk::Options o;
    o.pacing = hostk::Pacing::Realtime;
    hostk::configure(o);
    ASSERT_EQ(osKernelInitialize(), osOK);
    std::string err;
    ASSERT_TRUE(f.open(path, false, err)) << err;
    line("alone\n");
    // The kernel idles in realtime pacing; the output's timer posts the
    // write to it. Bounded by the kernel's own clock, not by a host sleep.
    for (int i = 0; i < 100 && read_file(path).empty(); ++i) hostk::run_for(50 * hostk::kNsPerMs);
    EXPECT_EQ(read_file(path), "alone\n");
}

} // namespace
