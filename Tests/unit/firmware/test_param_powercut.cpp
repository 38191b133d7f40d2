// Power cuts during two saves in a row: for each cut position of the first
// save, and for each of many positions of the second, the next start loads a
// complete parameter text, the newest one fully written or the one before
// it, and never finds nothing. The cuts take the flash chip alone down, so
// the firmware runs on against a dead chip and the whole sweep stays in one
// process; the array then holds what a board would find after the power
// came back.
//
// By default every byte of the first save is cut, and the second save at a
// stride plus the page and record boundaries (a few seconds); with
// QSIM_POWERCUT_SWEEP=full every pair of positions (`make flash-sweep`).
// QSIM_POWERCUT_SHARD=I/N takes every Nth position of the first save from
// the Ith (scripts/sweep runs the shards as processes of their own).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "crc16_modbus.h"
#include "flash_test_support.h"
#include "param_storage.h"

using flashtest::Board;
using flashtest::kDefaultText;

namespace {

constexpr uint32_t kSpan = 2 * norflash::kSectorSize;   // both records' sectors

std::string with_scale(const char *scale)
{
    std::string t = kDefaultText;
    t.replace(t.find("\"scale\":0.2"), 11, std::string("\"scale\":") + scale);
    return t;
}

const std::string kP = with_scale("0.2"), kQ = with_scale("0.5"), kR = with_scale("0.7");
const uint32_t kRecord = uint32_t(kP.size()) + PARAM_FRAME_SIZE;   // 824: every text is this long
const uint32_t kSaveBytes = 2 * kRecord;                            // one save programs both records

std::vector<uint8_t> record_of(const std::string &text)
{
    uint16_t n = uint16_t(text.size());
    uint16_t crc = Crc16Modbus(reinterpret_cast<const uint8_t *>(text.data()), n);
    const uint8_t head[6] = {0xA5, 0x5A, uint8_t(n & 0xFF), uint8_t(n >> 8), uint8_t(crc & 0xFF), uint8_t(crc >> 8)};
    std::vector<uint8_t> r(sizeof head + n + 2);
    std::memcpy(r.data(), head, sizeof head);
    std::memcpy(r.data() + sizeof head, text.data(), n);
    r[sizeof head + n] = 0x5A;
    r[sizeof head + n + 1] = 0xA5;
    return r;
}

std::vector<uint8_t> snapshot() { return std::vector<uint8_t>(norflash::image(), norflash::image() + kSpan); }
void restore(const std::vector<uint8_t> &s) { std::memcpy(norflash::image(), s.data(), s.size()); }

// Saves text with the power failing after `cut` programmed bytes, then
// powers the chip up again.
void save_cut(const std::string &text, uint32_t cut)
{
    norflash::set_chip_powercut(cut);
    (void)StorageParamSave(text.data(), uint16_t(text.size()));
    norflash::set_chip_powercut(-1);
    norflash::power_on();
}

std::string load()
{
    char buf[1024];
    int n = StorageParamGet(buf, sizeof buf);
    return n < 0 ? std::string("<none>") : std::string(buf, size_t(n));
}

const char *name_of(const std::string &t)
{
    return t == kP ? "P" : t == kQ ? "Q" : t == kR ? "R" : t == "<none>" ? "nothing" : "a foreign text";
}

std::vector<uint32_t> positions(uint32_t stride)
{
    std::set<uint32_t> at;
    for (uint32_t c = 0; c <= kSaveBytes; c += stride) at.insert(c);
    // Page ends and both record ends, with their neighbours.
    for (uint32_t edge : {0u, 256u, 512u, 768u, kRecord, kRecord + 232u, kRecord + 488u, kRecord + 744u, kSaveBytes})
        for (uint32_t c : {edge - 1, edge, edge + 1})
            if (c <= kSaveBytes) at.insert(c);
    return std::vector<uint32_t>(at.begin(), at.end());
}

// This shard's share of the first save's positions.
std::vector<uint32_t> shard_of(const std::vector<uint32_t> &all)
{
    unsigned i = 0, n = 1;
    if (const char *v = std::getenv("QSIM_POWERCUT_SHARD")) {
        if (std::sscanf(v, "%u/%u", &i, &n) != 2 || n == 0 || i >= n) {
            ADD_FAILURE() << "QSIM_POWERCUT_SHARD=" << v << ": give I/N with I < N, e.g. 0/8";
            return {};
        }
    }
    std::vector<uint32_t> mine;
    for (size_t k = i; k < all.size(); k += n) mine.push_back(all[k]);
    return mine;
}

bool full_sweep()
{
    const char *v = std::getenv("QSIM_POWERCUT_SWEEP");
    return v != nullptr && std::string(v) == "full";
}

// The flash before the first save, with P as the last parameters saved.
struct Start {
    const char *name;
    std::function<void()> prepare;
};
void PrintTo(const Start &s, std::ostream *os) { *os << s.name; }

class PowerCutSweep : public Board, public ::testing::WithParamInterface<Start> {};

TEST_P(PowerCutSweep, TwoInterruptedSavesKeepTheNewestOrTheOneBefore)
{
    const Start &start = GetParam();
    const std::vector<uint32_t> first = shard_of(positions(1));
    const std::vector<uint32_t> second = positions(full_sweep() ? 1 : 29);
    uint64_t checked = 0, lost = 0, stale = 0;
    std::string failure;   // the first pair of cuts that went wrong

    on_board(
        [&] {
            elog_set_filter_lvl(ELOG_LVL_ASSERT);   // thousands of failed saves: their lines are not the point
            start.prepare();
            const std::vector<uint8_t> before = snapshot();
            for (uint32_t c1 : first) {
                restore(before);
                save_cut(kQ, c1);
                // Fully written: a record whose every byte reached the chip.
                const bool q_done = c1 >= kRecord;
                const std::string after1 = load();
                if (after1 != (q_done ? kQ : kP) && after1 != kP && failure.empty())
                    failure = "cut " + std::to_string(c1) + " of the first save loads " + name_of(after1);
                const std::vector<uint8_t> cut1 = snapshot();
                for (uint32_t c2 : second) {
                    restore(cut1);
                    save_cut(kR, c2);
                    const bool r_done = c2 >= kRecord;
                    const std::string got = load();
                    // The newest fully written text, or the one before it.
                    std::set<std::string> ok;
                    if (r_done) ok = {kR, q_done ? kQ : kP};
                    else if (q_done) ok = {kQ, kP};
                    else ok = {kP};
                    checked++;
                    if (ok.count(got)) continue;
                    (got == "<none>" ? lost : stale)++;
                    if (failure.empty())
                        failure = "cuts " + std::to_string(c1) + " then " + std::to_string(c2) + " load " +
                                  name_of(got) + " (first save loaded " + name_of(after1) + ")";
                }
                serial_capture_clear();
            }
        },
        uint64_t(1) << 40);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(lost, 0u) << "pairs of cuts after which no parameters load";
    EXPECT_EQ(stale, 0u) << "pairs of cuts after which older parameters load";
    EXPECT_EQ(checked, uint64_t(first.size()) * second.size());
    std::printf("%s: %llu pairs of cut positions (%zu x %zu)\n", start.name, (unsigned long long)checked,
                first.size(), second.size());
}

INSTANTIATE_TEST_SUITE_P(
    Starts, PowerCutSweep,
    ::testing::Values(
        // Both sectors hold P: after any complete save.
        Start{"BothCopies", [] { ASSERT_TRUE(StorageParamSave(kP.data(), uint16_t(kP.size()))); }},
        // P at address 0 alone: a flash written before the copy existed.
        Start{"RecordOnly",
              [] {
                  std::vector<uint8_t> r = record_of(kP);
                  std::memcpy(norflash::image(), r.data(), r.size());
              }},
        // P in the copy alone, address 0 cut short in the middle of a save.
        Start{"CopyOnly",
              [] {
                  std::vector<uint8_t> r = record_of(kP), other = record_of(with_scale("0.9"));
                  std::memcpy(norflash::image() + PARAM_BACKUP_ADDR, r.data(), r.size());
                  std::memcpy(norflash::image(), other.data(), 500);
              }}),
    [](const ::testing::TestParamInfo<Start> &p) { return std::string(p.param.name); });

} // namespace
