// The force path's energy books on a small arm of one joint (joint 2 of the
// drag: its inertia, the drag's damping, the motor's law at 1 kHz inside
// each 5 ms cycle and the motor service's extra cycle of delay): a loop that
// would pump energy is bled and the watchdog trips; ordinary pushes are left
// as they are.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <deque>

#include "contact_wall.h"
#include "energy_watchdog.h"
#include "passivity_observer.h"

namespace {

constexpr double kDt = 0.005;
constexpr int kSub = 5;
constexpr double kInertia = 0.08; // kg m^2
constexpr float kOwnKd = 0.4f;    // the drag's damping of joint 2

DoubleVector six(double v1)
{
    DoubleVector v;
    for (int i = 0; i < 6; i++)
        v.push_back(0.0);
    v[1] = v1;
    return v;
}

// One joint driven by the MIT frame of joint 2 (index 1), the frame acting
// one cycle after it was made, as the motor service sends it.
struct Joint {
    double q = 0.0, w = 0.0;
    double hand = 0.0; // the operator's torque
    double energy_in_by_frames = 0.0;
    JointImpedance acting{};
    void run(const JointImpedance &next)
    {
        for (int s = 0; s < kSub; s++) {
            const double h = kDt / kSub;
            const double tau = acting.kp[1] * (acting.pos[1] - q) - acting.kd[1] * w + acting.torque[1];
            // Implicit in the damping: any kd at this step is stable.
            w = (w + h * (tau + acting.kd[1] * w + hand) / kInertia) / (1.0 + h * acting.kd[1] / kInertia);
            q += h * w;
            energy_in_by_frames += (tau - (-kOwnKd * w)) * w * h;
        }
        acting = next;
    }
};

JointImpedance dragFrame(const Joint &j)
{
    JointImpedance f{};
    for (int i = 0; i < 6; i++) {
        f.pos[i] = (float)(i == 1 ? j.q : 0.0);
        f.kd[i] = kOwnKd;
    }
    f.mask = 0x3F;
    return f;
}

// The board's side of one cycle: the host's torque on joint 2 (0 if none)
// into the frame through the books and the watchdog's gain.
struct Board {
    PassivityObserver books{kDt};
    EnergyWatchdog watchdog;
    bool guarded = true;
    int trips = 0, recoveries = 0;
    double least_tank = 1e9, most_added_kd = 0.0;
    JointImpedance cycle(const Joint &j, double host)
    {
        JointImpedance f = dragFrame(j);
        const DoubleVector q = six(j.q), w = six(j.w);
        const float tau = (float)(host * (guarded ? watchdog.gain() : 1.0f));
        f.torque[1] = tau;
        if (!guarded)
            return f;
        const float work = books.account(q, w);
        float host_t[5] = {0, tau, 0, 0, 0};
        books.bleed(w, host_t, f);
        const EnergyWatchdog::Event e = watchdog.observe(work, w);
        trips += e == EnergyWatchdog::kTripped;
        recoveries += e == EnergyWatchdog::kRecovered;
        least_tank = std::fmin(least_tank, books.tank());
        most_added_kd = std::fmax(most_added_kd, books.damping(1));
        return f;
    }
};

// A wall closed through a slow host: 80 N m/rad beyond q = 0, the angle
// the host sees six cycles old (30 ms states), no damping of its own.
double delayedSpring(std::deque<double> &seen, double q)
{
    seen.push_back(q);
    const double old = seen.front();
    if (seen.size() > 6)
        seen.pop_front();
    return old > 0.0 ? -80.0 * old : 0.0;
}

struct LoopRun {
    double peak_late; // fastest over the last 2 s
    double energy_in;
    Board board;
};

// cycles of 5 ms: 10 s, the last 2 s judged, unless told otherwise.
LoopRun pump(bool guarded, int cycles = 2000, int judged_from = 1600)
{
    LoopRun r{};
    r.board.guarded = guarded;
    Joint j;
    j.hand = 0.5; // pushes into the wall and keeps pushing
    std::deque<double> seen;
    for (int n = 0; n < cycles; n++) {
        const double host = delayedSpring(seen, j.q);
        // Past 30 s the hand trembles a little, as a hand does (10 Hz).
        j.hand = 0.5 + (n >= 6000 ? 0.02 * std::sin(n * 0.3) : 0.0);
        j.run(r.board.cycle(j, host));
        if (n >= judged_from)
            r.peak_late = std::fmax(r.peak_late, std::fabs(j.w));
    }
    r.energy_in = j.energy_in_by_frames;
    return r;
}

} // namespace

TEST(PassivityObserver, ADelayedStiffSpringIsBledAndTheWatchdogTrips)
{
    const LoopRun open = pump(false);
    const LoopRun held = pump(true);
    std::printf("delayed spring: fastest over the last 2 s %.3f rad/s without the books, %.4f with; put in %.2f J "
                "and %.3f J; most damping added %.2f\n",
                open.peak_late, held.peak_late, open.energy_in, held.energy_in, held.board.most_added_kd);
    // Without the books the loop swings ever wider; with them it settles.
    EXPECT_GT(open.peak_late, 3.0) << "the fixture's loop does not pump";
    EXPECT_LT(held.peak_late, 0.05 * open.peak_late);
    EXPECT_GT(held.board.most_added_kd, 1.0) << "no damping was added";
    // The force path's net output stays within the allowance (and the
    // error of counting from 5 ms samples).
    EXPECT_LT(held.energy_in, PassivityObserver::kTankJ + 0.1);
    EXPECT_GT(open.energy_in, 10.0 * PassivityObserver::kTankJ);
    // The damping kept up: no need for the watchdog.
    EXPECT_EQ(held.board.trips, 0);
}

// Once the loop is at rest the host keeps pushing the arm with it, and
// nothing the board sees tells that host from a benign one: the allowance
// must not come back while it pushes, or the loop swings up again each
// time the tank has refilled past the damping's reserve.
TEST(PassivityObserver, ALoopBroughtToRestStaysThereWhileTheHostKeepsPushing)
{
    const LoopRun held = pump(true, 12000, 2000); // 60 s, judged after the first 10
    std::printf("delayed spring, a hand trembling from 30 s, 10 s to 60 s: fastest %.4f rad/s; tank at the end %.3f J\n", held.peak_late,
                held.board.books.tank());
    EXPECT_LT(held.peak_late, 0.05);
    EXPECT_LT(held.board.books.tank(), PassivityObserver::kReserveJ) << "the damping was let go";
}

// Once drawn into the reserve, the allowance comes back when the host has
// let go and the arm is at rest, not before.
TEST(PassivityObserver, AnOverdrawnTankRefillsOnceTheHostLetsGo)
{
    PassivityObserver books(kDt);
    JointImpedance f{};
    const DoubleVector still = six(0.0);
    float push[5] = {0, 2.0f, 0, 0, 0}, none[5] = {};
    books.account(six(0.0), still);
    books.bleed(still, push, f);
    books.account(six(0.5), still); // the host's 2 N m did 1 J: overdrawn
    ASSERT_LT(books.tank(), 0.0f);
    const float overdrawn = books.tank();
    for (int n = 0; n < 400; n++) { // 2 s at rest, the host still pushing
        books.bleed(still, push, f);
        books.account(six(0.5), still);
    }
    EXPECT_FLOAT_EQ(books.tank(), overdrawn);
    for (int n = 0; n < 400; n++) { // 2 s at rest, the host quiet
        books.bleed(still, none, f);
        books.account(six(0.5), still);
    }
    EXPECT_GT(books.tank(), overdrawn + 0.05f);
}

// A host that drives a joint nobody holds: more than the damping the field
// has left can take out, so the watchdog fades the force path out, and
// brings it back once the joint has been calm for a second.
TEST(PassivityObserver, AHostDrivingAFreeJointTripsTheWatchdogUntilCalm)
{
    Board b;
    Joint j;
    int tripped_at = -1, back_at = -1;
    double fastest = 0.0;
    for (int n = 0; n < 1200 && back_at < 0; n++) {
        const JointImpedance f = b.cycle(j, 3.0);
        j.run(f);
        fastest = std::fmax(fastest, std::fabs(j.w));
        if (tripped_at < 0 && b.trips)
            tripped_at = n;
        if (b.recoveries)
            back_at = n;
        if (tripped_at >= 0 && n == tripped_at + EnergyWatchdog::kFadeCycles + 1) {
            EXPECT_EQ(f.torque[1], 0.0f) << "not faded out";
        }
    }
    ASSERT_GE(tripped_at, 0) << "never tripped";
    std::printf("free joint driven with 3 N m: tripped after %d cycles at %.2f J in 0.5 s, %.2f rad/s; back after "
                "%d more\n",
                tripped_at + 1, b.watchdog.tripEnergy(), b.watchdog.tripSpeed(), back_at - tripped_at);
    EXPECT_LT(tripped_at, 100) << "later than half a second";
    EXPECT_GT(b.watchdog.tripEnergy(), EnergyWatchdog::kBoundJ);
    EXPECT_GT(b.most_added_kd, 1.0) << "no damping before the trip";
    EXPECT_LT(j.w, 0.1 * fastest) << "not slowed down once faded";
    ASSERT_GE(back_at, tripped_at + EnergyWatchdog::kCalmCycles);
    EXPECT_EQ(b.trips, 1);
}

TEST(PassivityObserver, OrdinaryPushesAreLeftAsTheyAre)
{
    struct Case {
        const char *name;
        double hand;       // the operator
        double host;       // a constant host torque
    } cases[] = {
        {"the hand holds against a constant force", -2.0, 2.0},
        {"the hand yields slowly to it", -1.99, 2.0},
        {"no force, the hand moves the arm", 0.3, 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Board b;
        Joint j;
        j.hand = c.hand;
        for (int n = 0; n < 400; n++) { // 2 s
            const JointImpedance f = b.cycle(j, c.host);
            EXPECT_FLOAT_EQ(f.kd[1], kOwnKd);
            EXPECT_FLOAT_EQ(f.torque[1], (float)c.host);
            j.run(f);
        }
        EXPECT_EQ(b.trips, 0);
    }
}

// A wall in the motors' fields pushed into by the hand and let go: the
// spring only gives back what the hand stored in it, so nothing is bled; a
// surface the host moves into the tool, or a stiffness stepped up, stores
// energy the board makes up, and that comes in at a bounded rate.
TEST(PassivityObserver, AContactStoresWhatItIsGivenAndGainsEnergyAtABoundedRate)
{
    const double n[3] = {0.0, 1.0, 0.0};
    DoubleVector q = six(0.0);
    for (int i = 0; i < 6; i++)
        q[i] = 0.2 * i;
    ContactWall wall;
    PassivityObserver books(kDt);
    ContactSurface s{};
    double p[3];
    ContactWall::toolPoint(ArmTrig(q), p);
    for (int i = 0; i < 3; i++) {
        s.point[i] = p[i];
        s.normal[i] = n[i];
    }
    s.stiffness = 2000.0;
    JointImpedance out{};
    (void)wall.render(s, ArmTrig(q), q, DoubleVector(6, 0.0), 1.0, out);
    // The hand pushes 5 mm in, holds, and lets the wall push it back out:
    // the proxy's configuration does not move with the tool along the
    // normal, so the books see no energy made.
    float tank = books.tank();
    float made = 0.0f;
    for (int step = 0; step <= 20; step++) {
        const double d = 0.005 * (step <= 10 ? step : 20 - step) / 10.0;
        DoubleVector qs = q;
        // Along the normal: joint 1 alone, by its lever (approximately).
        qs[0] = q[0] - d / 0.3;
        const float before = wall.storedAt(qs);
        out = JointImpedance{};
        (void)wall.render(s, ArmTrig(qs), qs, DoubleVector(6, 0.0), 1.0, out, books.contactBudget(before));
        made += books.contactRendered(before, wall.stored());
    }
    EXPECT_LT(books.tank(), tank + 1e-6f);
    EXPECT_LT(made, 1e-3f) << "a hand's push in and out made energy";

    // The surface moved 10 mm into the tool at once (an active
    // environment) with the stiffness stepped to 5000 N/m: the spring's
    // energy grows by kContactRateW at most a cycle, and the wall still
    // holds the tool where it is from the first cycle (kp at its gain).
    for (int i = 0; i < 3; i++)
        s.point[i] = p[i] + 0.01 * n[i];
    s.stiffness = 5000.0;
    float last = wall.storedAt(q);
    for (int c = 0; c < 5; c++) {
        const float before = wall.storedAt(q);
        out = JointImpedance{};
        (void)wall.render(s, ArmTrig(q), q, DoubleVector(6, 0.0), 1.0, out, books.contactBudget(before));
        const float added = books.contactRendered(before, wall.stored());
        EXPECT_LE(added, (float)(PassivityObserver::kContactRateW * kDt) + 1e-6f);
        EXPECT_GT(wall.lastGain(), 0.0);
        EXPECT_FLOAT_EQ(out.kp[0], (float)wall.lastGain());
        EXPECT_GE(wall.stored(), last);
        last = wall.stored();
    }
    // The whole spring would store some 0.25 J; after 5 cycles it holds
    // what the rate allows.
    EXPECT_NEAR(last, 5 * PassivityObserver::kContactRateW * kDt, 1e-3);
    EXPECT_GT(books.tank(), 0.0f);
}

TEST(EnergyWatchdog, TripsOnEnergyWhileSpeedingUpFadesAndRecoversWhenCalm)
{
    EnergyWatchdog wd;
    // A steady output at constant speed is not a throw, nor a large one
    // below the bound while speeding up.
    for (int n = 0; n < 200; n++)
        EXPECT_EQ(wd.observe(0.004f, six(n < 100 ? 1.0 : 1.0 + 0.001 * n)), EnergyWatchdog::kNothing);
    // Speeding up with 4 W going in: over 0.5 J within the window.
    int tripped_at = -1;
    for (int n = 0; n < 100 && tripped_at < 0; n++)
        if (wd.observe(0.02f, six(1.0 + 0.01 * n)) == EnergyWatchdog::kTripped)
            tripped_at = n;
    ASSERT_GE(tripped_at, 0);
    EXPECT_GT(wd.tripEnergy(), EnergyWatchdog::kBoundJ);
    // Fades over 100 ms, from the trip's own cycle.
    for (int n = 0; n < EnergyWatchdog::kFadeCycles - 2; n++)
        wd.observe(0.0f, six(0.5));
    EXPECT_GT(wd.gain(), 0.0f);
    wd.observe(0.0f, six(0.5));
    EXPECT_EQ(wd.gain(), 0.0f);
    // Back only after a calm second.
    for (int n = 0; n < EnergyWatchdog::kCalmCycles - 1; n++)
        EXPECT_EQ(wd.observe(0.0f, six(n == 100 ? 0.2 : 0.01)), EnergyWatchdog::kNothing);
    int back = 0;
    for (int n = 0; n < 200 && !back; n++)
        back = wd.observe(0.0f, six(0.01)) == EnergyWatchdog::kRecovered ? n + 1 : 0;
    // The stir at cycle 100 of 199 started the count again: 98 calm cycles
    // stood, 102 more were needed.
    EXPECT_EQ(back, 102) << "the calm count did not restart at the stir";
    for (int n = 0; n < EnergyWatchdog::kFadeCycles; n++)
        wd.observe(0.0f, six(0.0));
    EXPECT_EQ(wd.gain(), 1.0f);
}
