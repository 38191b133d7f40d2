// --trace FILE[:HZ]: one CSV row of every registered column at each sample
// time k/HZ of the world clock, and last the same instant as Unix time
// (epoch + world time, the CAN log's stamps). A new run starts the file
// afresh; it continues across system resets and can be followed while the
// board runs (output_file.h: buffered, on disk within about 100 ms of wall
// time). The numbers are written as printf's "%.9g" would (number_text.h),
// and a column whose value did not change reuses its text.
#include "trace.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <vector>

#include "host_kernel.h"
#include "number_text.h"
#include "output_file.h"
#include "sim_config.h"
#include "sim_registry.h"

namespace qsim {

namespace {

sim::OutputFile out;
std::vector<sim::TraceColumn> columns;
std::vector<sim::text::CachedG9> texts; // one a column
uint64_t next_sample = 0;               // index k of the next row, carried across resets

sim::text::CachedSeconds time_seconds, unix_seconds;

hostk::TimeNs sample_time(uint64_t k)
{
    return (hostk::TimeNs)llround((double)k * 1e9 / config().trace_hz);
}

size_t row_max() { return 64 + columns.size() * (sim::text::kG9Max + 1); }

void write_row()
{
    const hostk::TimeNs t = hostk::now();
    char *p = out.begin_line(row_max());
    if (sim::text::seconds6_is_exact_micros((int64_t)t))
        p = sim::text::six_digits(time_seconds.put(p, (int64_t)(t / hostk::kNsPerSec)),
                                  uint32_t(t % hostk::kNsPerSec / hostk::kNsPerUs));
    else
        p = sim::text::seconds6(p, (int64_t)t);
    for (size_t i = 0; i < columns.size(); ++i) {
        *p++ = ',';
        p = texts[i].put(p, columns[i].value());
    }
    // As ",%lld.%06lld" of the Unix time's seconds and microseconds.
    const int64_t unix_ns = (int64_t)t + config().epoch_ns;
    *p++ = ',';
    p = unix_seconds.put(p, unix_ns / 1000000000LL);
    p = unix_ns >= 0 ? sim::text::six_digits(p, uint32_t(unix_ns % 1000000000LL / 1000))
                     : sim::text::signed_decimal(p, unix_ns % 1000000000LL / 1000, 6);
    *p++ = '\n';
    out.end_line(p);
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
    texts.assign(columns.size(), sim::text::CachedG9());
    sim::text::warm_up();
    std::string err;
    // A row is one line of the output's buffer: some 600 columns.
    if (row_max() > sim::OutputFile::kLineMax)
        fail(2, "the trace has %zu columns, more than a row of %zu bytes holds (raise OutputFile::kLineMax)",
             columns.size(), sim::OutputFile::kLineMax);
    if (!out.open(c.trace_file, c.resume, err))
        fail(2, "cannot open the trace file %s (%s); give a writable path to --trace", c.trace_file.c_str(),
             err.c_str());
    // A resumed run continues the rows under the header already written.
    if (!c.resume || out.was_empty()) {
        std::string header = "time_s";
        for (const sim::TraceColumn &col : columns) header += "," + col.name;
        header += ",unix_s\n";
        out.write(header.data(), header.size());
        out.flush();
    }
    hostk::on_shutdown([] { out.flush(); });
}

void trace_schedule()
{
    if (!out.is_open()) return;
    // A resumed run goes on with the next row after those already written.
    hostk::at(std::max(sample_time(next_sample), hostk::now()), sample);
}

void trace_flush() { out.flush(); }

} // namespace qsim
