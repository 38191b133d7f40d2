// Stand-ins for the logger and the sleep helper in the arm-control tests,
// which run the control code without a kernel: log lines are captured into a
// fixed table (so capturing allocates nothing) and a sleep runs a hook, so a
// caller that waits can let the control cycle advance meanwhile.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "compile_port.h"
#include "elog.h"

namespace armtest {

struct LogLine {
    uint8_t level;
    char tag[16];
    char msg[240];
};

constexpr int kMaxLines = 4096;
inline LogLine g_lines[kMaxLines];
inline int g_line_count = 0;
inline int g_lines_dropped = 0;

inline void (*g_sleep_hook)(uint32_t ms, void *arg) = nullptr;
inline void *g_sleep_arg = nullptr;
inline uint64_t g_slept_ms = 0;

inline void clearLog()
{
    g_line_count = 0;
    g_lines_dropped = 0;
}

// Number of captured lines with this tag whose message equals msg.
inline int countLines(const char *tag, const char *msg)
{
    int n = 0;
    for (int i = 0; i < g_line_count; i++) {
        if (std::strcmp(g_lines[i].tag, tag) == 0 && std::strcmp(g_lines[i].msg, msg) == 0) {
            n++;
        }
    }
    return n;
}

inline int countTag(const char *tag)
{
    int n = 0;
    for (int i = 0; i < g_line_count; i++) {
        if (std::strcmp(g_lines[i].tag, tag) == 0) {
            n++;
        }
    }
    return n;
}

} // namespace armtest

extern "C" void elog_output(uint8_t level, const char *tag, const char *file, const char *func, const long line,
                            const char *format, ...)
{
    (void)file;
    (void)func;
    (void)line;
    if (armtest::g_line_count >= armtest::kMaxLines) {
        armtest::g_lines_dropped++;
        return;
    }
    armtest::LogLine &l = armtest::g_lines[armtest::g_line_count++];
    l.level = level;
    std::snprintf(l.tag, sizeof(l.tag), "%s", tag);
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(l.msg, sizeof(l.msg), format, ap);
    va_end(ap);
    if (level == ELOG_LVL_ASSERT) {
        // an assert line is the last word of a dying caller: make it visible
        std::fprintf(stderr, "A/%s %s\n", l.tag, l.msg);
    }
}

extern "C" void sleep_ms(uint32_t ms)
{
    armtest::g_slept_ms += ms;
    if (armtest::g_sleep_hook != nullptr) {
        armtest::g_sleep_hook(ms, armtest::g_sleep_arg);
    }
}
