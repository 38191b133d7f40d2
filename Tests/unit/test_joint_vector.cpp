// Joint vectors: fixed eight slots, informational size, copies of all slots,
// and a hard stop on an index beyond the storage.
#include <gtest/gtest.h>

#include "arm_test_support.h"
#include "joint_vector.h"

TEST(JointVector, DefaultIsEmptyWithCapacityEightAndResizeKeepsSize)
{
    DoubleVector v;
    EXPECT_EQ(v.size(), 0u);
    EXPECT_EQ(v.getCapacity(), 8u);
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
    EXPECT_EQ(b[5], -0.6); // clearing only forgets the count
}

TEST(JointVector, AccessAndCopyIgnoreSize)
{
    DoubleVector v;
    for (size_t i = 0; i < 8; i++) {
        v[i] = 10.0 + (double)i;
    }
    EXPECT_EQ(v.size(), 0u);

    double out[8] = {};
    EXPECT_TRUE(v.copyTo(out, 6));
    for (size_t i = 0; i < 6; i++) {
        EXPECT_EQ(out[i], 10.0 + (double)i);
    }
    EXPECT_EQ(out[6], 0.0);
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
    s.tor[5] = 2.5;
    RotationMotionStatus t = s;
    EXPECT_EQ(t.tor[5], 2.5);
}

// Beyond the eight slots the caller stops with an assert-level line rather
// than writing over whatever follows the vector.
TEST(JointVectorDeathTest, OutOfRangeStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DoubleVector v;
    EXPECT_DEATH(v[8] = 1.0, "A/VECTOR joint vector index 8 beyond its 8 slots");
    EXPECT_DEATH((void)v.at(100), "index 100");
    const DoubleVector &c = v;
    EXPECT_DEATH((void)c[8], "");
    EXPECT_DEATH(
        {
            DoubleVector full(8, 0.0);
            full.push_back(1.0);
        },
        "");
    EXPECT_DEATH(DoubleVector(9, 0.0), "");
    IntVector iv;
    EXPECT_DEATH(iv[8] = 1, "");
}
