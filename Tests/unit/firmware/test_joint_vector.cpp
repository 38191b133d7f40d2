// Joint vectors: fixed eight slots, informational size, copies of all slots,
// and a hard stop on an index beyond the storage.
#include <gtest/gtest.h>

#include "arm_test_support.h"
#include "cmsis_os2.h"
#include "joint_vector.h"

TEST(JointVector, DefaultIsEmptyWithCapacityEightAndResizeKeepsSize)
{
    DoubleVector v;
    EXPECT_EQ(v.size(), 0u);
    EXPECT_EQ(v.getCapacity(), 8u);
    // Neither resize nor increaseCapacity changes anything here: size stays 0 rather than becoming
    // 6, and capacity stays 8. Code that needs a count has to append or use a filling constructor.
    v.resize(6);
    EXPECT_EQ(v.size(), 0u);
    EXPECT_EQ(v.getCapacity(), 8u);
    v.increaseCapacity();
    EXPECT_EQ(v.getCapacity(), 8u);
}

TEST(JointVector, FilledAndAppendingConstructors)
{
    DoubleVector z(6, 0.0);
    EXPECT_EQ(z.size(), 6u);
    for (size_t i = 0; i < 6; i++) {
        EXPECT_EQ(z[i], 0.0);
    }

    const double list[6] = {0.1, -0.2, 0.3, -0.4, 0.5, -0.6};
    DoubleVector a(list, 6);
    EXPECT_EQ(a.size(), 6u);
    DoubleVector b;
    for (double x : list) {
        b.push_back(x);
    }
    EXPECT_EQ(b.size(), 6u);
    for (size_t i = 0; i < 6; i++) {
        EXPECT_EQ(a.at(i), list[i]);
        EXPECT_EQ(b[i], list[i]);
    }
    b.clear();
    EXPECT_EQ(b.size(), 0u);
    // Slot 5 held the sixth appended value, and it can still be read at an index well past the
    // size of 0.
    EXPECT_EQ(b[5], -0.6); // clearing only forgets the count
}

TEST(JointVector, AccessAndCopyIgnoreSize)
{
    DoubleVector v;
    for (size_t i = 0; i < 8; i++) {
        // Writing through an index does not raise the count, so a vector filled this way still
        // reports size 0 while its slots hold 10 to 17.
        v[i] = 10.0 + (double)i;
    }
    EXPECT_EQ(v.size(), 0u);

    double out[8] = {};
    EXPECT_TRUE(v.copyTo(out, 6));
    for (size_t i = 0; i < 6; i++) {
        EXPECT_EQ(out[i], 10.0 + (double)i);
    }
    // The copy of six stops at out[5]; the zero from the initialiser shows that the seventh
    // element was not touched.
    EXPECT_EQ(out[6], 0.0);
    // The limit is the storage of 8, not the size, which is 0 here and did not stop the copy of 6.
    // The destination also has eight elements, so a copy of 9 would overrun both ends.
    EXPECT_FALSE(v.copyTo(out, 9)); // more than the storage holds: refused
    EXPECT_FALSE(v.copyTo(nullptr, 6));

    DoubleVector c = v; // all eight slots travel with a copy
    for (size_t i = 0; i < 8; i++) {
        EXPECT_EQ(c[i], 10.0 + (double)i);
    }
    const DoubleVector &cr = c;
    EXPECT_EQ(cr[7], 17.0);
}

TEST(JointVector, IntVectorMirrorsDoubleVector)
{
    // Conversion to int drops the fraction toward zero: 1.9 gives 1 and -2.9 gives -2, where
    // rounding would give 2 and -3. Appending 7.5 gives 7 by the same rule.
    const double list[3] = {1.9, -2.9, 3.0};
    IntVector v(list, 3);
    EXPECT_EQ(v.size(), 3u);
    EXPECT_EQ(v.getCapacity(), 8u);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], -2);
    v.push_back(7.5);
    EXPECT_EQ(v.at(3), 7);
    IntVector f(4, -1);
    int32_t out[4] = {};
    EXPECT_TRUE(f.copyTo(out, 4));
    EXPECT_EQ(out[3], -1);
}

TEST(JointVector, RotationMotionStatusHoldsFourEmptyVectors)
{
    RotationMotionStatus s;
    const DoubleVector *parts[4] = {&s.pos, &s.vel, &s.acc, &s.tor};
    for (const DoubleVector *p : parts) {
        EXPECT_EQ(p->size(), 0u);
        EXPECT_EQ(p->getCapacity(), 8u);
    }
    // The size of tor is still 0, so this value survives the struct copy just because whole
    // storage is copied.
    s.tor[5] = 2.5;
    RotationMotionStatus t = s;
    EXPECT_EQ(t.tor[5], 2.5);
}

// Beyond the eight slots the caller stops for good with an assert-level
// line rather than writing over whatever follows the vector; the rest of the
// board runs on.
class JointVectorFault : public armtest::ArmBoard {};

TEST_F(JointVectorFault, IndexBeyondStorageStopsTheCaller)
{
    struct Case {
        const char *what;
        // A plain function pointer accepts only lambdas without captures, which is why the vectors
        // used below are static locals.
        void (*act)();
        const char *line;
    };
    static DoubleVector v;
    static IntVector iv;
    const Case cases[] = {
        {"write at 8", [] { v[8] = 1.0; }, "joint vector index 8 beyond its 8 slots"},
        {"read at 100", [] { (void)v.at(100); }, "joint vector index 100 beyond its 8 slots"},
        {"ninth append", [] {
             DoubleVector full(8, 0.0);
             full.push_back(1.0);
         }, "joint vector index 8 beyond its 8 slots"},
        {"filled with 9", [] { DoubleVector nine(9, 0.0); }, "joint vector index 8 beyond its 8 slots"},
        {"int write at 8", [] { iv[8] = 1; }, "joint vector index 8 beyond its 8 slots"},
    };
    for (const Case &c : cases) {
        // Clearing per case keeps the counts of 1 below from including the lines of earlier cases.
        serial_capture_clear();
        bool finished = false;
        bool other_ran = false;
        // The offending thread has the higher priority. If it stopped by spinning instead of
        // giving up the processor, the normal-priority thread below would starve and other_ran
        // would stay false.
        spawn([&] { c.act(); }, osPriorityHigh, &finished);
        spawn([&] { osDelay(50); }, osPriorityNormal, &other_ran);
        // 200 ms leaves ample room for the 50 ms delay of the second thread, so a false other_ran
        // means it was blocked and not merely late.
        hostk::run_for(200 * armtest::kNsPerMs);
        EXPECT_FALSE(finished) << c.what;
        EXPECT_TRUE(other_ran) << c.what;
        EXPECT_EQ(count(c.line), 1u) << c.what << ": " << serial();
        EXPECT_EQ(count("A/"), 1u) << c.what;
    }
}
