// The operator's buttons: the debounce rule on a scripted pin, then the
// button task on the board's pins (grip PD15, test key PE4) with its edge
// lines, its schedule check and what the grip tells the arm control.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "arm_test_support.h"
#include "board_gpio.h"
#include "edge_trig_button.h"
#include "fake_axes.h"
#include "gpio.h"
#include "hmi_task.h"
#include "interpolator.h"
#include "main.h"
#include "robot_wrap.h"

namespace {

using hostk::kNsPerMs;

// ---- debounce rule -------------------------------------------------------------

uint8_t g_level = 1;
int g_presses = 0;
int g_looses = 0;

uint8_t readLevel() { return g_level; }
int8_t onPress()
{
    g_presses++;
    return 7;
}
int8_t onLoose()
{
    g_looses++;
    return 9;
}

EdgeTrigButton_HandleTypeDef freshButton()
{
    EdgeTrigButton_HandleTypeDef b = {};
    b.IOReadFun = readLevel;
    b.pressEdgeFun = onPress;
    b.looseEdgeFun = onLoose;
    b.press_hold_ms = 100;
    b.loose_hold_ms = 100;
    return b;
}

// A button settled in the given state, as after start-up (both counters have
// reached their hold time once).
EdgeTrigButton_HandleTypeDef settled(bool pressed)
{
    EdgeTrigButton_HandleTypeDef b = freshButton();
    g_level = pressed ? 1 : 0;
    for (int i = 0; i < 12; i++) EdgeTrigButtonHandler(&b, 10);
    g_level = pressed ? 0 : 1;
    for (int i = 0; i < 12; i++) EdgeTrigButtonHandler(&b, 10);
    g_presses = g_looses = 0;
    return b;
}

struct DebounceCase {
    const char *name;
    bool start_pressed;
    std::string samples;   // one pin level per 10 ms sample: 'L' low, 'H' high
    int edge_at;           // 1-based sample that confirms the edge, 0: none
};

void PrintTo(const DebounceCase &c, std::ostream *os) { *os << c.name; }

class Debounce : public ::testing::TestWithParam<DebounceCase> {};

TEST_P(Debounce, EdgeOnTheConfirmingSampleOnly)
{
    const DebounceCase &c = GetParam();
    EdgeTrigButton_HandleTypeDef b = settled(c.start_pressed);
    int seen_at = 0;
    for (size_t i = 0; i < c.samples.size(); i++) {
        g_level = c.samples[i] == 'L' ? 0 : 1;
        const int8_t r = EdgeTrigButtonHandler(&b, 10);
        if (g_presses + g_looses > 0 && seen_at == 0) {
            seen_at = (int)i + 1;
            EXPECT_EQ(r, c.start_pressed ? 9 : 7) << "the handler's result is passed on";
        } else {
            EXPECT_EQ(r, 0) << "sample " << i + 1;
        }
    }
    EXPECT_EQ(seen_at, c.edge_at);
    EXPECT_EQ(g_presses + g_looses, c.edge_at ? 1 : 0);
    EXPECT_EQ(c.start_pressed ? g_presses : g_looses, 0) << "no edge the other way";
}

INSTANTIATE_TEST_SUITE_P(
    Hmi, Debounce,
    ::testing::Values(
        // 10 samples reach 100 ms, the 11th confirms.
        DebounceCase{"CleanPress", false, std::string(12, 'L'), 11},
        DebounceCase{"CleanRelease", true, std::string(12, 'H'), 11},
        DebounceCase{"ShortPulse", false, std::string(5, 'L') + std::string(20, 'H'), 0},
        // A high sample after 60 ms clears the count: 10 more and one.
        DebounceCase{"BounceRestarts", false, std::string(6, 'L') + "H" + std::string(12, 'L'), 7 + 11},
        DebounceCase{"TenLowSamplesAreNotEnough", false, std::string(10, 'L') + "H", 0}),
    [](const ::testing::TestParamInfo<DebounceCase> &i) { return std::string(i.param.name); });

TEST(HmiDebounce, ShortPulseIsForgottenOnTheFirstHighSample)
{
    EdgeTrigButton_HandleTypeDef b = settled(false);
    g_level = 0;
    for (int i = 0; i < 5; i++) EdgeTrigButtonHandler(&b, 10);
    EXPECT_EQ(b.press_ms, 50u);
    g_level = 1;
    EdgeTrigButtonHandler(&b, 10);
    EXPECT_EQ(b.press_ms, 0u);
    EXPECT_EQ(b.btn_press_now, 0);
}

TEST(HmiDebounce, EmptyHandlersAndLongIntervals)
{
    EdgeTrigButton_HandleTypeDef b = freshButton();
    b.pressEdgeFun = nullptr;
    g_level = 0;
    // One 65535 ms interval fills the count; the next sample confirms.
    EXPECT_EQ(EdgeTrigButtonHandler(&b, 65535), 0);
    EXPECT_EQ(b.btn_press_now, 0);
    EXPECT_EQ(EdgeTrigButtonHandler(&b, 10), 0);
    EXPECT_EQ(b.btn_press_now, 1);
    EXPECT_EQ(EdgeTrigButtonHandler(nullptr, 10), 0);
}

// ---- the task on the board ------------------------------------------------------

class HmiTask : public armtest::ArmBoard {
protected:
    void SetUp() override
    {
        ArmBoard::SetUp();
        MX_GPIO_Init();
        elog_set_filter_lvl(ELOG_LVL_DEBUG);
    }

    static void grip(hostk::TimeNs at_ms, bool pressed)
    {
        hostk::at(at_ms * kNsPerMs, [pressed] {
            board_gpio_set_input(GRIP_KEY_GPIO_Port, GRIP_KEY_Pin, pressed ? 0 : -1);
        });
    }

    // Tick of the first log line holding `what`, -1 if none.
    static long tickOf(const std::string &what)
    {
        const std::string text = serial();
        const size_t p = text.find(what);
        if (p == std::string::npos) return -1;
        const size_t open = text.rfind('[', p);
        return open == std::string::npos ? -1 : std::stol(text.substr(open + 1));
    }
};

TEST_F(HmiTask, GripEdgesLogAndTellTheArm)
{
    // The axis set reduced to what the grip reaches: at rest, every call succeeds.
    fixtures::FakeAxes robot;
    bool made = false;
    // Without the arm control both grip calls are ignored.
    spawn(
        [&] {
            StartUpHMITask();
            osDelay(1000);
            interpolator_ptr_ = new Interpolator(&robot);
            interpolator_ptr_->setGraspButtonInfo(true);
            made = true;
        },
        osPriorityRealtime);
    grip(300, true);
    grip(600, false);
    grip(1500, true);
    hostk::run_until(1800 * kNsPerMs);
    ASSERT_TRUE(made);
    bool released = false;
    interpolator_ptr_->getGraspButtonInfo(released);
    EXPECT_FALSE(released) << "grip held: the arm sees it pressed";
    EXPECT_EQ(count("HMI Task start"), 1u);
    EXPECT_EQ(count("GripPress"), 2u);
    EXPECT_EQ(count("EnableBtn Loose"), 1u);
    EXPECT_EQ(count("EdgeTrig press"), 2u);
    EXPECT_EQ(count("EdgeTrig loose"), 1u);
    // Confirmed on the 11th low sample: about 110 ms after the press.
    const long t = tickOf("GripPress");
    EXPECT_GE(t, 400);
    EXPECT_LE(t, 420);

    // Drag teaching on, then the release both frees the grip and ends it.
    interpolator_ptr_->setDragMotion(true);
    ASSERT_TRUE(interpolator_ptr_->enable_drag_teaching_flag_);
    grip(2000, false);
    hostk::run_until(2300 * kNsPerMs);
    interpolator_ptr_->getGraspButtonInfo(released);
    EXPECT_TRUE(released);
    EXPECT_FALSE(interpolator_ptr_->enable_drag_teaching_flag_);
    EXPECT_EQ(count("EnableBtn Loose"), 2u);
}

TEST_F(HmiTask, TestKeyOnlyLogs)
{
    spawn([] { StartUpHMITask(); }, osPriorityRealtime);
    hostk::at(200 * kNsPerMs, [] { board_gpio_set_input(TEST_KEY_GPIO_Port, TEST_KEY_Pin, 0); });
    hostk::at(500 * kNsPerMs, [] { board_gpio_set_input(TEST_KEY_GPIO_Port, TEST_KEY_Pin, -1); });
    hostk::run_until(800 * kNsPerMs);
    EXPECT_EQ(count("TestKeyPress"), 1u);
    EXPECT_EQ(count("TestKeyLoose"), 1u);
    EXPECT_EQ(count("GripPress"), 0u);
}

TEST_F(HmiTask, GripHeldThroughStartIsConfirmedOnTheSecondSample)
{
    grip(0, true);
    hostk::run_until(300 * kNsPerMs);
    spawn([] { StartUpHMITask(); }, osPriorityRealtime);
    hostk::run_until(400 * kNsPerMs);
    const long start = tickOf("HMI Task start");
    const long press = tickOf("GripPress");
    ASSERT_GE(start, 0);
    // Second sample 10 ms later (the log lines' own serial time aside), well
    // before a third.
    EXPECT_GE(press - start, 10) << serial();
    EXPECT_LT(press - start, 20) << serial();
}

// A higher-priority thread keeps the CPU from 5 ms after a sample; the gap
// the task then sees is reported only when it exceeds 100 ms.
class ScheduleGap : public HmiTask, public ::testing::WithParamInterface<int> {};

TEST_P(ScheduleGap, OnlyAboveOneHundredMs)
{
    const int gap = GetParam();
    // Not at tick 0: a previous sample at tick 0 looks like none at all.
    hostk::run_until(50 * kNsPerMs);
    spawn(
        [gap] {
            // Only errors: the start line's serial time would shift the
            // first sample past its tick.
            elog_set_filter_lvl(ELOG_LVL_ERROR);
            StartUpHMITask();
            osDelay(5);
            hostk::busy((hostk::TimeNs)(gap - 5) * kNsPerMs);
        },
        osPriorityRealtime);
    hostk::run_until(500 * kNsPerMs);
    const std::string line = "schedule timeout:" + std::to_string(gap);
    EXPECT_EQ(count("schedule timeout"), gap > 100 ? 1u : 0u) << serial();
    if (gap > 100) {
        EXPECT_EQ(count(line), 1u) << serial();
    }
}

INSTANTIATE_TEST_SUITE_P(Hmi, ScheduleGap, ::testing::Values(100, 101));

} // namespace
