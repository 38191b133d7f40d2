/* Line editor, key decoding, command lookup and console output. */
#include "shell.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "cmsis_os2.h"
#include "hal_base.h"
#include "ssh_server.h"
#include "usart.h"
#include "usbd_cdc_if.h"

/* Upper bound for one blocking UART send, about 65 seconds; the calling thread waits for the
   transfer. */
#define SHELL_UART_TIMEOUT_MS 65535u
/* USB sends one transfer at a time; a short text right after a longer one
 * finds it still busy. Waiting a tick or two keeps the USB console whole. */
#define SHELL_USB_TRIES 4

/* One editor state per console, so a half-typed line or an unfinished escape sequence on one is
   not disturbed by bytes from another. */
line_shell shell_lines[SHELL_CONSOLES];

/* The console whose input the shell task is handling, and that task: its
 * output goes to that console alone. Other threads print to all. */
#define SHELL_ALL_CONSOLES 0xFFu
/* Read by every printing thread but written by shell_input alone. The pair describes a single
   console at a time, so shell_input must be called from one task only. */
static volatile uint8_t out_console = SHELL_ALL_CONSOLES;
static volatile osThreadId_t out_thread;

typedef int (*key_func_t)(line_shell *sh, char c);

static int normal_key_func(line_shell *sh, char c);
static int enter_key_func(line_shell *sh, char c);
static int tab_key_func(line_shell *sh, char c);
static int up_key_func(line_shell *sh, char c);
static int down_key_func(line_shell *sh, char c);
static int left_key_func(line_shell *sh, char c);
static int right_key_func(line_shell *sh, char c);
static int backspace_key_func(line_shell *sh, char c);
static int delete_key_func(line_shell *sh, char c);
static int unknown_key_func(line_shell *sh, char c);

/* Indexed by the keycode_t value, so the order here must match that enumeration; a new key code
   needs its entry at the same position. */
static const key_func_t key_funcs[MAX_KEY_ID] = {
    normal_key_func, enter_key_func,     tab_key_func,    up_key_func,      down_key_func,
    left_key_func,   right_key_func,     backspace_key_func, delete_key_func, unknown_key_func,
};

/* ---- output ---------------------------------------------------------------- */

static void usb_put(const char *buf, uint16_t size)
{
    for (int i = 0; i < SHELL_USB_TRIES; i++) {
        if (CDC_Transmit_HS((uint8_t *)buf, size) != USBD_BUSY) {
            return; /* sent, or no host: either way done */
        }
        /* Sleeps a tick after each busy answer, so four refusals cost about four ticks before the
           text is dropped. Sleeping is allowed only in a thread, which is why shell_put_str turns
           interrupt callers away before this point. */
        osDelay(1);
    }
}

static void put_one(uint8_t console, const char *buf, uint16_t size)
{
    switch (console) {
    case SHELL_CON_UART:
        (void)HAL_UART_Transmit(&huart1, (const uint8_t *)buf, size, SHELL_UART_TIMEOUT_MS);
        break;
    case SHELL_CON_USB:
        usb_put(buf, size);
        break;
    /* The remaining console numbers are network sessions, counted from SHELL_CON_TCP, so that
       console maps to session 0. */
    default:
        (void)SSHServerSendTo((int)console - SHELL_CON_TCP, (const uint8_t *)buf, size);
        break;
    }
}

void shell_put_str(const char *buf, uint16_t size)
{
    if (buf == NULL || size == 0u) {
        return;
    }
    /* A busy or failed channel just misses this text. */
    if (__get_IPSR() != 0u) {
        (void)HAL_UART_Transmit(&huart1, (const uint8_t *)buf, size, SHELL_UART_TIMEOUT_MS);
        /* In an interrupt handler only the UART is used, because the USB path may call osDelay. */
        return;
    }
    /* Both tests are needed. While a command runs for one console, another thread may print;
       without the thread comparison its text would go to that console alone instead of to all. */
    if (out_console < SHELL_CONSOLES && out_thread == osThreadGetId()) {
        put_one(out_console, buf, size);
        return;
    }
    (void)HAL_UART_Transmit(&huart1, (const uint8_t *)buf, size, SHELL_UART_TIMEOUT_MS);
    usb_put(buf, size);
    SSHServerSend((const uint8_t *)buf, size);
}

int shell_printf(const char *fmt, ...)
{
    /* Lives on the calling thread's stack, so any thread that prints needs room for it. */
    char buf[SHELL_PRINT_BUF_SIZE];
    va_list args;
    va_start(args, fmt);
    int len = vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    if (len < 0) {
        return len;
    }
    /* The zero byte goes out too; a cut text keeps 1023 characters. */
    uint16_t count = (len >= SHELL_PRINT_BUF_SIZE) ? (uint16_t)SHELL_PRINT_BUF_SIZE : (uint16_t)(len + 1);
    shell_put_str(buf, count);
    /* This is the full formatted length, which may exceed what was sent: a 2000-character text is
       cut to the buffer but still returns 2000. */
    return len;
}

/* ---- editor ------------------------------------------------------------------ */

static void _shell_init(line_shell *sh)
{
    sh->cursor_pos = 0;
    sh->rcv_len = 0;
    sh->state = ESnormal;
    memset(sh->line, 0, sizeof sh->line);
}

/* Empties the line by its counters and first byte only. Older characters may remain behind the
   zero, which does no harm because each inserted character writes a new terminator. The escape
   state is left alone. */
void print_prompt(line_shell *sh)
{
    shell_printf("%s: ", SHELL_PROMPT);
    sh->cursor_pos = 0;
    sh->rcv_len = 0;
    sh->line[0] = '\0';
}

void shell_init(void)
{
    for (uint8_t i = 0; i < SHELL_CONSOLES; i++) {
        _shell_init(&shell_lines[i]);
    }
    /* No console is being served at this point, so the text is sent to all channels; the argument
       only selects whose line is reset. */
    print_prompt(&shell_lines[SHELL_CON_UART]);
}

/* Drops a half-typed line and any half-read escape sequence without printing anything; an unknown
   console number is ignored. */
void shell_reset_line(uint8_t console)
{
    if (console < SHELL_CONSOLES) {
        _shell_init(&shell_lines[console]);
    }
}

/* A byte of a control sequence past its first: parameters and
 * intermediates (0x20 to 0x3F) keep the sequence going; a final byte
 * (0x40 to 0x7E) ends it, an arrow's letter still moving the cursor
 * whatever its modifiers. Anything else breaks the sequence and is
 * swallowed. */
static keycode_t csi_byte(line_shell *sh, uint8_t u)
{
    if (u >= 0x20u && u <= 0x3Fu) {
        /* The callers set ESnormal before calling, so this is the one branch that keeps the
           sequence open. */
        sh->state = ESparam;
        return UNKNOWN;
    }
    switch (u) {
    case 'C':
        return RIGHT;
    case 'D':
        return LEFT;
    /* Up and down with modifiers land here as well; their handlers do nothing, so the result is
       the same. */
    default:
        return UNKNOWN;
    }
}

/* Decodes one byte at a time, keeping its place in sh->state between calls, so a sequence may be
   split over several inputs. ESC [ 1 ; 5 C goes through ESesc and ESsquare, stays in ESparam for
   "1;5", and then gives RIGHT. ESC [ 3 ~ gives DELETE through ESwave. Bytes that do not complete a
   known key return UNKNOWN. */
keycode_t get_keycode(line_shell *sh, char c)
{
    uint8_t u = (uint8_t)c;
    switch (sh->state) {
    case ESesc:
        /* After ESC any byte other than '[' is swallowed and decoding returns to normal, even if
           that byte is another ESC. */
        sh->state = (u == '[') ? ESsquare : ESnormal;
        return UNKNOWN;
    case ESsquare:
        sh->state = ESnormal;
        switch (u) {
        case 'A':
            return UP;
        case 'B':
            return DOWN;
        case 'C':
            return RIGHT;
        case 'D':
            return LEFT;
        case '3':
            sh->state = ESwave;
            return UNKNOWN;
        default:
            return csi_byte(sh, u);
        }
    case ESwave:
        sh->state = ESnormal;
        return (u == '~') ? DELETE : csi_byte(sh, u);
    case ESparam:
        sh->state = ESnormal;
        return csi_byte(sh, u);
    case ESnormal:
    default:
        /* An unknown state (never set by this file) decodes as normal. */
        sh->state = ESnormal;
        /* Bytes from 128 up are not printable here and end as UNKNOWN, so only plain ASCII text
           enters the line. */
        if (u >= 32u && u <= 126u) {
            return PRINTABLE_KEY;
        }
        switch (u) {
        case 8:
        case 127:
            return BACKSPACE;
        case 9:
            return TAB;
        case 10:
        case 13:
            return ENTER;
        case 27:
            sh->state = ESesc;
            return UNKNOWN;
        default:
            return UNKNOWN;
        }
    }
}

int run_key_func(keycode_t x, line_shell *sh, char c)
{
    /* The unsigned cast lets one comparison reject negative values as well as those past the
       table. */
    if ((unsigned)x >= (unsigned)MAX_KEY_ID) {
        return 0;
    }
    return key_funcs[x](sh, c);
}

/* Decodes and handles each byte in turn. A command runs inside this loop on the calling thread, so
   the bytes after its ENTER wait until it returns. */
void shell_input(uint8_t console, const uint8_t *buf, uint16_t n)
{
    if (console >= SHELL_CONSOLES || buf == NULL) {
        return;
    }
    line_shell *sh = &shell_lines[console];
    /* Stored before out_console: once another thread sees a valid console number, the thread it
       must compare itself with is already in place. */
    out_thread = osThreadGetId();
    out_console = console;
    for (uint16_t i = 0; i < n; i++) {
        run_key_func(get_keycode(sh, (char)buf[i]), sh, (char)buf[i]);
    }
    /* Makes later prints from this task go to all consoles again. The old thread value may stay,
       because it is looked at only while out_console is valid. */
    out_console = SHELL_ALL_CONSOLES;
}

static int normal_key_func(line_shell *sh, char c)
{
    /* The 8-bit length caps the line: a further character is ignored and
     * not echoed, so the line and the screen stay as they were. */
    if (sh->rcv_len >= SHELL_LINE_MAX_CHARS) {
        return -1;
    }
    if (sh->cursor_pos > sh->rcv_len) {
        sh->cursor_pos = sh->rcv_len;
    }
    if (sh->cursor_pos < sh->rcv_len) {
        /* Opens a gap by moving the tail up one. For "abd" with the cursor at 2, the 'd' moves to
           index 3, the new 'c' goes to index 2, the cursor becomes 3 and the length 4. The ranges
           overlap, so memmove is required. */
        memmove(&sh->line[sh->cursor_pos + 1], &sh->line[sh->cursor_pos], (size_t)(sh->rcv_len - sh->cursor_pos));
    }
    sh->line[sh->cursor_pos] = c;
    sh->cursor_pos++;
    sh->rcv_len++;
    sh->line[sh->rcv_len] = '\0';
    /* Still true after both counters grew only if the character went into the middle. The terminal
       is then told to open one blank cell, which the echo below fills. */
    if (sh->cursor_pos < sh->rcv_len) {
        shell_printf("\033[%d@", 1);
    }
    /* Sent directly because shell_printf would add a zero byte after the character. */
    shell_put_str(&c, 1);
    return 0;
}

static int enter_key_func(line_shell *sh, char c)
{
    (void)c;
    sh->line[sh->rcv_len] = '\0';
    if (sh->rcv_len == 0u) {
        shell_printf("\r\n");
    } else {
        run_cmdline(sh);
    }
    /* Runs whether the command succeeded or not, so the next line starts empty in both cases. */
    print_prompt(sh);
    return 0;
}

static int tab_key_func(line_shell *sh, char c)
{
    (void)c;
    /* Lists the commands only on an empty line; with text already typed, TAB does nothing. */
    if (sh->rcv_len == 0u) {
        shell_printf("\r\n");
        show_all_cmds();
        print_prompt(sh);
    }
    return 0;
}

static int up_key_func(line_shell *sh, char c)
{
    (void)sh;
    (void)c;
    return 0;
}

static int down_key_func(line_shell *sh, char c)
{
    (void)sh;
    (void)c;
    return 0;
}

static int left_key_func(line_shell *sh, char c)
{
    (void)c;
    if (sh->cursor_pos > 0u) {
        sh->cursor_pos--;
        shell_printf("\033[D");
    }
    return 0;
}

static int right_key_func(line_shell *sh, char c)
{
    (void)c;
    /* The cursor may stand one place past the last character, where the next one is appended, but
       no further. */
    if (sh->cursor_pos < sh->rcv_len) {
        sh->cursor_pos++;
        shell_printf("\033[C");
    }
    return 0;
}

/* Takes the character under the cursor out of the line (the cursor is
 * inside it). */
static void erase_at_cursor(line_shell *sh)
{
    /* Shortened first, so the count below is exactly the tail. For "abcd" with the cursor at 1,
       the length becomes 3, the two bytes "cd" move down to index 1, and the line reads "acd". */
    sh->rcv_len--;
    memmove(&sh->line[sh->cursor_pos], &sh->line[sh->cursor_pos + 1], (size_t)(sh->rcv_len - sh->cursor_pos));
    sh->line[sh->rcv_len] = '\0';
}

static int backspace_key_func(line_shell *sh, char c)
{
    (void)c;
    if (sh->cursor_pos == 0u || sh->cursor_pos > sh->rcv_len) {
        return 0;
    }
    /* The check above ensures that after this step the cursor is on a character, as
       erase_at_cursor requires. */
    sh->cursor_pos--;
    erase_at_cursor(sh);
    /* Mirrors the edit on the screen: one step left, then delete that cell so the rest of the line
       closes up. */
    shell_printf("\033[D\033[P");
    return 0;
}

static int delete_key_func(line_shell *sh, char c)
{
    (void)c;
    /* At the end of the line there is no character under the cursor to remove. */
    if (sh->cursor_pos >= sh->rcv_len) {
        return 0;
    }
    erase_at_cursor(sh);
    shell_printf("\033[P");
    return 0;
}

static int unknown_key_func(line_shell *sh, char c)
{
    (void)sh;
    (void)c;
    return 0;
}

/* ---- commands ------------------------------------------------------------------ */

int split_cmdline(char *line, uint8_t *argc, char *argv[], uint8_t argv_sz)
{
    /* Splits in place: the space after a word becomes a zero and argv points into the line, so the
       line must outlive argv. Runs of spaces count as one, so " set  x" gives "set" and "x" with a
       count of 2. There is no quoting. On -1 the caller's argc is not written. */
    uint8_t n = 0;
    char *word = NULL;
    for (char *p = line; *p != '\0'; p++) {
        if (*p == ' ') {
            if (word != NULL) {
                if (n >= argv_sz) {
                    return -1;
                }
                *p = '\0';
                argv[n++] = word;
                word = NULL;
            }
        } else if (word == NULL) {
            word = p;
        }
    }
    /* A word that runs to the end of the line meets no space, so it is stored here and the line's
       own zero ends it. */
    if (word != NULL && n < argv_sz) {
        argv[n++] = word;
    }
    *argc = n;
    return 0;
}

const cmd *find_cmd(const char *name)
{
    if (name == NULL) {
        return NULL;
    }
    /* An exact, case-sensitive comparison in table order; if a name appears twice, the first entry
       wins. */
    for (uint16_t i = 0; i < cmd_table_size; i++) {
        if (strcmp(cmd_table[i].name, name) == 0) {
            return &cmd_table[i];
        }
    }
    return NULL;
}

int run_cmdline(line_shell *sh)
{
    char line[SHELL_LINE_BUF_SIZE];
    char *argv[SHELL_MAX_ARGS] = {0};
    uint8_t argc = 0;

    /* Works on a copy because splitting writes zeros into the text. The arguments point into this
       local buffer, so a command that needs one after it returns must copy it. */
    memcpy(line, sh->line, sizeof line);
    line[sizeof line - 1] = '\0';
    if (split_cmdline(line, &argc, argv, SHELL_MAX_ARGS) != 0) {
        shell_printf("\r\nInput parameter count > %d!\r\n", SHELL_MAX_ARGS);
        return -1;
    }
    /* A line of spaces alone gives no words; the null name then finds nothing, and just a line
       break is printed instead of an error. */
    const cmd *c = find_cmd(argc > 0 ? argv[0] : NULL);
    if (c == NULL) {
        if (argc == 0) {
            shell_printf("\r\n");
        } else {
            shell_printf("\r\ncan't find cmd %s.\r\n", argv[0]);
        }
        return -1;
    }
    shell_printf("\r\n");
    /* A table entry may have a name but no function; it is still listed and found, and answers
       with this message. */
    if (c->func == NULL) {
        shell_printf("cmd %s not implemented.\r\n", c->name);
        return -1;
    }
    return c->func(argc, argv);
}

void show_all_cmds(void)
{
    shell_printf("--------------------------------------------\r\n");
    for (uint16_t i = 0; i < cmd_table_size; i++) {
        shell_printf("%s\t%s\n", cmd_table[i].name, cmd_table[i].desc);
    }
}
