// The extension registry: the order the simulator relies on when it builds
// the trace header, starts the world's parts and looks commands up.
#include <gtest/gtest.h>

#include "sim_registry.h"

namespace {

// Other world parts linked in may register columns too; these names are
// this test's own.
sim::ComponentRegistrar reg_b({"zz_test_b", [] { sim::add_trace_columns(300, {{"t_led", [] { return 1.0; }}}); },
                               nullptr});
sim::ComponentRegistrar reg_a({"zz_test_a",
                               [] {
                                   sim::add_trace_columns(100, {{"t_pos1", [] { return 2.0; }},
                                                                {"t_vel1", [] { return 3.0; }}});
                                   sim::add_trace_columns(300, {{"t_led2", [] { return 4.0; }}});
                                   sim::add_trace_columns(200, {{"t_grip", [] { return 5.0; }}});
                               },
                               nullptr});

} // namespace

TEST(SimHooks, TraceGroupsInAscendingOrderRegistrationOrderWithin)
{
    sim::registry::declare_all();
    sim::registry::declare_all(); // once only: no column twice
    std::vector<std::string> mine;
    double grip = 0;
    for (const sim::TraceColumn &c : sim::registry::trace_columns()) {
        if (c.name.rfind("t_", 0) != 0) continue;
        mine.push_back(c.name);
        if (c.name == "t_grip") grip = c.value();
    }
    EXPECT_EQ(mine, (std::vector<std::string>{"t_pos1", "t_vel1", "t_grip", "t_led", "t_led2"}));
    EXPECT_EQ(grip, 5.0);
}

TEST(SimHooks, CommandsCheckedAndRunByWord)
{
    int runs = 0;
    sim::add_command(
        "grip", "grip press|release",
        [&](const std::vector<std::string> &a, std::string &) {
            runs++;
            return a.size() == 2;
        },
        [](const std::vector<std::string> &a, std::string &err) {
            if (a.size() == 2 && (a[1] == "press" || a[1] == "release")) return true;
            err = "grip takes press or release";
            return false;
        });
    std::string err;
    EXPECT_TRUE(sim::registry::check_command({"grip", "press"}, err));
    EXPECT_EQ(runs, 0);
    EXPECT_FALSE(sim::registry::check_command({"grip", "squeeze"}, err));
    EXPECT_EQ(err, "grip takes press or release (usage: grip press|release)");
    EXPECT_FALSE(sim::registry::check_command({"wave"}, err));
    EXPECT_EQ(err, "unknown command 'wave'");
    EXPECT_FALSE(sim::registry::run_command({}, err));
    EXPECT_TRUE(sim::registry::run_command({"grip", "release"}, err));
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(sim::registry::run_command({"grip"}, err));
    EXPECT_EQ(err, "bad arguments (usage: grip press|release)");
}

TEST(SimHooks, OptionsFoundByNameDuplicatesRefused)
{
    sim::add_option({"motors", "N|none", "motors on the bus", [](const std::string &, std::string &) { return true; }});
    ASSERT_NE(sim::registry::find_option("motors"), nullptr);
    EXPECT_EQ(sim::registry::find_option("motors")->metavar, "N|none");
    EXPECT_EQ(sim::registry::find_option("motor"), nullptr);
    EXPECT_DEATH(sim::add_option({"motors", "", "", nullptr}), "option 'motors' registered twice");
}

TEST(SimHooks, PartDeclaredAndStartedAheadRunsOnceInItsPlace)
{
    static int starts = 0;
    sim::ComponentRegistrar early({"zz_test_early",
                                   [] {
                                       sim::add_option({"zz-early", "", "declared ahead",
                                                        [](const std::string &, std::string &) { return true; }});
                                   },
                                   [] { starts++; }});
    sim::add_option({"zz-first", "", "the program's own", [](const std::string &, std::string &) { return true; }});
    sim::registry::declare("zz_test_early");
    sim::add_option({"zz-last", "", "the program's own", [](const std::string &, std::string &) { return true; }});
    sim::registry::declare_all(); // would abort on a second "zz-early"
    std::vector<std::string> mine;
    for (const sim::OptionSpec &o : sim::registry::options())
        if (o.name.rfind("zz-", 0) == 0) mine.push_back(o.name);
    EXPECT_EQ(mine, (std::vector<std::string>{"zz-first", "zz-early", "zz-last"}));
    sim::registry::start("zz_test_early");
    sim::registry::start("zz_test_early");
    EXPECT_EQ(starts, 1);
}
