/*
 * Logger: tagged, levelled, filtered lines to every console.
 * Line: level letter "/", tag padded to 15, "[tick] ", message, "\r\n".
 * Callers use the elog_a .. elog_v macros, which pass their own source
 * position.
 */
#ifndef ELOG_H
#define ELOG_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ELOG_LVL_ASSERT 0
#define ELOG_LVL_ERROR 1
#define ELOG_LVL_WARN 2
#define ELOG_LVL_INFO 3
#define ELOG_LVL_DEBUG 4
#define ELOG_LVL_VERBOSE 5

#define ELOG_LINE_BUF_SIZE 768
#define ELOG_FILTER_TAG_MAX_LEN 30
#define ELOG_FILTER_KW_MAX_LEN 16
#define ELOG_FILTER_TAG_LVL_MAX_NUM 5
#define ELOG_SW_VERSION "2.2.99"

typedef enum {
    ELOG_FMT_LVL = 1 << 0,
    ELOG_FMT_TAG = 1 << 1,
    ELOG_FMT_TIME = 1 << 2,
    ELOG_FMT_P_INFO = 1 << 3,
    ELOG_FMT_T_INFO = 1 << 4,
    ELOG_FMT_DIR = 1 << 5,
    ELOG_FMT_FUNC = 1 << 6,
    ELOG_FMT_LINE = 1 << 7,
} ElogFmtIndex;

#define ELOG_FMT_ALL (ELOG_FMT_LVL | ELOG_FMT_TAG | ELOG_FMT_TIME | ELOG_FMT_P_INFO | ELOG_FMT_T_INFO | \
                      ELOG_FMT_DIR | ELOG_FMT_FUNC | ELOG_FMT_LINE)

typedef enum { ELOG_NO_ERR = 0 } ElogErrCode;

typedef struct {
    uint8_t level;
    char tag[ELOG_FILTER_TAG_MAX_LEN + 1];
    bool tag_use_flag;
} ElogTagLvlFilter;

typedef struct {
    uint8_t level;
    char tag[ELOG_FILTER_TAG_MAX_LEN + 1];
    char keyword[ELOG_FILTER_KW_MAX_LEN + 1];
    ElogTagLvlFilter tag_lvl[ELOG_FILTER_TAG_LVL_MAX_NUM];
} ElogFilter;

typedef struct {
    ElogFilter filter;
    size_t enabled_fmt_set[ELOG_LVL_VERBOSE + 1];
    bool init_ok;
    bool output_enabled;
    bool output_lock_enabled;
    bool output_is_locked_before_enable;
    bool output_is_locked_before_disable;
} ElogState;

/* Called instead of stopping when an assertion fails; null by default. */
extern void (*elog_assert_hook)(const char *expr, const char *func, long line);

/* core */
ElogErrCode elog_init(void);
void elog_start(void);
void elog_stop(void);
void elog_output(uint8_t level, const char *tag, const char *file, const char *func, const long line,
                 const char *format, ...) __attribute__((format(printf, 6, 7)));
void elog_set_output_enabled(bool enabled);
bool elog_get_output_enabled(void);
void elog_set_fmt(uint8_t level, size_t set);
void elog_set_filter_lvl(uint8_t level);
void elog_set_filter_tag(const char *tag);
void elog_set_filter_kw(const char *keyword);
uint8_t elog_get_filter_tag_lvl(const char *tag);
void elog_set_filter_tag_lvl_default(void);
void elog_output_lock(void);
void elog_output_unlock(void);
void elog_output_lock_enabled(bool enabled);
size_t elog_strcpy(size_t cur_len, char *dst, const char *src);

/* port */
ElogErrCode elog_port_init(void);
void elog_port_output(const char *log, size_t size);
void elog_port_output_lock(void);
void elog_port_output_unlock(void);
const char *elog_port_get_time(void);
const char *elog_port_get_p_info(void);
const char *elog_port_get_t_info(void);
/* True when the caller is an interrupt handler: its lines skip the lock and
 * go to the serial port only. */
bool elog_port_in_isr(void);
/* Stops the calling context for good after a failed assertion. */
void elog_port_halt(void) __attribute__((noreturn));

#define elog_a(tag, ...) elog_output(ELOG_LVL_ASSERT, tag, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define elog_e(tag, ...) elog_output(ELOG_LVL_ERROR, tag, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define elog_w(tag, ...) elog_output(ELOG_LVL_WARN, tag, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define elog_i(tag, ...) elog_output(ELOG_LVL_INFO, tag, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define elog_d(tag, ...) elog_output(ELOG_LVL_DEBUG, tag, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define elog_v(tag, ...) elog_output(ELOG_LVL_VERBOSE, tag, __FILE__, __func__, __LINE__, __VA_ARGS__)

#ifdef __cplusplus
}
#endif

#endif
