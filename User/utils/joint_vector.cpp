/*
 * Fills, appends to and copies out the fixed slot arrays. The list constructors go through
 * push_back, so they share its bound check, which ends in joint_vector_index_fault and does not
 * return. copyTo instead reports a bad count to its caller as false.
 */
#include "joint_vector.h"

#include <inttypes.h>

#include "elog.h"

void joint_vector_index_fault(size_t index)
{
    elog_a("VECTOR", "joint vector index %" PRIu32 " beyond its 8 slots", (uint32_t)index);
    /* Running on with a wild index would corrupt whatever follows the
     * vector: the caller stops here, as after any failed assertion. */
    elog_port_halt();
}

DoubleVector::DoubleVector(uint16_t size, double init) : capacity(JOINT_VECTOR_CAPACITY), _size(size)
{
    // Checks the last index before any slot is written: size 8 checks 7 and passes, size 9 checks
    // 8 and halts. For size 0 the subtraction would wrap to 4294967295 and halt.
    joint_vector_check(size == 0 ? 0 : size - 1U);
    for (uint16_t i = 0; i < size; i++) {
        data[i] = init;
    }
}

DoubleVector::DoubleVector(const double *list, uint16_t num) : capacity(JOINT_VECTOR_CAPACITY), _size(0)
{
    for (uint16_t i = 0; i < num; i++) {
        push_back(list[i]);
    }
}

void DoubleVector::push_back(double value)
{
    if (_size >= capacity) {
        increaseCapacity();
    }
    // With 8 values held, increaseCapacity adds no room, so a ninth push halts here before writing
    // past data.
    joint_vector_check(_size);
    data[_size] = value;
    _size++;
}

bool DoubleVector::copyTo(double *d_, uint16_t s_) const
{
    if (d_ == nullptr || s_ > JOINT_VECTOR_CAPACITY) {
        return false;
    }
    for (uint16_t i = 0; i < s_; i++) {
        d_[i] = data[i];
    }
    return true;
}

IntVector::IntVector(uint16_t size, int32_t init) : capacity(JOINT_VECTOR_CAPACITY), _size(size)
{
    joint_vector_check(size == 0 ? 0 : size - 1U);
    for (uint16_t i = 0; i < size; i++) {
        data[i] = init;
    }
}

IntVector::IntVector(const double *list, uint16_t num) : capacity(JOINT_VECTOR_CAPACITY), _size(0)
{
    for (uint16_t i = 0; i < num; i++) {
        push_back(list[i]);
    }
}

void IntVector::push_back(double value)
{
    if (_size >= capacity) {
        increaseCapacity();
    }
    joint_vector_check(_size);
    // The cast drops the fraction toward zero: 2.9 becomes 2, -2.9 becomes -2.
    data[_size] = (int32_t)value;
    _size++;
}

bool IntVector::copyTo(int32_t *d_, uint16_t s_) const
{
    if (d_ == nullptr || s_ > JOINT_VECTOR_CAPACITY) {
        return false;
    }
    for (uint16_t i = 0; i < s_; i++) {
        d_[i] = data[i];
    }
    return true;
}
