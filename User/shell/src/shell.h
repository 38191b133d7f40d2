/*
 * The console's line editor and command interpreter. Each console (serial,
 * USB, each TCP console client) has a command line of its own; what the
 * shell prints while it handles a console's input (echo, prompt, a
 * command's replies) goes to that console alone, anything else to all of
 * them. Editor calls are made from the shell task only.
 */
#ifndef SHELL_H
#define SHELL_H

#include <stdint.h>

#include "ssh_server.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SHELL_PROMPT "mirewind@quorbilant"
#define SHELL_LINE_BUF_SIZE 256
/* cursor and length are 8-bit counts */
#define SHELL_LINE_MAX_CHARS 255
#define SHELL_MAX_ARGS 8
#define SHELL_PRINT_BUF_SIZE 1024

/* Escape-sequence states of the key decoder. */
/* ESparam: inside a control sequence with parameters (ESC [ 1 ; 5 D, a
 * terminal's Ctrl-Left), consumed up to its final byte. */
enum { ESnormal = 0, ESesc = 1, ESsquare = 2, ESwave = 3, ESparam = 4 };

typedef enum {
    PRINTABLE_KEY = 0,
    ENTER = 1,
    TAB = 2,
    UP = 3,
    DOWN = 4,
    LEFT = 5,
    RIGHT = 6,
    BACKSPACE = 7,
    DELETE = 8,
    UNKNOWN = 9,
    MAX_KEY_ID = 10
} keycode_t;

typedef struct {
    uint8_t cursor_pos;
    uint8_t rcv_len;
    char line[SHELL_LINE_BUF_SIZE];
    uint8_t state;
} line_shell;

typedef int (*cmd_func_t)(uint8_t argc, char *argv[]);

typedef struct {
    const char *name;
    cmd_func_t func; /* NULL: listed but not implemented */
    const char *desc;
} cmd;

extern const cmd cmd_table[];
extern const uint16_t cmd_table_size;

/* Consoles: serial, USB, then the TCP console's client slots. */
enum { SHELL_CON_UART = 0, SHELL_CON_USB = 1, SHELL_CON_TCP = 2 };
#define SHELL_CONSOLES (SHELL_CON_TCP + SSH_CONSOLE_CLIENTS)

/* Each console's editor, by SHELL_CON_*. */
extern line_shell shell_lines[SHELL_CONSOLES];

/* Empty lines, then the prompt on every console. */
void shell_init(void);
/* Feeds n received bytes of one console to its editor; what the shell
 * prints meanwhile goes to that console only. An unknown console is
 * ignored. */
void shell_input(uint8_t console, const uint8_t *buf, uint16_t n);
/* Empties a console's line and its key decoder (a TCP client came or went). */
void shell_reset_line(uint8_t console);
/* Prints the prompt and empties the line. */
void print_prompt(line_shell *sh);

keycode_t get_keycode(line_shell *sh, char c);
int run_key_func(keycode_t x, line_shell *sh, char c);

/* Splits line in place at spaces into at most argv_sz words. Returns 0, or
 * -1 when a space ends a word beyond argv_sz; a last word without a space
 * after it is dropped when argv is full. */
int split_cmdline(char *line, uint8_t *argc, char *argv[], uint8_t argv_sz);
/* The first table entry named exactly name, or NULL. */
const cmd *find_cmd(const char *name);
int run_cmdline(line_shell *sh);
void show_all_cmds(void);

/* Writes size bytes to the console whose input the shell task handles, or
 * else to the serial port and, from task context, to USB and every TCP
 * console client. */
void shell_put_str(const char *buf, uint16_t size);
/* Formats (at most 1023 characters) and writes the text with its zero byte. */
int shell_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
