// Registry behind sim_hooks.h. Components register from static constructors
// in any translation-unit order, so every table lives in a function-local
// static that exists before its first use.
#include "sim_registry.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace sim {
namespace {

struct TraceGroup {
    int order;
    std::vector<TraceColumn> columns;
};

// The tables are filled by the registration calls; declared and started tell whether the full
// passes have begun, and the two early lists name the components those passes must skip.
struct Registry {
    std::vector<Component> components;
    std::vector<OptionSpec> options;
    std::vector<registry::Command> commands;
    std::vector<TraceGroup> trace;
    std::vector<registry::StateEntry> states;
    std::vector<std::function<void()>> flushes;
    std::vector<std::function<void()>> reexec;
    std::vector<registry::StatusEntry> status;
    int64_t epoch_ns = 0;
    std::string state_dir;
    bool resuming = false;
    uint64_t seed = 0;
    bool declared = false;
    std::vector<std::string> declared_early; // by declare(name)
    std::vector<std::string> started_early;  // by start(name)
    bool started = false;
};

// Built on the first call, which may come from another file's static constructor before main()
// runs.
Registry &reg()
{
    static Registry r;
    return r;
}

// Whether the C library's reading of a number, which stopped at end, found
// one and took the whole text (an embedded NUL ends it early).
bool whole(const std::string &text, const char *end)
{
    // For "10x" end stops after two of three characters, so it is refused. The first test is
    // needed for "", where end equals both the start and the end of the text.
    return end != text.c_str() && end == text.c_str() + text.size();
}

// An option whose value is a path; what names it in the error ("a file name").
OptionSpec path_option(std::string name, const char *metavar, const char *what, std::string help, std::string &path)
{
    // Built while name still holds its text, since name is moved into the spec at the end.
    const std::string refusal = "--" + name + " takes " + what;
    std::string *to = &path;
    auto apply = [to, refusal](const std::string &v, std::string &err) {
        if (v.empty()) {
            err = refusal;
            return false;
        }
        *to = v;
        return true;
    };
    // apply holds a plain pointer to the caller's string, so that string must outlive the
    // registered option.
    return {std::move(name), metavar, std::move(help), apply};
}

// A clash of names is a mistake in the simulator's own code: stop at once
// with a message rather than let one part silently shadow another.
[[noreturn]] void clash(const char *what, const std::string &name)
{
    std::fprintf(stderr, "quorbilant-sim: %s '%s' registered twice\n", what, name.c_str());
    std::abort();
}

} // namespace

// Compares the name with those registered so far, so of two components with one name the later one
// stops the program.
ComponentRegistrar::ComponentRegistrar(Component c)
{
    for (const Component &k : reg().components)
        if (k.name == c.name) clash("component", c.name);
    reg().components.push_back(std::move(c));
}

void add_option(OptionSpec opt)
{
    if (registry::find_option(opt.name)) clash("option", opt.name);
    reg().options.push_back(std::move(opt));
}

OptionSpec file_option(std::string name, std::string help, std::string &path)
{
    return path_option(std::move(name), "FILE", "a file name", std::move(help), path);
}

OptionSpec folder_option(std::string name, std::string help, std::string &path)
{
    return path_option(std::move(name), "DIR", "a folder name", std::move(help), path);
}

bool parse_number(const std::string &text, double lo, double hi, double &out)
{
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod accepts "nan" and "inf", and a NaN would pass both range comparisons, so finiteness
    // is tested separately. Overflow yields infinity and is refused here too.
    if (!whole(text, end) || !std::isfinite(v) || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool parse_number(const std::string &text, long long lo, long long hi, long long &out)
{
    char *end = nullptr;
    // strtoll sets errno only on failure, so an old value must be cleared. Without the errno test,
    // 99999999999999999999 would be clipped to the largest long long and pass if hi allows that.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (!whole(text, end) || errno || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool parse_number(const std::string &text, uint64_t lo, uint64_t hi, uint64_t &out)
{
    // strtoull reads "-1", blanks before it or not, as 2^64 - 1.
    const size_t first = text.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string::npos || text[first] == '-' || text[first] == '+') return false;
    char *end = nullptr;
    errno = 0;
    // Base 0 lets the prefix decide: "10" is 10, "0x10" is 16 and "010" is 8.
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (!whole(text, end) || errno || v < lo || v > hi) return false;
    out = v;
    return true;
}

void add_command(std::string word, std::string usage, CommandFn run, CommandFn check)
{
    for (const registry::Command &c : reg().commands)
        if (c.word == word) clash("command", word);
    reg().commands.push_back({std::move(word), std::move(usage), std::move(run), std::move(check)});
}

void add_trace_columns(int order, std::vector<TraceColumn> columns)
{
    // Groups are kept in registration order here; trace_columns() does the sorting.
    reg().trace.push_back({order, std::move(columns)});
}

void add_state(std::string key, std::function<std::string()> save, std::function<void(const std::string &)> restore)
{
    for (const registry::StateEntry &s : reg().states)
        if (s.key == key) clash("state", key);
    reg().states.push_back({std::move(key), std::move(save), std::move(restore)});
}

void add_output_flush(std::function<void()> flush) { reg().flushes.push_back(std::move(flush)); }

void on_reexec(std::function<void()> fn) { reg().reexec.push_back(std::move(fn)); }

void add_status(std::string key, std::function<std::string()> value)
{
    for (const registry::StatusEntry &s : reg().status)
        if (s.key == key) clash("status", key);
    reg().status.push_back({std::move(key), std::move(value)});
}

const std::string &state_dir() { return reg().state_dir; }
int64_t epoch_ns() { return reg().epoch_ns; }
bool resuming() { return reg().resuming; }
uint64_t seed() { return reg().seed; }

namespace registry {

static bool listed(const std::vector<std::string> &names, const std::string &name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The flag is set before the loop, so a nested call returns at once. A declare() may add options,
// commands and the like, but must not register a component: that could move the vector being
// walked.
void declare_all()
{
    if (reg().declared) return;
    reg().declared = true;
    for (const Component &c : reg().components)
        if (c.declare && !listed(reg().declared_early, c.name)) c.declare();
}

// Runs step of the component called name once, ahead of the *_all() pass.
static void run_early(const std::string &name, bool all_done, std::vector<std::string> &early,
                      std::function<void()> Component::*step)
{
    // Once the full pass has begun this does nothing, so a start() running inside start_all()
    // cannot pull another component ahead. An unknown name is ignored without a message.
    if (all_done || listed(early, name)) return;
    for (const Component &c : reg().components)
        if (c.name == name) {
            // Noted before the step runs, so a step that asks for its own component again does not
            // recurse.
            early.push_back(name);
            if (c.*step) (c.*step)();
        }
}

void declare(const std::string &name) { run_early(name, reg().declared, reg().declared_early, &Component::declare); }

void start(const std::string &name) { run_early(name, reg().started, reg().started_early, &Component::start); }

// Starts components by name, so the order does not depend on which static constructor ran first.
// Those started early are passed over.
void start_all()
{
    if (reg().started) return;
    reg().started = true;
    std::vector<const Component *> order;
    // These pointers lead into the component vector, so no component may be registered while the
    // starts run.
    for (const Component &c : reg().components) order.push_back(&c);
    std::stable_sort(order.begin(), order.end(),
                     [](const Component *a, const Component *b) { return a->name < b->name; });
    for (const Component *c : order)
        if (c->start && !listed(reg().started_early, c->name)) c->start();
}

const std::vector<OptionSpec> &options() { return reg().options; }

// The pointer stays valid only until the next add_option(), which may move the vector.
const OptionSpec *find_option(const std::string &name)
{
    for (const OptionSpec &o : reg().options)
        if (o.name == name) return &o;
    return nullptr;
}

const std::vector<Command> &commands() { return reg().commands; }

static const Command *find_command(const std::vector<std::string> &args, std::string &err)
{
    // Clearing err here lets the callers' err.empty() test tell whether the command's own callback
    // left a message.
    err.clear();
    if (args.empty()) {
        err = "empty command";
        return nullptr;
    }
    for (const Command &c : reg().commands)
        if (c.word == args[0]) return &c;
    err = "unknown command '" + args[0] + "'";
    return nullptr;
}

// Without a check callback a known command passes, whatever its arguments; run() then judges them.
// An unknown or empty command fails without a usage text, as there is no command to take it from.
bool check_command(const std::vector<std::string> &args, std::string &err)
{
    const Command *c = find_command(args, err);
    if (!c) return false;
    if (!c->check) return true;
    if (c->check(args, err)) return true;
    if (err.empty()) err = "bad arguments";
    err += " (usage: " + c->usage + ")";
    return false;
}

// Does not call check() first, so run() has to validate its arguments itself. On failure the usage
// follows its message, or "bad arguments" if it gave none.
bool run_command(const std::vector<std::string> &args, std::string &err)
{
    const Command *c = find_command(args, err);
    if (!c) return false;
    if (c->run(args, err)) return true;
    if (err.empty()) err = "bad arguments";
    err += " (usage: " + c->usage + ")";
    return false;
}

// Groups registered with orders 300, 100 and 200 come out as 100, 200 and 300; equal orders keep
// their registration order. The result is a copy, so groups added later are missing from it.
std::vector<TraceColumn> trace_columns()
{
    std::vector<const TraceGroup *> groups;
    for (const TraceGroup &g : reg().trace) groups.push_back(&g);
    std::stable_sort(groups.begin(), groups.end(),
                     [](const TraceGroup *a, const TraceGroup *b) { return a->order < b->order; });
    std::vector<TraceColumn> out;
    for (const TraceGroup *g : groups) out.insert(out.end(), g->columns.begin(), g->columns.end());
    return out;
}

const std::vector<StateEntry> &states() { return reg().states; }

// Calls the flushes in registration order and leaves them registered, so each must bear being run
// more than once.
void flush_outputs()
{
    for (const std::function<void()> &f : reg().flushes) f();
}

void before_reexec()
{
    for (const std::function<void()> &f : reg().reexec) f();
}

const std::vector<StatusEntry> &status_entries() { return reg().status; }

// These setters feed the read functions above. A component that reads a fact and keeps the value
// does not see a later change, so they belong before the code that relies on them.
void set_state_dir(std::string dir) { reg().state_dir = std::move(dir); }
void set_resuming(bool r) { reg().resuming = r; }
void set_seed(uint64_t s) { reg().seed = s; }
void set_epoch_ns(int64_t e) { reg().epoch_ns = e; }

} // namespace registry
} // namespace sim
