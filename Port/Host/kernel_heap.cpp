// The kernel heap: a fixed 131048-byte arena with first-fit allocation and
// coalescing of neighbouring free blocks. Block headers and alignment are
// the board's (8 bytes each), so the free size reported is the board's.
#include <cstdio>
#include <cstring>
#include <string>

#include "kernel_core.h"
#include "kernel_glue.h"
#include "kernel_heap.h"

namespace {

constexpr uint32_t kAlign = 8;
constexpr uint32_t kHeader = 8;
constexpr uint32_t kUsedBit = 0x80000000u;
constexpr uint32_t kNone = 0xFFFFFFFFu;

// Header of every block, at an 8-byte aligned offset in the arena.
struct Block {
    uint32_t next_free; // offset of the next free block (address order), or kNone
    uint32_t size;      // whole block incl. header; kUsedBit when allocated
};

alignas(8) uint8_t arena[KERNEL_HEAP_SIZE];
bool ready = false;
uint32_t free_head = kNone;
size_t free_bytes = 0;
size_t min_free = 0;

Block *at(uint32_t off) { return reinterpret_cast<Block *>(arena + off); }

void init()
{
    ready = true;
    free_head = 0;
    at(0)->next_free = kNone;
    at(0)->size = KERNEL_HEAP_SIZE - KERNEL_HEAP_SIZE % kAlign;
    free_bytes = min_free = at(0)->size;
}

// Inserts a free block in address order, merging with its neighbours.
void insert_free(uint32_t off)
{
    uint32_t prev = kNone, cur = free_head;
    while (cur != kNone && cur < off) {
        prev = cur;
        cur = at(cur)->next_free;
    }
    Block *b = at(off);
    if (cur != kNone && off + b->size == cur) {
        b->size += at(cur)->size;
        b->next_free = at(cur)->next_free;
    } else {
        b->next_free = cur;
    }
    if (prev != kNone && prev + at(prev)->size == off) {
        at(prev)->size += b->size;
        at(prev)->next_free = b->next_free;
    } else if (prev != kNone) {
        at(prev)->next_free = off;
    } else {
        free_head = off;
    }
}

} // namespace

extern "C" void *pvPortMalloc(size_t size)
{
    if (!ready) init();
    if (size == 0 || size > KERNEL_HEAP_SIZE) return nullptr;
    uint32_t need = uint32_t(size) + kHeader;
    need = (need + kAlign - 1) & ~(kAlign - 1);
    uint32_t prev = kNone, cur = free_head;
    while (cur != kNone && at(cur)->size < need) {
        prev = cur;
        cur = at(cur)->next_free;
    }
    if (cur == kNone) return nullptr;
    Block *b = at(cur);
    uint32_t next = b->next_free;
    if (b->size - need >= 2 * kHeader) { // split; the rest stays free
        uint32_t rest = cur + need;
        at(rest)->size = b->size - need;
        at(rest)->next_free = next;
        next = rest;
        b->size = need;
    }
    if (prev == kNone)
        free_head = next;
    else
        at(prev)->next_free = next;
    free_bytes -= b->size;
    if (free_bytes < min_free) min_free = free_bytes;
    b->size |= kUsedBit;
    b->next_free = kNone;
    return arena + cur + kHeader;
}

extern "C" void vPortFree(void *ptr)
{
    if (!ptr) return;
    uint8_t *p = static_cast<uint8_t *>(ptr);
    if (p < arena + kHeader || p >= arena + KERNEL_HEAP_SIZE) return;
    uint32_t off = uint32_t(p - arena) - kHeader;
    Block *b = at(off);
    if (!(b->size & kUsedBit)) return; // double free: ignore rather than corrupt
    b->size &= ~kUsedBit;
    free_bytes += b->size;
    insert_free(off);
}

extern "C" size_t xPortGetFreeHeapSize(void)
{
    if (!ready) init();
    return free_bytes;
}

extern "C" size_t xPortGetMinimumEverFreeHeapSize(void)
{
    if (!ready) init();
    return min_free;
}

extern "C" void vTaskListTasks(char *buffer, size_t size)
{
    using namespace hostk::core;
    if (!buffer || size == 0) return;
    buffer[0] = 0;
    size_t len = 0;
    auto add = [&](const std::string &name, char state, int prio, size_t free_words, uint32_t num) {
        char line[96];
        int n = snprintf(line, sizeof line, "%-16s%c\t%d\t%u\t%u\r\n", name.c_str(), state, prio, unsigned(free_words),
                         unsigned(num));
        if (n < 0 || len + size_t(n) + 1 > size) return false; // whole lines only
        memcpy(buffer + len, line, size_t(n) + 1);
        len += size_t(n);
        return true;
    };
    for (Thread *t : threads()) {
        if (t->is_boot || t->state == ThreadState::Terminated) continue;
        char st = 'B';
        if (t->state == ThreadState::Running)
            st = 'X';
        else if (t->state == ThreadState::Ready)
            st = 'R';
        // The host runs 64-bit code: its stack words are twice the board's,
        // so half of the host's high-water mark stands for the board's use.
        size_t used = stack_used(t) / 2;
        size_t free_bytes = t->stack_bytes > used ? t->stack_bytes - used : 0;
        if (!add(t->name, st, t->base_prio, free_bytes / 4, t->number)) return;
    }
    add("IDLE", 'R', 0, 2048 / 4 - 16, 0);
}
