/*
 * Logger core: filtering, line assembly and assertions. Each caller builds
 * and writes its own line, synchronously, under the output lock; there is no
 * queue and no logging thread.
 */
#include "elog.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#define ELOG_NEWLINE "\r\n"
/* Has to equal the length of ELOG_NEWLINE, because elog_output keeps this many bytes free at the
   end of the buffer before it appends the newline. */
#define ELOG_NEWLINE_LEN 2
/* Tags up to this length are padded so the tick columns line up. */
#define ELOG_TAG_WIDTH 15

/* If a hook is installed and returns, execution continues after the failed check, so the functions
   below test the same condition again with an ordinary if. */
void (*elog_assert_hook)(const char *expr, const char *func, long line) = NULL;

static ElogState elog;
static char log_buf[ELOG_LINE_BUF_SIZE];
/* Interrupt handlers cannot take the lock, so their lines are built apart
 * from the tasks' buffer. */
static char isr_log_buf[ELOG_LINE_BUF_SIZE];
static volatile bool isr_buf_busy;

/* Indexed by level, so the order follows ELOG_LVL_ASSERT (0) to ELOG_LVL_VERBOSE (5); a new level
   needs an entry here too. */
static const char *const level_output_info[] = {
    "A/", "E/", "W/", "I/", "D/", "V/",
};

static void elog_assert_failed(const char *expr, const char *func, long line)
{
    if (elog_assert_hook != NULL) {
        elog_assert_hook(expr, func, line);
        return;
    }
    /* This goes back through elog_output, which has assertions of its own. Level 0 and non-null
       arguments pass them, so the recursion ends after one step. The line can still be filtered
       out or dropped while output is off; the halt follows either way. */
    elog_output(ELOG_LVL_ASSERT, "elog", __FILE__, __func__, __LINE__, "(%s) has assert failed at %s:%ld.", expr,
                func, line);
    elog_port_halt();
}

/* The do/while form lets the check stand as a single statement under an unbraced if, as
   elog_output uses it. TEXT is separate from EXPR so the report can carry wording other than the
   tested expression. */
#define ELOG_ASSERT_TEXT(EXPR, TEXT)                                                                                   \
    do {                                                                                                               \
        if (!(EXPR))                                                                                                   \
            elog_assert_failed(TEXT, __func__, __LINE__);                                                              \
    } while (0)
#define ELOG_ASSERT(EXPR) ELOG_ASSERT_TEXT(EXPR, #EXPR)

/* A repeated call returns success at once and leaves filters changed since then alone. init_ok is
   set last, so after a port failure the whole setup can be tried again. Lines stay dropped until
   elog_start turns output on. */
ElogErrCode elog_init(void)
{
    ElogErrCode result;

    if (elog.init_ok)
        return ELOG_NO_ERR;

    result = elog_port_init();
    if (result != ELOG_NO_ERR)
        return result;

    elog_output_lock_enabled(true);
    elog.output_is_locked_before_enable = false;
    elog.output_is_locked_before_disable = false;
    elog_set_filter_lvl(ELOG_LVL_INFO);
    elog_set_filter_tag_lvl_default();
    elog.init_ok = true;
    return ELOG_NO_ERR;
}

void elog_start(void)
{
    if (!elog.init_ok)
        return;
    elog_set_output_enabled(true);
    elog_i("elog", "Logger V%s is initialize success.", ELOG_SW_VERSION);
}

void elog_stop(void)
{
    if (!elog.init_ok)
        return;
    elog_set_output_enabled(false);
    /* Output is already off, so this line is dropped. */
    elog_i("elog", "Logger V%s is deinitialize success.", ELOG_SW_VERSION);
}

void elog_set_output_enabled(bool enabled)
{
    elog.output_enabled = enabled;
}

bool elog_get_output_enabled(void)
{
    return elog.output_enabled;
}

/* Replaces the level's whole set of pieces rather than adding to it. level indexes an array of six
   entries, so the range check must come before the store. */
void elog_set_fmt(uint8_t level, size_t set)
{
    ELOG_ASSERT(level <= ELOG_LVL_VERBOSE);
    if (level > ELOG_LVL_VERBOSE)
        return; /* only reached through an assert hook */
    elog.enabled_fmt_set[level] = set;
}

void elog_set_filter_lvl(uint8_t level)
{
    ELOG_ASSERT(level <= ELOG_LVL_VERBOSE);
    if (level > ELOG_LVL_VERBOSE)
        return;
    elog.filter.level = level;
}

/* A tag longer than 30 characters is cut, and the cut text is what elog_output then searches for. */
void elog_set_filter_tag(const char *tag)
{
    /* strncpy zero-fills the rest; the last byte is never written */
    strncpy(elog.filter.tag, tag != NULL ? tag : "", ELOG_FILTER_TAG_MAX_LEN);
}

void elog_set_filter_kw(const char *keyword)
{
    strncpy(elog.filter.keyword, keyword != NULL ? keyword : "", ELOG_FILTER_KW_MAX_LEN);
}

void elog_set_filter_tag_lvl_default(void)
{
    for (int i = 0; i < ELOG_FILTER_TAG_LVL_MAX_NUM; i++) {
        memset(elog.filter.tag_lvl[i].tag, 0, sizeof(elog.filter.tag_lvl[i].tag));
        elog.filter.tag_lvl[i].level = 0;
        elog.filter.tag_lvl[i].tag_use_flag = false;
    }
}

/* The first slot in use whose tag agrees in the first 30 characters decides. Without a match the
   result is VERBOSE, which holds back no valid level. The lock is taken here, so a task must not
   call this while already holding it. */
uint8_t elog_get_filter_tag_lvl(const char *tag)
{
    uint8_t level = ELOG_LVL_VERBOSE;
    bool isr;

    ELOG_ASSERT_TEXT(tag != NULL, "tag != ((void *)0)");
    if (tag == NULL || !elog.init_ok)
        return ELOG_LVL_VERBOSE;

    isr = elog_port_in_isr();
    if (!isr)
        elog_output_lock();
    for (int i = 0; i < ELOG_FILTER_TAG_LVL_MAX_NUM; i++) {
        if (elog.filter.tag_lvl[i].tag_use_flag &&
            strncmp(tag, elog.filter.tag_lvl[i].tag, ELOG_FILTER_TAG_MAX_LEN) == 0) {
            level = elog.filter.tag_lvl[i].level;
            break;
        }
    }
    if (!isr)
        elog_output_unlock();
    return level;
}

void elog_output_lock_enabled(bool enabled)
{
    elog.output_lock_enabled = enabled;
    if (!enabled)
        return;
    /* Bring the port lock in line with what happened while it was off. */
    if (!elog.output_is_locked_before_disable && elog.output_is_locked_before_enable)
        elog_port_output_lock();
    else if (elog.output_is_locked_before_disable && !elog.output_is_locked_before_enable)
        elog_port_output_unlock();
}

/* With locking switched off, the request is only recorded. Example: lock while off sets
   output_is_locked_before_enable, and switching locking on then takes the port lock, so the later
   unlock has something to release. */
void elog_output_lock(void)
{
    if (elog.output_lock_enabled) {
        elog_port_output_lock();
        elog.output_is_locked_before_disable = true;
    } else {
        elog.output_is_locked_before_enable = true;
    }
}

void elog_output_unlock(void)
{
    if (elog.output_lock_enabled) {
        elog_port_output_unlock();
        elog.output_is_locked_before_disable = false;
    } else {
        elog.output_is_locked_before_enable = false;
    }
}

/* True when at least one bit of set is enabled, so a combined mask asks whether a bracketed group
   has anything to print. */
static bool get_fmt_enabled(uint8_t level, size_t set)
{
    ELOG_ASSERT(level <= ELOG_LVL_VERBOSE);
    if (level > ELOG_LVL_VERBOSE)
        return false;
    return (elog.enabled_fmt_set[level] & set) != 0;
}

/* Copies without writing a terminator and returns only the bytes copied, so callers can add the
   result to their running length. cur_len is the fill level of the line buffer: at 766 two more
   bytes fit, at 768 none. */
size_t elog_strcpy(size_t cur_len, char *dst, const char *src)
{
    const char *src_old = src;

    ELOG_ASSERT(dst);
    ELOG_ASSERT(src);
    if (dst == NULL || src == NULL)
        return 0;

    while (*src != 0) {
        if (cur_len++ < ELOG_LINE_BUF_SIZE)
            *dst++ = *src++;
        else
            break;
    }
    return (size_t)(src - src_old);
}

/* Builds the prefix pieces the level's format asks for; returns its length. */
static size_t elog_build_prefix(char *buf, uint8_t level, const char *tag, size_t tag_len, const char *file,
                                const char *func, long line)
{
    size_t len = 0;

    if (get_fmt_enabled(level, ELOG_FMT_LVL))
        len += elog_strcpy(len, buf + len, level_output_info[level]);

    if (get_fmt_enabled(level, ELOG_FMT_TAG)) {
        len += elog_strcpy(len, buf + len, tag);
        /* The tag "elog" (4) gets 11 spaces and a tag of 15 gets none; the separator added
           afterwards puts the next column at the same place. A longer tag gets just the separator
           and shifts its line. */
        if (tag_len <= ELOG_TAG_WIDTH) {
            char tag_space[ELOG_TAG_WIDTH + 1];
            memset(tag_space, ' ', ELOG_TAG_WIDTH - tag_len);
            tag_space[ELOG_TAG_WIDTH - tag_len] = '\0';
            len += elog_strcpy(len, buf + len, tag_space);
        }
        len += elog_strcpy(len, buf + len, " ");
    }

    if (get_fmt_enabled(level, ELOG_FMT_TIME | ELOG_FMT_P_INFO | ELOG_FMT_T_INFO)) {
        len += elog_strcpy(len, buf + len, "[");
        if (get_fmt_enabled(level, ELOG_FMT_TIME)) {
            len += elog_strcpy(len, buf + len, elog_port_get_time());
            if (get_fmt_enabled(level, ELOG_FMT_P_INFO | ELOG_FMT_T_INFO))
                len += elog_strcpy(len, buf + len, " ");
        }
        if (get_fmt_enabled(level, ELOG_FMT_P_INFO)) {
            len += elog_strcpy(len, buf + len, elog_port_get_p_info());
            if (get_fmt_enabled(level, ELOG_FMT_T_INFO))
                len += elog_strcpy(len, buf + len, " ");
        }
        if (get_fmt_enabled(level, ELOG_FMT_T_INFO))
            len += elog_strcpy(len, buf + len, elog_port_get_t_info());
        len += elog_strcpy(len, buf + len, "] ");
    }

    /* With all three pieces enabled the result reads "(file:120 func)": the separator after the
       file depends on which piece follows it. */
    if (get_fmt_enabled(level, ELOG_FMT_DIR | ELOG_FMT_FUNC | ELOG_FMT_LINE)) {
        len += elog_strcpy(len, buf + len, "(");
        if (get_fmt_enabled(level, ELOG_FMT_DIR)) {
            len += elog_strcpy(len, buf + len, file);
            if (get_fmt_enabled(level, ELOG_FMT_FUNC))
                len += elog_strcpy(len, buf + len, ":");
            else if (get_fmt_enabled(level, ELOG_FMT_LINE))
                len += elog_strcpy(len, buf + len, " ");
        }
        if (get_fmt_enabled(level, ELOG_FMT_LINE)) {
            /* Holds the longest 64-bit value: 19 digits, a sign and the terminator. */
            char line_num[21];
            snprintf(line_num, sizeof(line_num), "%ld", line);
            len += elog_strcpy(len, buf + len, line_num);
            if (get_fmt_enabled(level, ELOG_FMT_FUNC))
                len += elog_strcpy(len, buf + len, " ");
        }
        if (get_fmt_enabled(level, ELOG_FMT_FUNC))
            len += elog_strcpy(len, buf + len, func);
        len += elog_strcpy(len, buf + len, ")");
    }
    return len;
}

/* Cheap rejections come first, then the argument checks, and only then is a buffer claimed. From
   that point each path leaves through done, which gives the buffer back. */
void elog_output(uint8_t level, const char *tag, const char *file, const char *func, const long line,
                 const char *format, ...)
{
    size_t tag_len = tag != NULL ? strlen(tag) : 0;
    size_t log_len;
    int fmt_result;
    bool isr;
    char *buf;
    va_list args;

    ELOG_ASSERT(level <= ELOG_LVL_VERBOSE);
    if (level > ELOG_LVL_VERBOSE)
        return;

    if (!elog.output_enabled)
        return;
    /* Lower numbers are more severe: with the filter at INFO (3), DEBUG (4) and VERBOSE (5) are
       dropped. */
    if (level > elog.filter.level)
        return;
    /* Has to run before the lock is taken below, since the lookup takes it itself and the port's
       semaphore does not recognise a thread that already holds it. */
    if (elog_get_filter_tag_lvl(tag) < level)
        return;
    if (tag == NULL)
        return; /* only reached through an assert hook */
    /* A substring match: the filter "Stor" lets the tag "Storage" through. */
    if (strstr(tag, elog.filter.tag) == NULL)
        return;

    /* A missing text is caught here rather than inside the assembly, so a
     * failed check never stops a thread that holds the lock. */
    ELOG_ASSERT_TEXT(format != NULL, "src");
    if (get_fmt_enabled(level, ELOG_FMT_DIR))
        ELOG_ASSERT_TEXT(file != NULL, "src");
    if (get_fmt_enabled(level, ELOG_FMT_FUNC))
        ELOG_ASSERT_TEXT(func != NULL, "src");
    if (format == NULL || file == NULL || func == NULL)
        return;

    isr = elog_port_in_isr();
    if (isr) {
        /* A nested handler finding the buffer in use drops its line. */
        if (isr_buf_busy)
            return;
        /* Test and set need no atomic exchange: a handler that preempts between them finishes its
           own line and clears the flag before this one resumes. */
        isr_buf_busy = true;
        buf = isr_log_buf;
    } else {
        elog_output_lock();
        buf = log_buf;
    }

    log_len = elog_build_prefix(buf, level, tag, tag_len, file, func, line);

    va_start(args, format);
    /* vsnprintf returns the length the full text would have needed, not what it stored, hence the
       clamping that follows. */
    fmt_result = vsnprintf(buf + log_len, ELOG_LINE_BUF_SIZE - log_len, format, args);
    va_end(args);

    if (fmt_result < 0 || log_len + (size_t)fmt_result > ELOG_LINE_BUF_SIZE)
        log_len = ELOG_LINE_BUF_SIZE;
    else
        log_len += (size_t)fmt_result;

    /* Cuts the message, never the newline: a length of 767 becomes 766, and the two newline bytes
       fill the buffer exactly. */
    if (log_len + ELOG_NEWLINE_LEN > ELOG_LINE_BUF_SIZE)
        log_len = ELOG_LINE_BUF_SIZE - ELOG_NEWLINE_LEN;

    /* The search covers the prefix as well as the message, so a keyword can also match the tag or
       the tick text. */
    if (elog.filter.keyword[0] != '\0') {
        /* log_len is at most 766 here, so the terminator stays inside the buffer; the newline then
           overwrites it. */
        buf[log_len] = '\0';
        if (strstr(buf, elog.filter.keyword) == NULL)
            goto done;
    }

    log_len += elog_strcpy(log_len, buf + log_len, ELOG_NEWLINE);
    /* Sent while the buffer is still claimed, so no other task can rebuild it before the port call
       returns. */
    elog_port_output(buf, log_len);

done:
    if (isr)
        isr_buf_busy = false;
    else
        elog_output_unlock();
}
