// The robot parameters: the default text, partial texts with their number
// conversions and rejected entries, texts that are not parameter texts, the
// round trip through flash, the motor drivers load builds, and the kernel
// heap every parse must give back.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "arm_motor.h"
#include "flash_test_support.h"
#include "kernel_heap.h"
#include "param_storage.h"
#include "robot_para.h"

using flashtest::Board;
using flashtest::kDefaultText;

namespace {

std::unique_ptr<RobotPara> zeroed()
{
    std::unique_ptr<RobotPara> p(new RobotPara());
    p->axis_num = 6;
    return p;
}

std::unique_ptr<RobotPara> defaults()
{
    std::unique_ptr<RobotPara> p = zeroed();
    p->loadDefault();
    return p;
}

// Every field the text carries, equal (doubles exactly).
::testing::AssertionResult same(const RobotPara &a, const RobotPara &b)
{
    for (int i = 0; i < 6; i++) {
        const ServoInit_TypeDef &x = a.motor_paras[i], &y = b.motor_paras[i];
        if (a.axis_paras[i].max_joint_pos != b.axis_paras[i].max_joint_pos ||
            a.axis_paras[i].min_joint_pos != b.axis_paras[i].min_joint_pos ||
            a.axis_paras[i].drag_damping != b.axis_paras[i].drag_damping)
            return ::testing::AssertionFailure() << "joint " << i << " differs";
        if (x.model != y.model || x.id != y.id || x.mode != y.mode || x.master_id != y.master_id ||
            x.inverse != y.inverse || x.kp != y.kp || x.kd != y.kd)
            return ::testing::AssertionFailure() << "motor " << i << " differs: model " << x.model << "/" << y.model
                                                 << " id " << x.id << "/" << y.id << " kp " << x.kp << "/" << y.kp;
    }
    if (a.robot_scale != b.robot_scale || a.force_feedback_flag != b.force_feedback_flag ||
        a.force_type != b.force_type || a.friction_para1 != b.friction_para1 ||
        a.friction_para2 != b.friction_para2 || a.axis_num != b.axis_num || a.drag_vmax != b.drag_vmax)
        return ::testing::AssertionFailure() << "scalars differ: scale " << a.robot_scale << "/" << b.robot_scale
                                             << " force_type " << a.force_type << "/" << b.force_type;
    return ::testing::AssertionSuccess();
}

class Params : public Board {
protected:
    void SetUp() override
    {
        Board::SetUp();
        cJSON_init();
    }
    // Applies text on the board; returns setParamStr's result.
    bool apply(RobotPara &p, const std::string &text)
    {
        bool ok = false;
        on_board([&] {
            // Exactly the text's bytes, in a buffer of their size: a read
            // past them is an error the address sanitizer reports.
            std::unique_ptr<char[]> exact(new char[text.size() ? text.size() : 1]);
            std::memcpy(exact.get(), text.data(), text.size());
            ok = p.setParamStr(exact.get(), uint16_t(text.size()));
        });
        return ok;
    }
};

} // namespace

TEST_F(Params, DefaultTextIsTheDocumentedLine)
{
    std::unique_ptr<RobotPara> p = defaults();
    char buf[1024];
    bool ok = false;
    on_board([&] { ok = p->getParamStr(buf, sizeof buf); });
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::string(buf), kDefaultText);
    EXPECT_EQ(strlen(buf), 816u);

    // The text and its terminator must fit, with the one byte of margin the
    // parser's printing asks for.
    struct Case {
        uint16_t size;
        bool fits;
    };
    for (const Case &c : {Case{818, true}, Case{816, false}, Case{815, false}, Case{1, false}}) {
        std::vector<char> small(c.size, 'x');
        on_board([&] { ok = p->getParamStr(small.data(), c.size); });
        EXPECT_EQ(ok, c.fits) << c.size;
        if (c.fits) {
            EXPECT_EQ(std::string(small.data()), kDefaultText);
        }
    }
}

TEST_F(Params, LoadDefaultLeavesAxisCountDriversAndBuffer)
{
    std::unique_ptr<RobotPara> p = zeroed();
    p->axis_num = 4;
    CtrlMotorInterface *marker = reinterpret_cast<CtrlMotorInterface *>(p.get());
    p->axis_paras[2].ctr_motor_ptr = marker;
    std::memcpy(p->param_buf, "keep", 5);
    on_board([&] { p->loadDefault(); });
    EXPECT_EQ(p->axis_num, 4);
    EXPECT_EQ(p->axis_paras[2].ctr_motor_ptr, marker);
    EXPECT_STREQ(p->param_buf, "keep");
    EXPECT_EQ(p->motor_paras[5].master_id, 0x76);
    EXPECT_EQ(p->friction_para2, -2.0);
    EXPECT_NE(take_output().find("] load default param\r\n"), std::string::npos);
}

// Partial texts change only what they name, with the documented conversions.
TEST_F(Params, PartialTextsChangeOnlyTheirKeys)
{
    struct Case {
        const char *text;
        std::function<void(RobotPara &)> expect;
    };
    const Case cases[] = {
        {"{\"scale\":0.5}", [](RobotPara &e) { e.robot_scale = 0.5; }},
        {"{\"motors\":[{\"axis\":2,\"kp\":250}]}", [](RobotPara &e) { e.motor_paras[2].kp = 250; }},
        {"{\"motors\":[{\"id\":9.7,\"axis\":1}]}", [](RobotPara &e) { e.motor_paras[1].id = 9; }},
        {"{\"force_type\":2.9}", [](RobotPara &e) { e.force_type = 2; }},
        {"{\"force_type\":0.5}", [](RobotPara &e) { e.force_type = 0; }},
        {"{\"force_flag\":0.0}", [](RobotPara &e) { e.force_feedback_flag = false; }},
        {"{\"motors\":[{\"axis\":4,\"inverse\":0},{\"axis\":3,\"inverse\":2},{\"axis\":0,\"inverse\":0.5}]}",
         [](RobotPara &e) {
             e.motor_paras[4].inverse = false;
             e.motor_paras[3].inverse = true;
             e.motor_paras[0].inverse = true;
         }},
        // The entry's "axis" decides, not its place; the last entry wins.
        {"{\"joints\":[{\"axis\":5,\"max\":1.5},{\"axis\":5,\"max\":2.5,\"min\":-1}]}",
         [](RobotPara &e) {
             e.axis_paras[5].max_joint_pos = 2.5;
             e.axis_paras[5].min_joint_pos = -1;
         }},
        {"{\"motors\":[{\"axis\":0,\"model\":6006,\"mode\":512,\"master_id\":129,\"kd\":0.25}]}",
         [](RobotPara &e) {
             e.motor_paras[0].model = 6006;
             e.motor_paras[0].mode = 512;
             e.motor_paras[0].master_id = 129;
             e.motor_paras[0].kd = 0.25;
         }},
        // Wrong types and unknown keys change nothing.
        {"{\"scale\":\"0.5\",\"force_flag\":true,\"friction1\":null,\"motors\":[{\"axis\":1,\"kp\":[1]}],\"x\":{}}",
         [](RobotPara &) {}},
        {"{\"Scale\":0.5,\"MOTORS\":[{\"axis\":1,\"kp\":1}]}", [](RobotPara &) {}},
        {"[{\"scale\":0.5}]", [](RobotPara &) {}},
        {"{\"motors\":7,\"joints\":\"a\"}", [](RobotPara &) {}},
    };
    for (const Case &c : cases) {
        std::unique_ptr<RobotPara> p = defaults(), expected = defaults();
        p->force_feedback_flag = expected->force_feedback_flag = true;
        c.expect(*expected);
        EXPECT_TRUE(apply(*p, c.text)) << c.text;
        EXPECT_TRUE(same(*p, *expected)) << c.text;
    }
}

TEST_F(Params, EntryLogsItsAxisAndTheWholeMotorLine)
{
    std::unique_ptr<RobotPara> p = defaults();
    take_output();
    EXPECT_TRUE(apply(*p, "{\"motors\":[{\"axis\":2,\"kp\":250}],\"joints\":[{\"axis\":1,\"min\":-0.5}]}"));
    std::string out = take_output();
    EXPECT_NE(out.find("] set motor param axis:2\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("] motor model:4340, id:3, mode:256, master_id:115, inverse:1, kp:250.000000, kd:3.000000\r\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("] set joint param axis:1\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("] joint max:-6.280000, min:-0.500000\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("E/"), std::string::npos) << out;
}

// Entries without a usable axis are skipped with an error line; the rest of
// the text still applies.
TEST_F(Params, RejectedEntriesAreLoggedAndSkipped)
{
    struct Case {
        const char *text;
        const char *line;
    };
    const Case cases[] = {
        {"{\"motors\":[{\"kp\":1}],\"scale\":0.5}", "] set motor param failed!\r\n"},
        {"{\"motors\":[{\"axis\":-1,\"kp\":1}],\"scale\":0.5}", "] set motor param failed!\r\n"},
        {"{\"motors\":[{\"axis\":6,\"kp\":1}],\"scale\":0.5}", "] set motor param failed!\r\n"},
        {"{\"motors\":[{\"axis\":1e12,\"kp\":1}],\"scale\":0.5}", "] set motor param failed!\r\n"},
        {"{\"motors\":[{\"axis\":\"1\",\"kp\":1}],\"scale\":0.5}", "] set motor param failed!\r\n"},
        {"{\"joints\":[{\"axis\":7,\"max\":1}],\"scale\":0.5}", "] set joint param failed!\r\n"},
        {"{\"joints\":[{\"max\":1}],\"scale\":0.5}", "] set joint param failed!\r\n"},
    };
    for (const Case &c : cases) {
        std::unique_ptr<RobotPara> p = defaults(), expected = defaults();
        expected->robot_scale = 0.5;
        take_output();
        EXPECT_TRUE(apply(*p, c.text)) << c.text;
        std::string out = take_output();
        EXPECT_TRUE(same(*p, *expected)) << c.text;
        EXPECT_NE(out.find(c.line), std::string::npos) << c.text << "\n" << out;
        EXPECT_NE(out.find("E/PARAM"), std::string::npos) << out;
    }
}

TEST_F(Params, TextsThatDoNotParseChangeNothing)
{
    std::string deep(3000, '[');
    std::string huge = "{\"joints\":[" + std::string(1200, ' ') + "],\"scale\":";   // 1000+ bytes, cut short
    const std::string cases[] = {"{scale:0.5}", "", "{\"scale\":0.5", "{\"scale\":0.5,}", "\xff\xfe", deep,
                                 "{\"a\":" + deep, huge, "{\"motors\":[{\"axis\":1,\"kp\":\"\\"};
    for (const std::string &text : cases) {
        std::unique_ptr<RobotPara> p = defaults(), expected = defaults();
        take_output();
        EXPECT_FALSE(apply(*p, text)) << text.substr(0, 40);
        EXPECT_TRUE(same(*p, *expected)) << text.substr(0, 40);
        EXPECT_NE(take_output().find("E/cJson           ["), std::string::npos) << text.substr(0, 40);
    }
    // The report shows the rest of the text from where parsing stopped.
    for (const std::string text : {"{\"scale\":oops}", "{\"scale\":0.5,,}", "{\"a\":[1,2,}"}) {
        std::unique_ptr<RobotPara> p = defaults();
        take_output();
        EXPECT_FALSE(apply(*p, text));
        std::string out = take_output();
        size_t at = out.find("] Error before: ");
        ASSERT_NE(at, std::string::npos) << out;
        std::string rest = out.substr(at + 16, out.find("\r\n", at) - at - 16);
        ASSERT_LE(rest.size(), text.size()) << out;
        EXPECT_EQ(text.substr(text.size() - rest.size()), rest) << out;
        EXPECT_LT(rest.size(), text.size() - 5) << out;
    }
}

// Exactly size bytes count: what follows them is not part of the text.
TEST_F(Params, SizeBoundsTheText)
{
    std::unique_ptr<RobotPara> p = defaults();
    const char text[] = "{\"scale\":0.5}{\"scale\":0.7}";
    bool first = false, cut = true;
    on_board([&] {
        first = p->setParamStr(text, 13);
        cut = p->setParamStr("{\"force_type\":7}", 15);   // the closing brace left out
    });
    EXPECT_TRUE(first);
    EXPECT_FALSE(cut);
    EXPECT_EQ(p->robot_scale, 0.5);
    EXPECT_EQ(p->force_type, 1);
}

TEST_F(Params, ParsingGivesBackEveryHeapByte)
{
    std::unique_ptr<RobotPara> p = defaults();
    size_t before = 0, after = 0, min_seen = 0;
    char buf[1024];
    on_board([&] {
        before = xPortGetFreeHeapSize();
        EXPECT_TRUE(p->setParamStr(kDefaultText.data(), uint16_t(kDefaultText.size())));
        EXPECT_TRUE(p->getParamStr(buf, sizeof buf));
        EXPECT_FALSE(p->setParamStr("{\"motors\":[{\"axis\":1,", 21));
        min_seen = xPortGetMinimumEverFreeHeapSize();
        after = xPortGetFreeHeapSize();
    });
    EXPECT_EQ(before, after);
    EXPECT_LT(min_seen, before) << "the parser's nodes did not come from the kernel heap";
}

TEST_F(Params, SavedParametersComeBackAfterARestart)
{
    std::unique_ptr<RobotPara> p = defaults();
    bool saved = false, loaded = false;
    EXPECT_TRUE(apply(*p, "{\"scale\":0.5,\"motors\":[{\"axis\":3,\"kd\":0.125}]}"));
    on_board([&] { saved = p->saveLocal(); });
    ASSERT_TRUE(saved);
    // The record's text is what getParamStr prints.
    std::string text(reinterpret_cast<const char *>(norflash::image()) + 6, norflash::image()[2] | norflash::image()[3] << 8);
    EXPECT_NE(text.find("\"scale\":0.5,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"kd\":0.125}"), std::string::npos) << text;

    // Loaded as a board loads it, from the defaults: the keys printed only
    // when not their default come back too.
    std::unique_ptr<RobotPara> q = defaults();
    on_board([&] { loaded = q->loadLocal(); });
    EXPECT_TRUE(loaded);
    EXPECT_TRUE(same(*p, *q));
}

TEST_F(Params, LoadLocalReportsMissingAndUnusableRecords)
{
    std::unique_ptr<RobotPara> p = zeroed();
    bool loaded = true;
    on_board([&] { loaded = p->loadLocal(); });
    EXPECT_FALSE(loaded);
    EXPECT_NE(take_output().find("] Load local param failed!\r\n"), std::string::npos);

    // A record whose text is not JSON.
    on_board([&] { ASSERT_TRUE(StorageParamSave("{nope", 5)); });
    take_output();
    on_board([&] { loaded = p->loadLocal(); });
    EXPECT_FALSE(loaded);
    std::string out = take_output();
    EXPECT_NE(out.find("] Error before: "), std::string::npos) << out;
    EXPECT_NE(out.find("] Set param failed!\r\n"), std::string::npos) << out;
}

// Long numbers grow the text past what a record holds (1016 bytes) or past
// the 1024-byte buffer; neither touches the flash, and both say so.
TEST_F(Params, SaveLocalRefusesATextTooLongForTheRecord)
{
    struct Case {
        int long_kd;          // axes whose kd gets a long number
        size_t min_len, max_len;
    };
    for (const Case &c : {Case{3, 1017, 1022}, Case{6, 1023, 2000}}) {
        std::unique_ptr<RobotPara> p = defaults();
        for (int i = 0; i < 6; i++) {
            // Exact in binary, so they print as written.
            p->axis_paras[i].max_joint_pos = p->axis_paras[i].min_joint_pos = -1234567.0625;
            p->motor_paras[i].kp = -1234567.0625;
        }
        for (int i = 0; i < c.long_kd; i++) p->motor_paras[i].kd = -1234567.0625;
        p->motor_paras[c.long_kd % 6].kd = -12.0625;
        std::vector<char> big(4096);
        bool printed = false, saved = true;
        on_board([&] { printed = p->getParamStr(big.data(), uint16_t(big.size())); });
        ASSERT_TRUE(printed);
        size_t len = strlen(big.data());
        ASSERT_GE(len, c.min_len);
        ASSERT_LE(len, c.max_len);
        take_output();
        norflash::clear_log();
        on_board([&] { saved = p->saveLocal(); });
        EXPECT_FALSE(saved) << len;
        EXPECT_EQ(norflash::erase_count(), 0u);
        EXPECT_TRUE(norflash::programs().empty());
        std::string out = take_output();
        EXPECT_NE(out.find("] param text longer than the 1016 bytes a record holds\r\n"), std::string::npos) << out;
        EXPECT_NE(out.find("] save param failed!\r\n"), std::string::npos) << len << out;
    }
}

// load builds one driver per axis from the loaded settings; a stored text
// that names only some keys keeps the defaults for the rest.
TEST_F(Params, LoadBuildsTheSixDrivers)
{
    struct Case {
        const char *stored;   // nullptr: erased flash
        uint32_t model_axis0;
        bool defaults_line;
    };
    const Case cases[] = {{nullptr, 4340, true},
                          {"{\"scale\":0.5,\"motors\":[{\"axis\":0,\"model\":6006,\"id\":9}]}", 6006, false}};
    for (const Case &c : cases) {
        norflash::use_memory();
        if (c.stored) on_board([&] { ASSERT_TRUE(StorageParamSave(c.stored, uint16_t(strlen(c.stored)))); });
        std::unique_ptr<RobotPara> p = zeroed();
        take_output();
        on_board([&] { p->load(); });
        std::string out = take_output();
        EXPECT_EQ(out.find("] load default param\r\n") != std::string::npos, c.defaults_line) << out;
        for (int i = 0; i < 6; i++) {
            ASSERT_NE(p->axis_paras[i].ctr_motor_ptr, nullptr);
            ArmMotor *m = static_cast<ArmMotor *>(p->axis_paras[i].ctr_motor_ptr);
            EXPECT_EQ(m->nodeID_, p->motor_paras[i].id);
            EXPECT_EQ(m->inverse_direction_, p->motor_paras[i].inverse);
            EXPECT_EQ(uint32_t(m->model()), p->motor_paras[i].model);
            EXPECT_NE(m->model(), 0);
        }
        EXPECT_EQ(p->motor_paras[0].model, c.model_axis0);
        EXPECT_EQ(p->motor_paras[5].model, 4310u);
        EXPECT_EQ(p->axis_num, 6);
        // Drivers live for the whole run on the board; here the test ends.
        for (int i = 0; i < 6; i++) delete p->axis_paras[i].ctr_motor_ptr;
    }
}

// Each number prints with the fewest digits that read back as the same
// double, so what was saved is what loads; integers stay integers.
TEST_F(Params, NumbersPrintShortestAndReadBackExactly)
{
    struct Case {
        double value;
        const char *printed;
        bool in_range; // of the key it lands in; otherwise a load keeps the default
    };
    const Case cases[] = {
        {0.30000000000000004, "0.30000000000000004", true},   // 15 digits read back as 0.3
        {1.7976931348623157e308, "1.7976931348623157e+308", false},   // 15 digits overflow to infinity
        {-1.7976931348623157e308, "-1.7976931348623157e+308", false},
        {4.9406564584124654e-324, "4.94065645841247e-324", true},     // the smallest subnormal: 15 digits suffice
        {2.2250738585072014e-308, "2.2250738585072014e-308", true},
        {1.0 / 3.0, "0.3333333333333333", true},                      // 16 digits
        {0.1, "0.1", true},
        {0.2, "0.2", true},
        {-2.0, "-2", true},
        {-0.0, "-0", true},
        {2147483647.0, "2147483647", false},
        {2147483648.0, "2147483648", false},
        {1e21, "1e+21", false},
        {9007199254740993.0, "9007199254740992", false},               // as the double holds it
    };
    // Each value in turn in a top-level key, a motor's and a joint's.
    const char *const where[] = {"friction1", "kp", "max"};
    int n = 0;
    for (const Case &c : cases) {
        std::unique_ptr<RobotPara> p = defaults();
        double &field = n % 3 == 0 ? p->friction_para1 : n % 3 == 1 ? p->motor_paras[2].kp : p->axis_paras[4].max_joint_pos;
        const std::string key = std::string("\"") + where[n % 3] + "\":";
        n++;
        field = c.value;
        char buf[1024];
        bool ok = false, saved = false, loaded = false;
        on_board([&] { ok = p->getParamStr(buf, sizeof buf); });
        ASSERT_TRUE(ok) << c.printed;
        std::string text(buf);
        size_t at = text.find(key, key == "\"kp\":" ? text.find("\"axis\":2,\"model\"") : text.find("{\"axis\":4,"));
        ASSERT_NE(at, std::string::npos) << text;
        std::string shown = text.substr(at + key.size(), text.find_first_of(",}", at) - at - key.size());
        EXPECT_EQ(shown, c.printed);

        // Through flash and back into fresh parameters: bit for bit.
        norflash::use_memory();
        on_board([&] { saved = p->saveLocal(); });
        ASSERT_TRUE(saved) << c.printed;
        std::unique_ptr<RobotPara> q = defaults();
        q->friction_para1 = q->motor_paras[2].kp = q->axis_paras[4].max_joint_pos = 99;
        take_output();
        on_board([&] { loaded = q->loadLocal(); });
        ASSERT_TRUE(loaded);
        const bool kept_default = take_output().find("] stored param not usable, kept the default: ") != std::string::npos;
        EXPECT_EQ(kept_default, !c.in_range) << c.printed;
        if (!c.in_range) {
            field = n % 3 == 1 ? 0.2 : n % 3 == 2 ? 500.0 : -6.28; // the key's default
        }
        EXPECT_TRUE(same(*p, *q)) << c.printed;
        EXPECT_EQ(std::signbit(q->friction_para1), std::signbit(p->friction_para1)) << c.printed;
    }
}

// A number that overflows to infinity cannot be stored: the whole text is
// refused with a line naming the key, and nothing changes.
TEST_F(Params, SetRefusesANumberThatCannotBeStored)
{
    struct Case {
        const char *text;
        const char *line;
    };
    const Case cases[] = {
        {"{\"scale\":1e999}", "] set param refused: scale is not a number a record can hold\r\n"},
        {"{\"scale\":0.5,\"friction2\":-1e400}", "] set param refused: friction2 is not a number a record can hold\r\n"},
        {"{\"scale\":0.5,\"motors\":[{\"axis\":2,\"kp\":250,\"kd\":1e309}]}",
         "] set param refused: kd of axis 2 is not a number a record can hold\r\n"},
        {"{\"joints\":[{\"axis\":1,\"min\":-1}, {\"axis\":4,\"max\":-1.8e308}]}",
         "] set param refused: max of axis 4 is not a number a record can hold\r\n"},
    };
    for (const Case &c : cases) {
        std::unique_ptr<RobotPara> p = defaults(), expected = defaults();
        take_output();
        EXPECT_FALSE(apply(*p, c.text)) << c.text;
        EXPECT_TRUE(same(*p, *expected)) << c.text;
        EXPECT_NE(take_output().find(c.line), std::string::npos) << c.text;
    }
}

// A record written before numbers printed exactly can hold one that reads
// as infinity: it still loads, that key keeps its default, and the log says so.
TEST_F(Params, StoredTextWithAnOverflowingNumberStillLoads)
{
    const std::string stored =
        "{\"motors\":[{\"axis\":1,\"kp\":1.79769313486232e+308,\"kd\":2}],\"scale\":1.79769313486232e+308,"
        "\"friction1\":0.25}";
    on_board([&] { ASSERT_TRUE(StorageParamSave(stored.data(), uint16_t(stored.size()))); });
    std::unique_ptr<RobotPara> p = defaults(), expected = defaults();
    expected->motor_paras[1].kd = 2;
    expected->friction_para1 = 0.25;
    bool loaded = false;
    take_output();
    on_board([&] { loaded = p->loadLocal(); });
    EXPECT_TRUE(loaded);
    EXPECT_TRUE(same(*p, *expected));
    const std::string out = take_output();
    EXPECT_NE(out.find("] stored param not usable, kept the default: kp of axis 1 is not a number a record can hold\r\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("] stored param not usable, kept the default: scale is not a number a record can hold\r\n"),
              std::string::npos)
        << out;
}

// A set that would make the text longer than a record holds (1016 bytes) is
// refused with a line, and nothing changes; up to exactly 1016 it is taken.
TEST_F(Params, SetRefusesATextLongerThanARecordHolds)
{
    // 24 characters where the defaults print 5 ("-6.28") and 4 ("6.28").
    const std::string x = "-1.2345678901234567e-300";
    auto joints = [&](int axes, const std::string &last_max) {
        std::string t = "{\"joints\":[";
        for (int i = 0; i < axes; i++) t += "{\"axis\":" + std::to_string(i) + ",\"max\":" + x + ",\"min\":" + x + "},";
        return t + "{\"axis\":5,\"max\":" + last_max + "}]}";
    };
    struct Case {
        std::string text;
        size_t length;   // of the resulting text; 0: refused
    };
    const Case cases[] = {
        {joints(5, "-6.28"), 1011},
        {joints(5, "-6.2812345"), 1016},
        {joints(5, "-6.28123456"), 0},
        {joints(5, x), 0},
    };
    for (const Case &c : cases) {
        std::unique_ptr<RobotPara> p = defaults(), expected = defaults();
        take_output();
        bool ok = apply(*p, c.text);
        std::string out = take_output();
        char buf[1024];
        bool printed = false;
        on_board([&] { printed = p->getParamStr(buf, sizeof buf); });
        ASSERT_TRUE(printed);
        if (c.length == 0) {
            EXPECT_FALSE(ok) << c.text;
            EXPECT_TRUE(same(*p, *expected)) << c.text;
            EXPECT_NE(out.find("] set param refused: the text would be longer than the 1016 bytes a record holds\r\n"),
                      std::string::npos)
                << out;
        } else {
            EXPECT_TRUE(ok) << c.text;
            EXPECT_EQ(strlen(buf), c.length) << c.text;
            EXPECT_EQ(p->axis_paras[0].min_joint_pos, -1.2345678901234567e-300);
            EXPECT_EQ(out.find("refused"), std::string::npos) << out;
        }
    }
}

// The two timing keys: whole milliseconds within their ranges are taken and
// printed (only when not the default, so a board that never had them set
// prints the text it always has); anything else refuses the text with a
// line. Both survive a save and a load.
TEST_F(Params, TimingKeysTakenInRangePrintedUnlessDefaultAndSaved)
{
    struct Case {
        const char *text;
        uint32_t period, timeout; // afterwards
        bool refused_line;
    };
    const Case cases[] = {
        {"{\"state_period_ms\":5}", 5, 200, false},
        {"{\"state_period_ms\":1000,\"force_timeout_ms\":2000}", 1000, 2000, false},
        {"{\"force_timeout_ms\":10}", 30, 10, false},
        {"{\"state_period_ms\":4}", 30, 200, true},
        {"{\"state_period_ms\":1001}", 30, 200, true},
        {"{\"state_period_ms\":7.5}", 30, 200, true},
        {"{\"state_period_ms\":-30}", 30, 200, true},
        {"{\"force_timeout_ms\":9}", 30, 200, true},
        {"{\"force_timeout_ms\":2001}", 30, 200, true},
        {"{\"scale\":0.5,\"force_timeout_ms\":60000}", 30, 200, true},
        {"{\"force_timeout_ms\":1e300}", 30, 200, true},
        {"{\"state_period_ms\":\"5\"}", 30, 200, false},
    };
    for (const Case &c : cases) {
        std::unique_ptr<RobotPara> p = defaults();
        (void)take_output();
        EXPECT_EQ(apply(*p, c.text), !c.refused_line) << c.text;
        EXPECT_EQ(p->robot_scale, 0.2) << c.text;
        const std::string out = take_output();
        EXPECT_EQ(p->state_period_ms, c.period) << c.text;
        EXPECT_EQ(p->force_timeout_ms, c.timeout) << c.text;
        EXPECT_EQ(out.find("must be a whole number from") != std::string::npos, c.refused_line) << c.text << out;

        char buf[1024];
        bool ok = false;
        on_board([&] { ok = p->getParamStr(buf, sizeof buf); });
        ASSERT_TRUE(ok);
        const std::string text(buf);
        EXPECT_EQ(text.find("state_period_ms") != std::string::npos, c.period != 30) << text;
        EXPECT_EQ(text.find("force_timeout_ms") != std::string::npos, c.timeout != 200) << text;
        if (c.period == 30 && c.timeout == 200) {
            EXPECT_EQ(text, kDefaultText);
        }
    }

    std::unique_ptr<RobotPara> p = defaults();
    EXPECT_TRUE(apply(*p, "{\"state_period_ms\":5,\"force_timeout_ms\":500}"));
    bool saved = false, loaded = false;
    on_board([&] { saved = p->saveLocal(); });
    ASSERT_TRUE(saved);
    std::unique_ptr<RobotPara> q = defaults();
    on_board([&] { loaded = q->loadLocal(); });
    EXPECT_TRUE(loaded);
    EXPECT_EQ(q->state_period_ms, 5u);
    EXPECT_EQ(q->force_timeout_ms, 500u);
    // Back to the defaults: the keys leave the text again.
    EXPECT_TRUE(apply(*q, "{\"state_period_ms\":30,\"force_timeout_ms\":200}"));
    char buf[1024];
    bool ok = false;
    on_board([&] { ok = q->getParamStr(buf, sizeof buf); });
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::string(buf), kDefaultText);
}

// Every setting the arm is run with is taken: the whole default text (limits
// stored with max below min), the documented examples, the ends of each
// range and what people tune to.
TEST_F(Params, EverySensibleSettingIsTaken)
{
    struct Case {
        std::string text;
        const char *shows; // in the resulting text
    };
    const Case cases[] = {
        {kDefaultText, "\"max\":-6.28,\"min\":6.28"},
        {"{\"scale\":0.5,\"motors\":[{\"axis\":2,\"kp\":250}]}", "\"kp\":250"},
        {"{\"scale\":1}", "\"scale\":1,"},
        {"{\"scale\":0}", "\"scale\":0,"},
        {"{\"friction2\":-2.0,\"friction1\":0.2}", "\"friction2\":-2,"},
        {"{\"motors\":[{\"axis\":0,\"kp\":500,\"kd\":0},{\"axis\":1,\"kp\":0,\"kd\":5}]}", "\"kp\":0,\"kd\":5}"},
        {"{\"joints\":[{\"axis\":1,\"max\":1.5,\"min\":-1.5},{\"axis\":2,\"max\":6.283185307179586}]}",
         "\"max\":6.283185307179586"},
        {"{\"motors\":[{\"axis\":3,\"model\":6006,\"mode\":512}]}", "\"model\":6006,\"id\":4,\"mode\":512"},
        {"{\"motors\":[{\"axis\":5,\"id\":7,\"master_id\":119}]}", "\"id\":7,\"mode\":256,\"master_id\":119"},
        // Two motors trade identifiers in one text.
        {"{\"motors\":[{\"axis\":0,\"id\":2,\"master_id\":114},{\"axis\":1,\"id\":1,\"master_id\":113}]}",
         "{\"axis\":0,\"model\":4340,\"id\":2,\"mode\":256,\"master_id\":114"},
        {"{\"force_type\":0,\"force_flag\":1}", "\"force_type\":0,\"force_flag\":1"},
        {"{\"state_period_ms\":1000,\"force_timeout_ms\":2000}", "\"state_period_ms\":1000,\"force_timeout_ms\":2000"},
    };
    for (const Case &c : cases) {
        std::unique_ptr<RobotPara> p = defaults();
        take_output();
        EXPECT_TRUE(apply(*p, c.text)) << c.text;
        const std::string out = take_output();
        EXPECT_EQ(out.find("E/"), std::string::npos) << c.text << "\n" << out;
        char buf[1024];
        bool ok = false;
        on_board([&] { ok = p->getParamStr(buf, sizeof buf); });
        ASSERT_TRUE(ok);
        EXPECT_NE(std::string(buf).find(c.shows), std::string::npos) << c.text << "\n" << buf;
    }
}

// A value outside its key's range, or motor identifiers that clash, refuse
// the whole text with a line naming the key and its range; nothing changes.
TEST_F(Params, ValuesOutsideTheirRangeRefuseTheWholeText)
{
    struct Case {
        const char *text;
        const char *line; // after "set param refused: "
    };
    const Case cases[] = {
        {"{\"scale\":1e300}", "scale must be from 0 to 1, not 1e+300"},
        {"{\"scale\":-0.5}", "scale must be from 0 to 1, not -0.5"},
        {"{\"scale\":1.01}", "scale must be from 0 to 1, not 1.01"},
        {"{\"friction1\":11}", "friction1 must be from -10 to 10, not 11"},
        {"{\"force_type\":-1e300}", "force_type must be from 0 to 255, not -1e+300"},
        {"{\"force_type\":-1}", "force_type must be from 0 to 255, not -1"},
        {"{\"force_flag\":256}", "force_flag must be from 0 to 255, not 256"},
        {"{\"joints\":[{\"axis\":0,\"max\":7}]}", "max of axis 0 must be from -6.3 to 6.3, not 7"},
        {"{\"joints\":[{\"axis\":5,\"min\":-1e300}]}", "min of axis 5 must be from -6.3 to 6.3, not -1e+300"},
        {"{\"motors\":[{\"axis\":1,\"id\":1e300}]}", "id of axis 1 must be from 1 to 255, not 1e+300"},
        {"{\"motors\":[{\"axis\":1,\"id\":65537}]}", "id of axis 1 must be from 1 to 255, not 65537"},
        {"{\"motors\":[{\"axis\":1,\"id\":256}]}", "id of axis 1 must be from 1 to 255, not 256"},
        {"{\"motors\":[{\"axis\":1,\"id\":0}]}", "id of axis 1 must be from 1 to 255, not 0"},
        {"{\"motors\":[{\"axis\":2,\"master_id\":2048}]}", "master_id of axis 2 must be from 1 to 2047, not 2048"},
        {"{\"motors\":[{\"axis\":1,\"model\":1234}]}", "model of axis 1 must be 4310, 4340 or 6006, not 1234"},
        {"{\"motors\":[{\"axis\":1,\"model\":0}]}", "model of axis 1 must be 4310, 4340 or 6006, not 0"},
        {"{\"motors\":[{\"axis\":4,\"mode\":0}]}", "mode of axis 4 must be 256 or 512, not 0"},
        {"{\"motors\":[{\"axis\":4,\"inverse\":-1}]}", "inverse of axis 4 must be from 0 to 255, not -1"},
        {"{\"motors\":[{\"axis\":3,\"kp\":501}]}", "kp of axis 3 must be from 0 to 500, not 501"},
        {"{\"motors\":[{\"axis\":3,\"kp\":-1}]}", "kp of axis 3 must be from 0 to 500, not -1"},
        {"{\"motors\":[{\"axis\":3,\"kd\":5.5}]}", "kd of axis 3 must be from 0 to 5, not 5.5"},
        // One bad value among good ones: nothing of the text is taken.
        {"{\"scale\":0.5,\"motors\":[{\"axis\":2,\"kp\":250,\"kd\":-0.1}]}", "kd of axis 2 must be from 0 to 5, not -0.1"},
        // The identifiers as a set.
        {"{\"motors\":[{\"axis\":1,\"id\":1}]}", "id of axis 1 (1) is axis 0's too"},
        {"{\"motors\":[{\"axis\":5,\"master_id\":120}]}", "master_id of axis 5 (0x78) has the reply slot of axis 0's (0x71)"},
        {"{\"motors\":[{\"axis\":2,\"master_id\":257}]}", "master_id of axis 2 (0x101) is a command identifier of axis 0"},
        {"{\"motors\":[{\"axis\":0,\"id\":116}]}", "master_id of axis 3 (0x74) is a command identifier of axis 0"},
    };
    for (const Case &c : cases) {
        std::unique_ptr<RobotPara> p = defaults(), expected = defaults();
        take_output();
        EXPECT_FALSE(apply(*p, c.text)) << c.text;
        EXPECT_TRUE(same(*p, *expected)) << c.text;
        const std::string out = take_output();
        EXPECT_NE(out.find(std::string("] set param refused: ") + c.line + "\r\n"), std::string::npos)
            << c.text << "\n" << out;
    }
}

// A stored record with values outside their ranges still loads: each such
// key keeps its default, with a line; clashing identifiers give every motor
// its default identifiers.
TEST_F(Params, StoredValuesOutsideTheirRangeKeepTheirDefaults)
{
    const std::string stored = "{\"joints\":[{\"axis\":2,\"max\":9,\"min\":-1}],\"motors\":[{\"axis\":1,\"kp\":900,"
                               "\"kd\":2},{\"axis\":4,\"id\":9,\"master_id\":120}],\"scale\":0.5,"
                               "\"force_timeout_ms\":60000}";
    on_board([&] { ASSERT_TRUE(StorageParamSave(stored.data(), uint16_t(stored.size()))); });
    std::unique_ptr<RobotPara> p = defaults(), expected = defaults();
    p->force_timeout_ms = 500;
    p->motor_paras[1].kp = 100;
    expected->axis_paras[2].min_joint_pos = -1;
    expected->motor_paras[1].kd = 2;
    expected->robot_scale = 0.5;
    bool loaded = false;
    take_output();
    on_board([&] { loaded = p->loadLocal(); });
    EXPECT_TRUE(loaded);
    EXPECT_TRUE(same(*p, *expected));
    EXPECT_EQ(p->force_timeout_ms, 200u);
    const std::string out = take_output();
    for (const char *line : {"max of axis 2 must be from -6.3 to 6.3, not 9", "kp of axis 1 must be from 0 to 500, not 900",
                             "force_timeout_ms must be a whole number from 10 to 2000, not 60000"}) {
        EXPECT_NE(out.find(std::string("] stored param not usable, kept the default: ") + line + "\r\n"),
                  std::string::npos)
            << line << "\n" << out;
    }
    EXPECT_NE(out.find("] stored param not usable, kept the default identifiers of every motor: master_id of axis 4 "
                       "(0x78) has the reply slot of axis 0's (0x71)\r\n"),
              std::string::npos)
        << out;
}

// The drag's keys: "damping" in a joint's entry and "drag_vmax", taken within
// their ranges and printed only when not the default (the default text stays
// the documented line); from the console a value outside is refused whole,
// naming the key and the range; a stored one keeps the value before for that
// key and loads the rest.
TEST_F(Params, DragKeysTakenInRangeRefusedOutsideAndStoredTextsLoad)
{
    struct Case {
        const char *text;
        bool taken;
        const char *line; // the refusal, or empty
    };
    const Case cases[] = {
        {"{\"joints\":[{\"axis\":1,\"damping\":0.8}],\"drag_vmax\":2.5}", true, ""},
        {"{\"joints\":[{\"axis\":4,\"damping\":0}],\"drag_vmax\":0.1}", true, ""},
        {"{\"joints\":[{\"axis\":1,\"damping\":5.5}]}", false, "damping of axis 1 must be from 0 to 5"},
        {"{\"joints\":[{\"axis\":2,\"damping\":-0.1}],\"scale\":0.5}", false,
         "damping of axis 2 must be from 0 to 5"},
        {"{\"drag_vmax\":0}", false, "drag_vmax must be from 0.1 to 10"},
        {"{\"drag_vmax\":1e300}", false, "drag_vmax must be from 0.1 to 10"},
    };
    for (const Case &c : cases) {
        std::unique_ptr<RobotPara> p = defaults(), before = defaults();
        (void)take_output();
        EXPECT_EQ(apply(*p, c.text), c.taken) << c.text;
        const std::string out = take_output();
        if (!c.taken) {
            EXPECT_TRUE(same(*p, *before)) << c.text;
            EXPECT_NE(out.find(std::string("] set param refused: ") + c.line), std::string::npos) << out;
            continue;
        }
        char buf[1024];
        bool ok = false;
        on_board([&] { ok = p->getParamStr(buf, sizeof buf); });
        ASSERT_TRUE(ok);
        std::unique_ptr<RobotPara> q = defaults();
        EXPECT_TRUE(apply(*q, buf)) << buf;
        EXPECT_TRUE(same(*p, *q)) << buf;
        EXPECT_NE(std::string(buf), kDefaultText);
    }
    std::unique_ptr<RobotPara> p = defaults();
    EXPECT_EQ(p->axis_paras[1].drag_damping, 0.4);
    EXPECT_EQ(p->axis_paras[5].drag_damping, 0.05);
    EXPECT_EQ(p->drag_vmax, 1.5);
    EXPECT_TRUE(apply(*p, "{\"joints\":[{\"axis\":1,\"damping\":0.4}],\"drag_vmax\":1.5}"));
    char buf[1024];
    bool ok = false;
    on_board([&] { ok = p->getParamStr(buf, sizeof buf); });
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::string(buf), kDefaultText);

    // Stored with a value outside: the rest loads, that key keeps its default.
    const std::string stored = "{\"joints\":[{\"axis\":0,\"damping\":9}],\"drag_vmax\":3,\"scale\":0.3}";
    on_board([&] { ASSERT_TRUE(StorageParamSave(stored.data(), uint16_t(stored.size()))); });
    std::unique_ptr<RobotPara> q = defaults();
    bool loaded = false;
    (void)take_output();
    on_board([&] { loaded = q->loadLocal(); });
    EXPECT_TRUE(loaded);
    EXPECT_EQ(q->axis_paras[0].drag_damping, 0.4);
    EXPECT_EQ(q->drag_vmax, 3.0);
    EXPECT_EQ(q->robot_scale, 0.3);
    EXPECT_NE(take_output().find("] stored param not usable, kept the default: damping of axis 0 must be from 0 to 5, not 9\r\n"),
              std::string::npos);
}

// The hosts allowed to take control: a text key of up to four addresses,
// printed only when set, saved and loaded; anything else is refused whole,
// and a stored text that carries one loads the rest with any host allowed.
TEST_F(Params, ControlHostsTakenRefusedPrintedAndStored)
{
    std::unique_ptr<RobotPara> p = defaults();
    for (const char *bad : {"\"1.2.3\"", "\"1.2.3.4,\"", "\",1.2.3.4\"", "\"1.2.3.256\"", "\"01.2.3.4x\"",
                            "\"1.2.3.4,5.6.7.8,9.10.11.12,13.14.15.16,1.1.1.1\"", "\"+1.2.3.4\"", "\"1.2.3.0004\"",
                            "7", "[\"1.2.3.4\"]", "null"}) {
        take_output();
        EXPECT_FALSE(apply(*p, std::string("{\"scale\":0.5,\"control_hosts\":") + bad + "}")) << bad;
        EXPECT_NE(take_output().find("set param refused: control_hosts must be up to 4 IPv4 addresses separated by "
                                     "commas (\"\": any host)"),
                  std::string::npos)
            << bad;
        EXPECT_EQ(p->control_hosts.n, 0u) << bad;
        EXPECT_EQ(p->robot_scale, 0.2) << "refused whole: " << bad;
    }
    EXPECT_TRUE(apply(*p, "{\"control_hosts\":\"10.0.0.1,192.168.23.255,0.0.0.0,255.255.255.255\"}"));
    ASSERT_EQ(p->control_hosts.n, 4u);
    EXPECT_EQ(p->control_hosts.addr[1], 0xC0A817FFu);
    EXPECT_TRUE(controlHostsAllow(p->control_hosts, 0x0A000001u));
    EXPECT_FALSE(controlHostsAllow(p->control_hosts, 0x0A000002u));
    char text[ROBOT_PARAM_BUF_SIZE];
    ASSERT_TRUE(p->getParamStr(text, sizeof text));
    EXPECT_NE(std::string(text).find(",\"control_hosts\":\"10.0.0.1,192.168.23.255,0.0.0.0,255.255.255.255\"}"),
              std::string::npos)
        << text;
    on_board([&] { ASSERT_TRUE(p->saveLocal()); });
    std::unique_ptr<RobotPara> q = defaults();
    on_board([&] { ASSERT_TRUE(q->loadLocal()); });
    EXPECT_EQ(q->control_hosts.n, 4u);
    EXPECT_TRUE(apply(*p, "{\"control_hosts\":\"\"}"));
    EXPECT_EQ(p->control_hosts.n, 0u);
    EXPECT_TRUE(controlHostsAllow(p->control_hosts, 0x0A000002u)) << "none listed: any host";
    ASSERT_TRUE(p->getParamStr(text, sizeof text));
    EXPECT_EQ(std::string(text).find("control_hosts"), std::string::npos) << text;

    const std::string stored = "{\"control_hosts\":\"1.2.3\",\"friction1\":0.25}";
    on_board([&] { ASSERT_TRUE(StorageParamSave(stored.data(), uint16_t(stored.size()))); });
    std::unique_ptr<RobotPara> r = defaults();
    take_output();
    on_board([&] { ASSERT_TRUE(r->loadLocal()); });
    EXPECT_EQ(r->friction_para1, 0.25);
    EXPECT_EQ(r->control_hosts.n, 0u);
    EXPECT_NE(take_output().find("] stored param not usable, kept the default: control_hosts must be"),
              std::string::npos);
}
