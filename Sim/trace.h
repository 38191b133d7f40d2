// The --trace CSV writer.
#pragma once

namespace qsim {

void trace_declare_state();  // before the world state is restored
void trace_open();           // after every component started (columns known)
void trace_schedule();       // after the world state is restored
void trace_flush();

} // namespace qsim
