// --trace FILE[:HZ]: one CSV row of every registered column at each sample
// time k/HZ of the world clock, and last the same instant as Unix time
// (epoch + world time, the CAN log's stamps). A new run starts the file
// afresh; flushed row by row, so it continues across system resets and can
// be read while the board runs.
#include "trace.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include <algorithm>

#include "host_kernel.h"
#include "sim_config.h"
#include "sim_registry.h"

namespace qsim {

namespace {

FILE *out = nullptr;
std::vector<sim::TraceColumn> columns;
uint64_t next_sample = 0;   // index k of the next row, carried across resets

hostk::TimeNs sample_time(uint64_t k)
{
    return (hostk::TimeNs)llround((double)k * 1e9 / config().trace_hz);
}

void write_row()
{
    hostk::TimeNs t = hostk::now();
    fprintf(out, "%.6f", (double)t / 1e9);
    for (const sim::TraceColumn &c : columns) fprintf(out, ",%.9g", c.value());
    const int64_t unix_ns = (int64_t)t + config().epoch_ns;
    fprintf(out, ",%lld.%06lld\n", (long long)(unix_ns / 1000000000LL), (long long)(unix_ns % 1000000000LL / 1000));
    fflush(out);
}

void sample()
{
    write_row();
    next_sample++;
    hostk::at(sample_time(next_sample), sample);
}

} // namespace

void trace_declare_state()
{
    sim::add_state("trace", [] { return std::to_string(next_sample); },
                   [](const std::string &v) { next_sample = strtoull(v.c_str(), nullptr, 10); });
}

void trace_open()
{
    const Config &c = config();
    if (c.trace_file.empty()) return;
    columns = sim::registry::trace_columns();
    out = fopen(c.trace_file.c_str(), c.resume ? "ae" : "we");
    if (!out)
        fail(2, "cannot open the trace file %s (%s); give a writable path to --trace", c.trace_file.c_str(),
             strerror(errno));
    struct stat st;
    // A resumed run continues the rows under the header already written.
    bool fresh = !c.resume || fstat(fileno(out), &st) != 0 || st.st_size == 0;
    if (fresh) {
        fputs("time_s", out);
        for (const sim::TraceColumn &col : columns) fprintf(out, ",%s", col.name.c_str());
        fputs(",unix_s\n", out);
        fflush(out);
    }
    hostk::on_shutdown([] { fflush(out); });
}

void trace_schedule()
{
    if (!out) return;
    // A resumed run goes on with the next row after those already written.
    hostk::at(std::max(sample_time(next_sample), hostk::now()), sample);
}

void trace_flush()
{
    if (out) fflush(out);
}

} // namespace qsim
