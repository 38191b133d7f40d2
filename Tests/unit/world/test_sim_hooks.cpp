// The extension registry: the order the simulator relies on when it builds
// the trace header, starts the world's parts and looks commands up.
#include <gtest/gtest.h>

#include "sim_registry.h"

namespace {

// Other world parts linked in may register columns too; these names are
// this test's own.
sim::ComponentRegistrar reg_b({"zz_test_b", [] { sim::add_trace_columns(300, {{"t_led", [] { return 1.0; }}}); },
                               nullptr});
// Adds its groups out of order (100, 300, 200), so a sorted header can't come from the order of
// the calls. Group 300 is shared with zz_test_b, whose registrar is defined first in this file and
// so constructed first; its t_led must therefore precede t_led2, although the part names sort the
// other way.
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
        // rfind with position 0 can match only at the start, so this keeps names beginning with
        // "t_" and drops the columns of other parts linked in.
        if (c.name.rfind("t_", 0) != 0) continue;
        mine.push_back(c.name);
        // Reads the value through the sorted list, to show that each name keeps its own closure
        // when groups are reordered.
        if (c.name == "t_grip") grip = c.value();
    }
    // Group 100 gives t_pos1 and t_vel1, 200 gives t_grip, and 300 gives t_led and then t_led2. A
    // second declaration would show up here as repeated names.
    EXPECT_EQ(mine, (std::vector<std::string>{"t_pos1", "t_vel1", "t_grip", "t_led", "t_led2"}));
    EXPECT_EQ(grip, 5.0);
}

TEST(SimHooks, CommandsCheckedAndRunByWord)
{
    int runs = 0;
    // The first callable runs the command, the second only checks it. Both get the command word as
    // a[0], so a valid call has size 2.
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
    // Checking must have no side effect: the run callable has not been entered yet.
    EXPECT_EQ(runs, 0);
    EXPECT_FALSE(sim::registry::check_command({"grip", "squeeze"}, err));
    // The checker supplies only the reason; the registry appends the usage text given at
    // registration.
    EXPECT_EQ(err, "grip takes press or release (usage: grip press|release)");
    EXPECT_FALSE(sim::registry::check_command({"wave"}, err));
    EXPECT_EQ(err, "unknown command 'wave'");
    // An empty word list has no a[0] to look up and must simply be refused.
    EXPECT_FALSE(sim::registry::run_command({}, err));
    EXPECT_TRUE(sim::registry::run_command({"grip", "release"}, err));
    EXPECT_EQ(runs, 1);
    // The run callable returns false here without writing err, so the registry supplies the
    // general "bad arguments" text instead of the checker's message.
    EXPECT_FALSE(sim::registry::run_command({"grip"}, err));
    EXPECT_EQ(err, "bad arguments (usage: grip press|release)");
}

TEST(SimHooks, OptionsFoundByNameDuplicatesRefused)
{
    sim::add_option({"motors", "N|none", "motors on the bus", [](const std::string &, std::string &) { return true; }});
    ASSERT_NE(sim::registry::find_option("motors"), nullptr);
    EXPECT_EQ(sim::registry::find_option("motors")->metavar, "N|none");
    // Lookup needs the whole name: a prefix of a registered option finds nothing.
    EXPECT_EQ(sim::registry::find_option("motor"), nullptr);
    // The death test runs the statement in a child process, so the abort ends only the child and
    // this process keeps its registry. The second argument is matched against the child's error
    // output.
    EXPECT_DEATH(sim::add_option({"motors", "", "", nullptr}), "option 'motors' registered twice");
}

TEST(SimHooks, PartDeclaredAndStartedAheadRunsOnceInItsPlace)
{
    // Static, so the start callable can count without capturing anything.
    static int starts = 0;
    sim::ComponentRegistrar early({"zz_test_early",
                                   [] {
                                       sim::add_option({"zz-early", "", "declared ahead",
                                                        [](const std::string &, std::string &) { return true; }});
                                   },
                                   [] { starts++; }});
    sim::add_option({"zz-first", "", "the program's own", [](const std::string &, std::string &) { return true; }});
    // Declares this one part between two direct add_option calls, so its option must land between
    // theirs. The later declare_all has to skip it.
    sim::registry::declare("zz_test_early");
    sim::add_option({"zz-last", "", "the program's own", [](const std::string &, std::string &) { return true; }});
    sim::registry::declare_all(); // would abort on a second "zz-early"
    std::vector<std::string> mine;
    for (const sim::OptionSpec &o : sim::registry::options())
        if (o.name.rfind("zz-", 0) == 0) mine.push_back(o.name);
    EXPECT_EQ(mine, (std::vector<std::string>{"zz-first", "zz-early", "zz-last"}));
    sim::registry::start("zz_test_early");
    // The second start of the same part must do nothing, which keeps the count at 1.
    sim::registry::start("zz_test_early");
    EXPECT_EQ(starts, 1);
}

// The one number reading of every option and command: the whole text, within
// the bounds, or refused with the value left as it was.
TEST(SimHooks, NumbersAreTheWholeTextAndWithinBounds)
{
    struct Real {
        // A std::string rather than a char pointer, because one row holds a NUL inside the text
        // and needs its length of 3 kept.
        std::string text;
        double lo, hi;
        bool ok;
        double value;
    };
    // Bounds are inclusive: 200 passes with a limit of 200, 200.001 does not. A leading blank is
    // accepted, a trailing one refused. Underflow reads as 0 (1e-400), while overflow, inf and nan
    // are refused. In the last row the literal is split because "\02" would be read as a single
    // octal escape.
    const Real reals[] = {
        {"1.5", 0, 10, true, 1.5},       {"-90", -90, 200, true, -90},   {"200", -90, 200, true, 200},
        {" 2", 0, 10, true, 2},          {"0x10", 0, 100, true, 16},     {"1e-400", 0, 1, true, 0},
        {"200.001", -90, 200, false, 0}, {"-0.5", 0, 10, false, 0},      {"", 0, 10, false, 0},
        {" ", 0, 10, false, 0},          {"10x", 0, 100, false, 0},      {"1 ", 0, 10, false, 0},
        {"nan", -1e9, 1e9, false, 0},    {"inf", 0, 1e308, false, 0},    {"1e999", 0, 1e308, false, 0},
        {std::string("1\0" "2", 3), 0, 10, false, 0},
    };
    for (const Real &c : reals) {
        // No row expects -7, so finding it afterwards proves that a refused text left the value
        // alone.
        double v = -7;
        EXPECT_EQ(sim::parse_number(c.text, c.lo, c.hi, v), c.ok) << "'" << c.text << "'";
        EXPECT_EQ(v, c.ok ? c.value : -7) << "'" << c.text << "'";
    }

    struct Int {
        const char *text;
        long long lo, hi;
        bool ok;
        long long value;
    };
    // Signed integers are read as decimal only: "010" is 10, and "0x3" and "2.0" are refused
    // because text remains after the first digit. The 20-digit row exceeds long long and must be
    // refused.
    const Int ints[] = {
        {"6", 1, 6, true, 6},      {"1", 1, 6, true, 1},      {"+3", 1, 6, true, 3},   {"-2", -5, 5, true, -2},
        {"010", 0, 20, true, 10},  {"7", 1, 6, false, 0},     {"0", 1, 6, false, 0},   {"0x3", 0, 6, false, 0},
        {"2.0", 0, 6, false, 0},   {"", 0, 6, false, 0},      {"99999999999999999999", 0, 1LL << 62, false, 0},
    };
    for (const Int &c : ints) {
        long long v = -7;
        EXPECT_EQ(sim::parse_number(c.text, c.lo, c.hi, v), c.ok) << "'" << c.text << "'";
        EXPECT_EQ(v, c.ok ? c.value : -7) << "'" << c.text << "'";
    }

    struct Unsigned {
        const char *text;
        uint64_t hi;
        bool ok;
        uint64_t value;
    };
    // Unsigned values follow C prefixes, so "010" is 8 here but 10 in the signed table. Signs are
    // refused outright: the C library's strtoull would turn "-1" into UINT64_MAX, which the bound
    // in that row would let through.
    const Unsigned words[] = {
        {"0xFFFFFFFF", 0xFFFFFFFF, true, 0xFFFFFFFF},
        {"0x100000000", 0xFFFFFFFF, false, 0},
        {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, false, 0},
        {"010", 100, true, 8},
        {"0", 0, true, 0},
        {"-1", UINT64_MAX, false, 0},
        {" -1", UINT64_MAX, false, 0},
        {"+1", UINT64_MAX, false, 0},
        {"0x", 100, false, 0},
        {"", 100, false, 0},
    };
    for (const Unsigned &c : words) {
        uint64_t v = 7;
        EXPECT_EQ(sim::parse_number(c.text, 0, c.hi, v), c.ok) << "'" << c.text << "'";
        EXPECT_EQ(v, c.ok ? c.value : 7) << "'" << c.text << "'";
    }
}

TEST(SimHooks, PathOptionsTakeAnyNameButAnEmptyOne)
{
    // Starts non-empty so that a refused empty name can be seen to leave it untouched.
    std::string file = "kept", folder;
    // The returned option writes to the string passed here when applied, so that string must
    // outlive the option.
    const sim::OptionSpec f = sim::file_option("can-log", "every frame", file);
    const sim::OptionSpec d = sim::folder_option("state", "the folder", folder);
    EXPECT_EQ(f.metavar, "FILE");
    EXPECT_EQ(d.metavar, "DIR");
    EXPECT_EQ(f.help, "every frame");
    std::string err;
    EXPECT_FALSE(f.apply("", err));
    EXPECT_EQ(err, "--can-log takes a file name");
    EXPECT_EQ(file, "kept");
    // Blanks and colons are part of the name and arrive unchanged.
    EXPECT_TRUE(f.apply("a b:c.log", err));
    EXPECT_EQ(file, "a b:c.log");
    EXPECT_FALSE(d.apply("", err));
    EXPECT_EQ(err, "--state takes a folder name");
    EXPECT_TRUE(d.apply("/tmp/x", err));
    EXPECT_EQ(folder, "/tmp/x");
}
