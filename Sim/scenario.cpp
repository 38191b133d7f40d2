/*
 * Turns command lines into words and a scenario file into world events. scenario_load splits and
 * checks the lines while the program is still starting, so a mistake stops it before the firmware
 * boots, and sorts them by time; scenario_schedule then posts those not yet run. The saved count
 * of finished lines must be restored between the two calls, because scheduling starts from it.
 * Typed text stays escaped through splitting and is decoded by the type command itself.
 */
#include "scenario.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "board_serial.h"
#include "host_kernel.h"
#include "sim_config.h"
#include "sim_registry.h"

namespace qsim {

namespace {

struct Line {
    hostk::TimeNs time;
    int number;
    std::vector<std::string> words;
};

std::vector<Line> lines;   // in the order they run
size_t done = 0;           // lines already run, carried across resets

std::string join_text(const std::vector<std::string> &args)
{
    std::string s;
    for (size_t i = 1; i < args.size(); i++) {
        if (i > 1) s += ' ';
        s += args[i];
    }
    return s;
}

// Decodes into a throwaway string so that a bad escape is reported when the scenario loads, not
// when its time comes.
bool type_check(const std::vector<std::string> &args, std::string &err)
{
    if (args.size() < 2) {
        err = "type needs the text to type";
        return false;
    }
    std::string bytes;
    return unescape_text(join_text(args), bytes, err);
}

bool type_run(const std::vector<std::string> &args, std::string &err)
{
    std::string bytes;
    if (args.size() < 2 || !unescape_text(join_text(args), bytes, err)) return false;
    board_serial_feed(bytes);
    return true;
}

bool reset_check(const std::vector<std::string> &args, std::string &err)
{
    if (args.size() != 1) {
        err = "reset takes no arguments";
        return false;
    }
    return true;
}

bool reset_run(const std::vector<std::string> &args, std::string &err)
{
    if (!reset_check(args, err)) return false;
    hostk::reset_system();
}

int hexval(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

void register_builtin_commands()
{
    sim::add_command("type", "type TEXT  (serial input; escapes \\r \\n \\t \\x1b \\\\ \\\")", type_run, type_check);
    sim::add_command("reset", "reset  (system reset: the firmware restarts, the world carries on)", reset_run,
                     reset_check);
}

// Words are built from adjoining pieces, so 5 type "a b"\x20c gives the words 5, type and a
// b\x20c, with the quotes gone and the escape intact. A blank or comment line succeeds with no
// words.
bool split_command(const std::string &line, std::vector<std::string> &words, std::string &err)
{
    words.clear();
    size_t i = 0, n = line.size();
    for (;;) {
        while (i < n && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) i++;
        if (i >= n || line[i] == '#') return true;
        std::string w;
        while (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '\n') {
            // A backslash keeps the next character in the word, in quotes or
            // not; the command decodes the escape (type's \" is a quote).
            if (line[i] == '\\' && i + 1 < n) {
                w += line[i++];
                w += line[i++];
                continue;
            }
            if (line[i] != '"') {
                w += line[i++];
                continue;
            }
            i++;
            while (i < n && line[i] != '"') {
                // Takes the backslash here and its partner on the next line, so an escaped quote
                // does not close the string.
                if (line[i] == '\\' && i + 1 < n) w += line[i++];
                w += line[i++];
            }
            if (i >= n) {
                err = "unterminated quote";
                return false;
            }
            i++;
        }
        words.push_back(w);
    }
}

bool unescape_text(const std::string &in, std::string &out, std::string &err)
{
    out.clear();
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != '\\') {
            out += in[i];
            continue;
        }
        if (++i >= in.size()) {
            err = "text ends in a lone backslash";
            return false;
        }
        switch (in[i]) {
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case 'x': {
            // A digit past the end counts as -1 like a bad one, so a cut \x4 fails; \x1b gives 1 *
            // 16 + 11 = 27.
            int hi = i + 1 < in.size() ? hexval(in[i + 1]) : -1;
            int lo = i + 2 < in.size() ? hexval(in[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                err = "\\x needs two hex digits";
                return false;
            }
            out += (char)(hi * 16 + lo);
            i += 2;
            break;
        }
        default:
            err = std::string("unknown escape \\") + in[i];
            return false;
        }
    }
    return true;
}

void scenario_load()
{
    const std::string &file = config().scenario;
    sim::add_state("scenario", [] { return std::to_string(done); },
                   [](const std::string &v) { done = strtoul(v.c_str(), nullptr, 10); });
    if (file.empty()) return;
    std::ifstream in(file);
    if (!in) fail(2, "cannot read the scenario file %s (%s)", file.c_str(), strerror(errno));
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
        number++;
        std::vector<std::string> words;
        std::string err;
        if (!split_command(text, words, err)) fail(2, "%s:%d: %s", file.c_str(), number, err.c_str());
        if (words.empty()) continue;
        double t;
        // The limit of 1e9 s keeps the time at 1e18 ns or less, which fits a signed 64-bit
        // integer.
        if (!sim::parse_number(words[0], 0, 1e9, t))
            fail(2, "%s:%d: '%s' is not a time in seconds (lines are 'TIME_S COMMAND ARGS...')", file.c_str(),
                 number, words[0].c_str());
        words.erase(words.begin());
        if (words.empty()) fail(2, "%s:%d: a command must follow the time", file.c_str(), number);
        if (!sim::registry::check_command(words, err)) fail(2, "%s:%d: %s", file.c_str(), number, err.c_str());
        lines.push_back({(hostk::TimeNs)llround(t * 1e9), number, std::move(words)});
    }
    // Lines with equal times keep their file order. The process after a reset must arrive at the
    // same order, because done is an index into it.
    std::stable_sort(lines.begin(), lines.end(), [](const Line &a, const Line &b) { return a.time < b.time; });
}

void scenario_schedule()
{
    for (size_t i = done; i < lines.size(); i++) {
        // A line already due, such as a second one at 2 s after a reset at 2 s, runs at the
        // current time instead of in the past.
        hostk::TimeNs t = std::max(lines[i].time, hostk::now());
        // Captures the index by value; lines must not change once events are posted, since each
        // event looks its entry up when it runs.
        hostk::at(t, [i] {
            // Counted before it runs: a reset does not come back to it.
            done = i + 1;
            std::string err;
            // A failure at run time is only reported: the line stays counted and later ones still
            // run.
            if (!sim::registry::run_command(lines[i].words, err))
                note("%s:%d: %s", config().scenario.c_str(), lines[i].number, err.c_str());
        });
    }
}

} // namespace qsim
