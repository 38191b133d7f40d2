/*
 * Joint vectors: fixed eight-slot vectors of doubles or integers carried by
 * value through the arm code (index 0 is joint 1). No heap storage; the size
 * is informational and element access ignores it. An index of 8 or more is a
 * programming error: it is logged at assert level and the caller stops for
 * good, as after any failed assertion of the logger.
 */
#ifndef JOINT_VECTOR_H
#define JOINT_VECTOR_H

#include <stddef.h>
#include <stdint.h>

#define JOINT_VECTOR_CAPACITY 8U

/* Logs the bad index at assert level and stops the calling thread for good. */
[[noreturn]] void joint_vector_index_fault(size_t index);

static inline void joint_vector_check(size_t index)
{
    if (index >= JOINT_VECTOR_CAPACITY) {
        joint_vector_index_fault(index);
    }
}

class DoubleVector {
public:
    size_t capacity;
    size_t _size;
    double data[JOINT_VECTOR_CAPACITY];

    /* Capacity 8, size 0; the slots are left as they are. */
    DoubleVector() : capacity(JOINT_VECTOR_CAPACITY), _size(0) {}
    /* Size `size`, the first `size` slots set to `init`. */
    DoubleVector(uint16_t size, double init);
    /* Appends the first `num` values of `list` in order. */
    DoubleVector(const double *list, uint16_t num);

    /* The storage is fixed: this only pins capacity at its maximum. */
    void increaseCapacity() { capacity = JOINT_VECTOR_CAPACITY; }
    /* Leaves the size as it is. */
    void resize(uint32_t s)
    {
        if (capacity < s) {
            increaseCapacity();
        }
    }
    void push_back(double value);
    double at(size_t i) const
    {
        joint_vector_check(i);
        return data[i];
    }
    double &operator[](size_t i)
    {
        joint_vector_check(i);
        return data[i];
    }
    const double &operator[](size_t i) const
    {
        joint_vector_check(i);
        return data[i];
    }
    /* Copies the first s_ slots whatever the size; false for more than 8. */
    bool copyTo(double *d_, uint16_t s_) const;
    size_t size() const { return _size; }
    size_t getCapacity() const { return capacity; }
    void clear() { _size = 0; }
};

class IntVector {
public:
    size_t capacity;
    size_t _size;
    int32_t data[JOINT_VECTOR_CAPACITY];

    IntVector() : capacity(JOINT_VECTOR_CAPACITY), _size(0) {}
    IntVector(uint16_t size, int32_t init);
    /* Appends the first `num` values of `list`, each truncated to an integer. */
    IntVector(const double *list, uint16_t num);

    void increaseCapacity() { capacity = JOINT_VECTOR_CAPACITY; }
    void resize(uint32_t s)
    {
        if (capacity < s) {
            increaseCapacity();
        }
    }
    void push_back(double value);
    int32_t at(size_t i) const
    {
        joint_vector_check(i);
        return data[i];
    }
    int32_t &operator[](size_t i)
    {
        joint_vector_check(i);
        return data[i];
    }
    const int32_t &operator[](size_t i) const
    {
        joint_vector_check(i);
        return data[i];
    }
    bool copyTo(int32_t *d_, uint16_t s_) const;
    size_t size() const { return _size; }
    size_t getCapacity() const { return capacity; }
    void clear() { _size = 0; }
};

/* Positions, velocities, accelerations and torques of the joints. */
struct RotationMotionStatus {
    DoubleVector pos;
    DoubleVector vel;
    DoubleVector acc;
    DoubleVector tor;
};

#endif
