// The motor layer against the simulated world: six servo motors on the bus,
// built from the default robot parameters, initialised one by one and then
// served by "MotorTimer". Judged by the CAN log and the serial text.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "arm_motor.h"
#include "can_interface.h"
#include "arm_world.h"
#include "motor_task.h"
#include "motor_test_support.h"
#include "motor_thread.h"

using namespace motortest;

namespace {

// The arm's default motor settings, axis 0 to 5.
const ArmMotorConfig kDefaultMotors[6] = {
    {MOTOR_MODEL_4340, 1, 0x100, 0x71, true, 500.0f, 3.0f}, {MOTOR_MODEL_4340, 2, 0x100, 0x72, true, 500.0f, 3.0f},
    {MOTOR_MODEL_4340, 3, 0x100, 0x73, true, 500.0f, 3.0f}, {MOTOR_MODEL_4310, 4, 0x100, 0x74, true, 500.0f, 3.0f},
    {MOTOR_MODEL_4310, 5, 0x100, 0x75, true, 500.0f, 3.0f}, {MOTOR_MODEL_4310, 6, 0x100, 0x76, true, 500.0f, 3.0f},
};

struct LogFrame {
    double t;      // seconds
    uint32_t id;
    std::string data;
};

class WorldBoard : public MotorBoard {
protected:
    int motors = 6;

    void attachBus() override
    {
        log_path_ = ::testing::TempDir() + "can_" + std::to_string(getpid()) + ".log";
        std::string err;
        ASSERT_TRUE(log_.open(log_path_, false, err)) << err;
        world::WorldOptions o;
        o.motors = motors;
        o.can_log = &log_;
        ASSERT_TRUE(world::arm_world_start(o));
    }

    void TearDown() override
    {
        MotorBoard::TearDown();
        remove(log_path_.c_str());
    }

    std::vector<LogFrame> canLog()
    {
        log_.flush();
        std::vector<LogFrame> out;
        std::ifstream in(log_path_);
        std::string line;
        while (std::getline(in, line)) {
            double t = 0;
            unsigned id = 0;
            char data[32] = {};
            if (sscanf(line.c_str(), "(%lf) can0 %x#%31s", &t, &id, data) >= 2) out.push_back({t, id, data});
        }
        return out;
    }

    // Builds the six drivers and initialises each (what the arm start does).
    static void buildAndInit(ArmMotor *m[6], int32_t results[6])
    {
        for (int i = 0; i < 6; i++) {
            m[i] = new ArmMotor(kDefaultMotors[i]);
            results[i] = m[i]->init();
        }
    }

    world::CanLogFile log_;
    std::string log_path_;
};

ArmMotor *g_m[6];
int32_t g_init[6];

std::vector<LogFrame> commandsAfter(const std::vector<LogFrame> &log, double t0)
{
    std::vector<LogFrame> out;
    for (const LogFrame &f : log)
        if (f.t >= t0 && f.id >= 0x100) out.push_back(f);
    return out;
}

} // namespace

TEST_F(WorldBoard, SixMotorsAnswerTheirDisableFrameThenTheServiceServesEachOncePerPass)
{
    double service_start = 0;
    runOnBoard([&] {
        buildAndInit(g_m, g_init);
        service_start = hostk::now() / 1e9;
        StartMotorTask();
        osDelay(60);
    });
    for (int i = 0; i < 6; i++) EXPECT_EQ(g_init[i], 0) << i;
    std::string text = serial();
    for (int n = 1; n <= 6; n++) {
        EXPECT_NE(text.find("disable motor " + std::to_string(n) + " suc"), std::string::npos) << text;
    }

    std::vector<LogFrame> log = canLog();
    // Initialisation: each motor is asked its mode (a register read) and its
    // state (a velocity frame of 0, which a motor in another mode does not
    // obey); found disabled, it gets its disable frame. Each frame is
    // answered before the next goes out.
    ASSERT_GE(log.size(), 36u);
    for (int n = 0; n < 6; n++) {
        const LogFrame *f = &log[6 * n];
        EXPECT_EQ(f[0].id, 0x7FFu);
        EXPECT_EQ(f[0].data, "0" + std::to_string(n + 1) + "00330A00000000");
        EXPECT_EQ(f[1].id, 0x71u + n);
        EXPECT_EQ(f[1].data.substr(6, 4), "0A02") << "position-velocity mode";
        EXPECT_EQ(f[2].id, 0x201u + n);
        EXPECT_EQ(f[2].data, "00000000");
        EXPECT_EQ(f[3].id, 0x71u + n);
        EXPECT_EQ(f[3].data.substr(0, 1), "0") << "reports disabled";
        EXPECT_EQ(f[4].id, 0x101u + n);
        EXPECT_EQ(f[4].data, "FFFFFFFFFFFFFFFD");
        EXPECT_EQ(f[5].id, 0x71u + n);
        EXPECT_EQ(f[5].data.substr(0, 1), "0") << "reports disabled";
    }

    // Service: the frames go round the motors in order, each answered, one a
    // millisecond; six motors take about six milliseconds a pass.
    std::vector<LogFrame> cmds = commandsAfter(log, service_start);
    ASSERT_GE(cmds.size(), 48u);
    for (size_t i = 0; i < cmds.size(); i++) {
        EXPECT_EQ(cmds[i].id, 0x101u + i % 6) << i;
        EXPECT_EQ(cmds[i].data, "FFFFFFFFFFFFFFFD") << "disabled arm: polled with disable frames";
    }
    for (size_t i = 1; i < cmds.size(); i++) {
        double gap = cmds[i].t - cmds[i - 1].t;
        EXPECT_GT(gap, 0.0008) << i;
        EXPECT_LT(gap, 0.0013) << i;
    }
    double pass = (cmds[42].t - cmds[6].t) / 6;
    EXPECT_NEAR(pass, 0.006, 0.0003);
    size_t replies = 0;
    for (const LogFrame &f : log)
        if (f.t >= service_start && f.id >= 0x71 && f.id <= 0x76) replies++;
    EXPECT_GE(replies + 1, cmds.size()) << "every frame answered";
    EXPECT_EQ(text.find("Can err"), std::string::npos);
}

class NoMotorWorld : public WorldBoard {
protected:
    void SetUp() override
    {
        motors = 0;
        WorldBoard::SetUp();
    }
};

TEST_F(NoMotorWorld, EveryInitGivesUpAndUnacknowledgedFramesAreNotRepeated)
{
    runOnBoard([&] { buildAndInit(g_m, g_init); });
    for (int i = 0; i < 6; i++) EXPECT_EQ(g_init[i], 2001) << i;
    std::string text = serial();
    for (int n = 1; n <= 6; n++) {
        EXPECT_NE(text.find("disable motor " + std::to_string(n) + " failed"), std::string::npos) << text;
    }
    std::vector<LogFrame> log = canLog();
    // One disable frame per 5 ms poll and 100 ms per motor: about 20 frames
    // each, at poll spacing, never repeated by the controller.
    for (int n = 0; n < 6; n++) {
        std::vector<double> times;
        for (const LogFrame &f : log)
            if (f.id == 0x101u + n) times.push_back(f.t);
        EXPECT_GE(times.size(), 19u) << n;
        EXPECT_LE(times.size(), 21u) << n;
        for (size_t i = 1; i < times.size(); i++) EXPECT_GT(times[i] - times[i - 1], 0.0039) << n;
        if (!times.empty()) {
            EXPECT_GE(times.back() - times.front(), 0.09) << n;
        }
    }
    for (const LogFrame &f : log) EXPECT_GE(f.id, 0x100u) << "nobody answers";
}

TEST_F(WorldBoard, StuckBusRefusesSendsTakesMotorsOfflineAndTheyReturn)
{
    int32_t offline_status[6] = {}, back_status[6] = {};
    uint32_t errors_after = 0, errors_later = 0;
    std::string during, after;
    runOnBoard(
        [&] {
            buildAndInit(g_m, g_init);
            StartMotorTask();
            osDelay(20);
            std::string err;
            EXPECT_TRUE(world::world_command({"bus", "stuck"}, err)) << err;
            serial_capture_clear();
            osDelay(500);
            bool en = false;
            for (int i = 0; i < 6; i++) offline_status[i] = g_m[i]->getEnableStatus(en);
            during = serial();
            EXPECT_TRUE(world::world_command({"bus", "ok"}, err)) << err;
            serial_capture_clear();
            osDelay(200);
            after = serial();
            errors_after = CanErrorCount();
            osDelay(200);
            errors_later = CanErrorCount();
            for (int i = 0; i < 6; i++) back_status[i] = g_m[i]->getEnableStatus(en);
        },
        3000 * kNsPerMs);
    EXPECT_GE(count(during, "send failed! "), 20u) << during.substr(0, 2000);
    EXPECT_EQ(count(during, "Can err: "), 1u) << "the run's first error is printed, the rest counted";
    EXPECT_GE(count(during, "write_err_count: {}"), 20u);
    for (int i = 0; i < 6; i++) EXPECT_EQ(offline_status[i], 5004) << "after 20 refused writes, motor " << i + 1;
    for (int i = 0; i < 6; i++) EXPECT_EQ(back_status[i], 0) << "answers again, motor " << i + 1;
    // Once the bus has recovered the run ends with one line and its count;
    // the error counter holds.
    EXPECT_EQ(count(after, "Can err: "), 0u) << after.substr(0, 2000);
    EXPECT_EQ(count(after, "Can err cleared after "), 1u) << after.substr(0, 2000);
    EXPECT_EQ(errors_later, errors_after);
    // A send at the very tick of the recovery may still find the queue
    // full; none after the motors answer again.
    const size_t back = after.find(" answers again");
    ASSERT_NE(back, std::string::npos) << after.substr(0, 2000);
    EXPECT_EQ(count(after.substr(back), "send failed! "), 0u) << after.substr(0, 3000);
}

TEST_F(WorldBoard, OverVoltageFaultIsReportedAs4003)
{
    int32_t status = 0, other = -1;
    runOnBoard([&] {
        buildAndInit(g_m, g_init);
        StartMotorTask();
        osDelay(20);
        std::string err;
        EXPECT_TRUE(world::world_command({"motor", "3", "fault", "8"}, err)) << err;
        osDelay(20);
        bool en = false;
        serial_capture_clear();
        status = g_m[2]->getEnableStatus(en);
        other = g_m[3]->getEnableStatus(en);
        osDelay(2);
    });
    EXPECT_EQ(status, 4003);
    EXPECT_EQ(other, 0);
    EXPECT_NE(serial().find("nodeID_:{}  超压\r\n"), std::string::npos) << serial();
}

TEST_F(WorldBoard, SilentMotorFailsInitAndIsServedOnceItAnswersAndIsInitialisedAgain)
{
    int32_t first[6] = {}, second[6] = {};
    uint32_t errors_when_silent = 0;
    bool online_when_silent = true;
    uint16_t listed_after_first = 0, listed_after_second = 0;
    double second_start = 0;
    runOnBoard(
        [&] {
            std::string err;
            EXPECT_TRUE(world::world_command({"motor", "2", "silent"}, err)) << err;
            buildAndInit(g_m, first);
            errors_when_silent = g_m[1]->curErrorCount();
            online_when_silent = g_m[1]->isOnline();
            StartMotorTask();
            listed_after_first = MotorThread::getInstance()->motorCount();
            osDelay(30);
            EXPECT_TRUE(world::world_command({"motor", "2", "answer"}, err)) << err;
            // The arm start tries every axis again.
            for (int i = 0; i < 6; i++) second[i] = g_m[i]->init();
            listed_after_second = MotorThread::getInstance()->motorCount();
            second_start = hostk::now() / 1e9;
            osDelay(30);
        },
        3000 * kNsPerMs);
    EXPECT_EQ(first[1], 2001);
    EXPECT_EQ(errors_when_silent, 20u);
    EXPECT_FALSE(online_when_silent);
    EXPECT_EQ(listed_after_first, 5u);
    for (int i = 0; i < 6; i++) EXPECT_EQ(second[i], 0) << i;
    EXPECT_EQ(listed_after_second, 6u) << "the five listed before are not listed twice";
    EXPECT_NE(serial().find("disable motor 2 failed"), std::string::npos);
    EXPECT_NE(serial().find("Repeat Consumer"), std::string::npos) << "re-initialised drivers register again";

    std::vector<LogFrame> cmds = commandsAfter(canLog(), second_start);
    ASSERT_GE(cmds.size(), 18u);
    // Served in the order the drivers answered: 1, 3, 4, 5, 6, then 2.
    const uint32_t order[6] = {0x101, 0x103, 0x104, 0x105, 0x106, 0x102};
    size_t k = 0;
    while (k < cmds.size() && cmds[k].id != 0x101) k++;
    for (size_t i = k; i < cmds.size(); i++) EXPECT_EQ(cmds[i].id, order[(i - k) % 6]) << i;
}

// A motor that falls silent while served (the other motors still
// acknowledge its frames, so no send is refused) goes offline after three
// unanswered frames with its log line, and is back with fresh feedback as
// soon as it answers again. The same for a motor whose power fails: it
// comes back disabled, and its power-up frame is not taken as a position.
struct SilenceCase {
    const char *what;
    const char *off;   // scenario command that takes the motor away
    const char *on;    // and back, empty when it comes back by itself
};

class MotorAway : public WorldBoard, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(MotorAway, GoesOfflineWithinThreeMissedRepliesAndReturnsWithFreshFeedback)
{
    const SilenceCase &c = GetParam();
    int32_t status_away = -1, status_back = -1;
    double offline_after_ms = -1;
    uint32_t missed_at_offline = 0;
    double pos_back = 0, world_back = 0;
    runOnBoard(
        [&] {
            buildAndInit(g_m, g_init);
            StartMotorTask();
            osDelay(40);
            std::string err;
            const std::string off = c.off;
            std::vector<std::string> words;
            std::istringstream in(off);
            for (std::string w; in >> w;) words.push_back(w);
            const hostk::TimeNs t0 = hostk::now();
            EXPECT_TRUE(world::world_command(words, err)) << err;
            for (int k = 0; k < 100 && g_m[1]->isOnline(); k++) osDelay(1);
            offline_after_ms = (double)(hostk::now() - t0) / kNsPerMs;
            missed_at_offline = g_m[1]->missedReplies();
            bool en = false;
            status_away = g_m[1]->getEnableStatus(en);
            // A hand turns the joint meanwhile; the driver cannot see it.
            EXPECT_TRUE(world::world_command({"move", "2", "0.4", "0.1"}, err)) << err;
            osDelay(600);
            if (c.on[0] != 0) {
                EXPECT_TRUE(world::world_command({"motor", "2", c.on}, err)) << err;
            }
            osDelay(40);
            status_back = g_m[1]->getEnableStatus(en);
            g_m[1]->getMotorPosition(pos_back);
            world_back = world::joint_view(2).pos;
        },
        3000 * kNsPerMs);
    EXPECT_GT(offline_after_ms, 0.0);
    EXPECT_LE(offline_after_ms, 20.0) << c.what;
    EXPECT_EQ(missed_at_offline, 3u);
    EXPECT_EQ(status_away, 5004);
    EXPECT_EQ(count(serial(), "motor 2 offline: no answer"), 1u) << serial();
    EXPECT_EQ(count(serial(), "motor 2 answers again"), 1u) << serial();
    EXPECT_EQ(status_back, 0);
    EXPECT_GT(std::fabs(world_back), 0.3) << "the hand moved the joint";
    // Fresh feedback once it answers (inverted joint): at most one pass old
    // while the joint falls freely.
    EXPECT_NEAR(pos_back, -world_back, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Motor2, MotorAway,
                         ::testing::Values(SilenceCase{"silent", "motor 2 silent", "answer"},
                                           SilenceCase{"power cut", "motor 2 powercycle 0.5", ""}),
                         [](const ::testing::TestParamInfo<SilenceCase> &i) {
                             return std::string(i.param.what[0] == 's' ? "Silent" : "PowerCycle");
                         });

TEST_F(WorldBoard, PositionVelocityTargetIsReachedInTheMotorsDirection)
{
    double joint_pos = 0, motor_pos = 0;
    runOnBoard(
        [&] {
            buildAndInit(g_m, g_init);
            StartMotorTask();
            // As the arm does: position mode first (the driver learns the
            // motor's mode from its reply), then enable.
            for (int i = 0; i < 6; i++) g_m[i]->setMotorMode(MOTOR_MODE_POS_VEL);
            for (int i = 0; i < 6; i++) g_m[i]->setEnableStatus(true);
            osDelay(50);
            // Joint 5 to 0.5 rad in small steps, as a trajectory would
            // (0.4 rad/s, below the 1 rad/s the motor is given).
            for (int k = 1; k <= 250; k++) {
                g_m[4]->setMotorPosition(0.002 * k, 1.0);
                osDelay(5);
            }
            osDelay(1000);
            g_m[4]->getMotorPosition(joint_pos);
            motor_pos = world::joint_view(5).pos;
        },
        3000 * kNsPerMs);
    EXPECT_NEAR(joint_pos, 0.5, 0.02);
    EXPECT_NEAR(motor_pos, -0.5, 0.02) << "inverted joint: the motor turns the other way";
}

// A board restarted while its motors kept power finds them enabled: each is
// kept in its mode with its last command in force (no disable frame, no mode
// write, no new command), while one that lost power meanwhile (its reply the
// power-up marker) is started cold, disabled, as at a first start.
TEST_F(WorldBoard, InitKeepsAMotorFoundEnabledAndStartsAPoweredUpOneCold)
{
    int32_t again[6] = {};
    int32_t adopted[6] = {};
    double second_start = 0;
    double held_cmd = 0;
    runOnBoard(
        [&] {
            // The service by hand, so that it stops where the board resets.
            auto passes = [](int n) {
                for (int k = 0; k < n; k++) {
                    MotorThread::getInstance()->Callback();
                    osDelay(1);
                }
            };
            buildAndInit(g_m, g_init);
            for (int i = 0; i < 6; i++) {
                g_m[i]->setEnableStatus(true);
                g_m[i]->setMotorMode(MOTOR_MODE_MIT);
            }
            passes(5);
            for (int i = 0; i < 6; i++) g_m[i]->setImpedance(0.25, 0.0, 500.0, 3.0, 0.0);
            passes(5);
            held_cmd = world::joint_view(4).cmd_pos;
            std::string err;
            EXPECT_TRUE(world::world_command({"motor", "5", "powercycle", "0.01"}, err)) << err;
            osDelay(30);
            // The board restarts (the bus silent meanwhile): fresh drivers,
            // each initialised as the arm start does.
            second_start = hostk::now() / 1e9;
            for (int i = 0; i < 6; i++) {
                g_m[i] = new ArmMotor(kDefaultMotors[i]);
                again[i] = g_m[i]->init();
                adopted[i] = g_m[i]->adoptedMode();
            }
        },
        3000 * kNsPerMs);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(again[i], 0) << i;
        EXPECT_EQ(adopted[i], i == 4 ? 0 : MOTOR_MODE_MIT) << i;
    }
    std::string text = serial();
    EXPECT_NE(text.find("motor 1 found enabled in mode 1: kept as it is"), std::string::npos) << text;
    EXPECT_NE(text.find("disable motor 5 suc"), std::string::npos);
    const std::vector<LogFrame> log = canLog();
    for (const LogFrame &f : log) {
        if (f.t < second_start) continue;
        const bool disable = f.id >= 0x101 && f.id <= 0x106 && f.data == "FFFFFFFFFFFFFFFD";
        EXPECT_TRUE(!disable || f.id == 0x105) << "motor " << (f.id & 0xF) << " disabled";
        EXPECT_FALSE(f.id == 0x7FF && f.data.substr(4, 2) == "55") << "a mode written: " << f.data;
        EXPECT_FALSE(f.id >= 1 && f.id <= 6) << "an MIT command sent";
    }
    EXPECT_EQ(world::joint_view(1).mode, 1);
    EXPECT_EQ(world::joint_view(1).enabled, true);
    EXPECT_NEAR(held_cmd, -0.25, 1e-3) << "the joint's hold (motor frame: the joint turns the other way)";
    EXPECT_EQ(world::joint_view(4).cmd_pos, held_cmd) << "its last command still in force";
    EXPECT_EQ(world::joint_view(5).enabled, false);
}
