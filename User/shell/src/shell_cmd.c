/* The console's commands. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "elog.h"
#include "hal_base.h"
#include "kernel_heap.h"
#include "robot_wrap.h"
#include "shell.h"
#include "str_utils.h"
#include "time_utils.h"
#include "uuid.h"
#include "version.h"

/* Also the upper limit for a parameter text or task list fetched in one go. */
#define SHELL_LOCAL_BUF_SIZE 1024

/* Texts fetched from other modules; only the shell task uses it. */
static char shell_local_buf[SHELL_LOCAL_BUF_SIZE];

static int cmd_help(uint8_t argc, char *argv[]);
static int cmd_clear(uint8_t argc, char *argv[]);
static int cmd_reboot(uint8_t argc, char *argv[]);
static int cmd_info(uint8_t argc, char *argv[]);
static int cmd_log(uint8_t argc, char *argv[]);
static int cmd_param(uint8_t argc, char *argv[]);
static int cmd_ts(uint8_t argc, char *argv[]);
static int cmd_robot(uint8_t argc, char *argv[]);

/* Commands are looked up here by their first word, and help prints the rows in this order. The
   handlers receive that word as argv[0], so argc is one more than the number of arguments: "log lv
   3" arrives with argc 3. */
const cmd cmd_table[] = {
    {"help", cmd_help, "help\r\n"},
    {"clear", cmd_clear, "clear screen\r\n"},
    {"reboot", cmd_reboot, "reboot\r\n"},
    {"info", cmd_info, "sys info\r\n"},
    {"log", cmd_log, "set log: log [lv <level>|tag <filter tag>]\r\n"},
    {"param", cmd_param, "参数操作: param [load|save|default|get|set <json参数>]\r\n"},
    {"ts", cmd_ts, "系统时间: ts <毫秒时间>\r\n"},
    {"robot", cmd_robot, "robot oper: robot [uuid|enable <0or1>|force <0or1>]|set home]\r\n"},
};
/* Derived from the table, so a new row is found and listed without any other change. */
const uint16_t cmd_table_size = (uint16_t)(sizeof cmd_table / sizeof cmd_table[0]);

static int cmd_help(uint8_t argc, char *argv[])
{
    (void)argc;
    (void)argv;
    show_all_cmds();
    return 0;
}

static int cmd_clear(uint8_t argc, char *argv[])
{
    (void)argc;
    (void)argv;
    printf("\033[2J");
    printf("\033[0;0H");
    /* Neither sequence ends a line, so the line-buffered stream would hold
     * them until some later output. */
    fflush(stdout);
    return 0;
}

static int cmd_reboot(uint8_t argc, char *argv[])
{
    (void)argc;
    (void)argv;
    /* Does not return; the lines after it merely satisfy the handler's signature. */
    NVIC_SystemReset();
    return 0;
}

/* Takes the printed number and the date separately so that cmd_ts can show the value typed beside
   the date the clock then holds. The date overwrites shell_local_buf, so earlier contents must
   already have been printed. */
static void print_time(const char *head, uint64_t shown_ms, uint64_t date_ms)
{
    sec2str(date_ms / 1000u, shell_local_buf, sizeof shell_local_buf);
    shell_printf("%s %llu %s\r\n", head, (unsigned long long)shown_ms, shell_local_buf);
}

static int cmd_info(uint8_t argc, char *argv[])
{
    (void)argc;
    (void)argv;
    /* The same buffer serves the UUID, the task list and the date in turn; each is printed before
       the next fill, and that order has to be kept. */
    GetUUID(shell_local_buf, sizeof shell_local_buf);
    shell_printf("UUID:%s\r\n", shell_local_buf);
    shell_printf("FreeHeapSize: %d\r\n", (int)xPortGetFreeHeapSize());
    vTaskListTasks(shell_local_buf, sizeof shell_local_buf);
    shell_printf("Task\tState\tpri\tstack\tid\r\n%s", shell_local_buf);
    uint64_t ts = GetTimestamp();
    print_time("ts", ts, ts);
    shell_printf("started: %d\r\n", IsArmStarted() ? 1 : 0);
    /* The precision caps the number of characters read, so the version text need not end in a zero
       byte. */
    shell_printf("fw_ver: %.*s\r\n", VERSION_INFO_SIZE, GetVersionInfo());
    return 0;
}

static int cmd_log(uint8_t argc, char *argv[])
{
    if (argc != 3) {
        return 0;
    }
    if (strcmp(argv[1], "lv") == 0) {
        uint64_t lv = 0;
        /* The logger takes levels 0..5 only; read whole, so that 260 is not
         * taken as its low byte, 4. */
        if (str2uint64(argv[2], &lv) != 0 || lv > ELOG_LVL_VERBOSE) {
            shell_printf("err cmd input!\r\n");
            return -1;
        }
        shell_printf("set log lv: %d\r\n", (int)lv);
        elog_set_filter_lvl((uint8_t)lv);
    } else if (strcmp(argv[1], "tag") == 0) {
        shell_printf("set log tag: %s\r\n", argv[2]);
        elog_set_filter_tag(argv[2]);
    } else {
        shell_printf("get param failed\r\n");
    }
    return 0;
}

static void print_param(void)
{
    /* The size is passed as 16 bits, which holds the buffer's 1024. */
    if (RobotParamGet(shell_local_buf, (uint16_t)sizeof shell_local_buf)) {
        shell_printf("cur param:\r\n%s\r\n", shell_local_buf);
    } else {
        shell_printf("get param failed\r\n");
    }
}

static int cmd_param(uint8_t argc, char *argv[])
{
    shell_printf("input arg num:%d \r\n", argc);
    if (argc <= 1) {
        print_param();
    } else if (argc == 2) {
        if (strcmp(argv[1], "load") == 0) {
            shell_printf("RobotParamLoad\r\n");
            (void)RobotParamLoad();
        } else if (strcmp(argv[1], "save") == 0) {
            /* Said once the record is in flash, never before. */
            if (RobotParamSave()) {
                shell_printf("RobotParamSave\r\n");
                /* Every console learns of a change made at one of them. */
                elog_i("PARAM", "param saved");
            } else {
                shell_printf("save param failed\r\n");
            }
        } else if (strcmp(argv[1], "default") == 0) {
            shell_printf("RobotParamLoadDefault\r\n");
            (void)RobotParamLoadDefault();
        } else if (strcmp(argv[1], "get") == 0) {
            shell_printf("RobotParamGet\r\n");
            print_param();
        }
    } else if (argc == 3) {
        if (strcmp(argv[1], "set") == 0) {
            shell_printf("RobotParamSet\r\n");
            shell_printf("input param:\r\n%s", argv[2]);
            if (!RobotParamSet(argv[2], (uint16_t)strlen(argv[2]))) {
                shell_printf("\r\nset param failed\r\n");
            } else {
                elog_i("PARAM", "param set %s", argv[2]);
            }
        }
    } else {
        shell_printf("err cmd input!\r\n");
    }
    return 0;
}

static int cmd_ts(uint8_t argc, char *argv[])
{
    if (argc <= 1) {
        uint64_t ts = GetTimestamp();
        print_time("ts", ts, ts);
    } else if (argc == 2) {
        uint64_t ts = 0;
        /* The conversion reads a minus sign modulo 2^64: refused here, as
         * is any time the calendar cannot hold (SetTimestamp says why). */
        if (argv[1][0] == '-') {
            elog_w("TS", "time %s refused: before 1970", argv[1]);
        }
        if (argv[1][0] == '-' || str2uint64(argv[1], &ts) != 0 || SetTimestamp(ts) != TS_SET) {
            shell_printf("set ts failed\r\n");
            return -1;
        }
        print_time("set ts suc ", ts, GetTimestamp());
    } else {
        shell_printf("unknown input\r\n");
    }
    return 0;
}

/* "enable", "force" and "debug": a flag word, the reply, then the action. */
static int robot_flag(const char *word, const char *what, bool (*act)(bool))
{
    uint8_t flag = 0;
    if (str2uint8(word, &flag) != 0) {
        shell_printf("err cmd input!\r\n");
        return -1;
    }
    /* Printed before the action, which may block: jointmotorEnable takes 100 ms. The line
       therefore confirms the request and not its outcome. Any non-zero number counts as on. */
    shell_printf("Robot%s:%d\r\n", what, flag);
    (void)act(flag != 0u);
    return 0;
}

/* The whole word as a decimal number; false when anything else is in it. */
static bool word_to_double(const char *word, double *out)
{
    char *end = NULL;
    if (word == NULL || word[0] == '\0') {
        return false;
    }
    *out = strtod(word, &end);
    /* Requires that something was read and that it reached the end of the word: "12" passes, "12x"
       stops at the x and fails. strtod also accepts "nan" and "inf", so callers still have to deal
       with values that are not finite. */
    return end != NULL && end != word && *end == '\0';
}

/* Wraps SetRobotDebug, which returns nothing, in the bool-returning shape robot_flag expects. */
static bool set_robot_debug(bool on)
{
    SetRobotDebug(on);
    return true;
}

static int cmd_robot(uint8_t argc, char *argv[])
{
    shell_printf("input arg num:%d \r\n", argc);
    /* Guards all subcommands, even "uuid", which does not involve the arm. */
    if (!IsArmStarted()) {
        shell_printf("Arm not ready\r\n");
        return -1;
    }
    if (argc == 2) {
        if (strcmp(argv[1], "uuid") == 0) {
            GetUUID(shell_local_buf, sizeof shell_local_buf);
            shell_printf("UUID:%s\r\n", shell_local_buf);
        } else if (strcmp(argv[1], "init") == 0) {
            /* Runs in the shell task, which handles no further keys until the call returns; the
               same holds for "zero", which may wait for the whole move. */
            shell_printf("%s\r\n", ArmCtrlInit() != 0 ? "RobotInit" : "RobotInit failed");
        } else if (strcmp(argv[1], "zero") == 0) {
            /* Moves the arm to all zeros, and so is refused when zero lies outside a joint's
               limits. "set zero" further down is the other operation: it declares the present
               position to be zero. */
            double zero[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
            shell_printf("%s\r\n", ArmDoSyncPos(zero) ? "RobotZero" : "RobotZero failed");
        } else if (strcmp(argv[1], "identify") == 0) {
            /* The identification motion is started from here only. */
            if (ArmIdentify()) {
                shell_printf("RobotIdentify\r\n");
            } else {
                shell_printf("RobotIdentify refused: enable the arm and let it stand still\r\n");
            }
        } else {
            shell_printf("err cmd input!\r\n");
        }
    } else if (argc == 3) {
        if (strcmp(argv[1], "enable") == 0) {
            /* jointmotorEnable already has the signature robot_flag needs, so it is passed
               directly. */
            return robot_flag(argv[2], "Enable", jointmotorEnable);
        } else if (strcmp(argv[1], "force") == 0) {
            return robot_flag(argv[2], "Force", OpenForceFeedback);
        } else if (strcmp(argv[1], "debug") == 0) {
            return robot_flag(argv[2], "Debug", set_robot_debug);
        } else if (strcmp(argv[1], "set") == 0) {
            if (strcmp(argv[2], "zero") == 0) {
                (void)ArmSetHome();
            } else {
                shell_printf("err cmd input!\r\n");
            }
        }
    } else if (argc == 5 && strcmp(argv[1], "tor") == 0) {
        /* The last three values, the torques, stay zero; "robot tor 1 0 -2.5" fills the first
           three with 1, 0 and -2.5. */
        double force[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        /* Each word a whole decimal number in newtons: a word read as its
         * low 8 bits would turn -20 into 236. The force path refuses what
         * is not finite or too large (and logs why). */
        for (int i = 0; i < 3; i++) {
            if (!word_to_double(argv[2 + i], &force[i])) {
                shell_printf("err cmd input!\r\n");
                return -1;
            }
        }
        if (!ForceFeedback(force)) {
            shell_printf("err cmd input!\r\n");
            return -1;
        }
    }
    return 0;
}
