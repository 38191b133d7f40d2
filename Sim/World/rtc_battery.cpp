// The board's RTC backup battery: the calendar lives in a file of the state
// folder (or --rtc FILE), so it survives both a system reset and a restart
// of the simulator.
#include <string>

#include "rtc_model.h"
#include "sim_hooks.h"

namespace {

std::string rtc_file;

sim::ComponentRegistrar reg({
    "rtc",
    [] {
        sim::add_option({"rtc", "FILE", "RTC calendar file (default: rtc.txt in the state folder)",
                         [](const std::string &v, std::string &err) {
                             if (v.empty()) {
                                 err = "--rtc needs a file name";
                                 return false;
                             }
                             rtc_file = v;
                             return true;
                         }});
        sim::add_state("rtc", [] { return hostrtc::save_line(); },
                       [](const std::string &line) { hostrtc::restore_line(line); });
    },
    [] { hostrtc::use_file(rtc_file.empty() ? sim::state_dir() + "/rtc.txt" : rtc_file); },
});

} // namespace
