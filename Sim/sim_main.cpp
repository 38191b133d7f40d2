// quorbilant-sim: boots the arm controller's firmware on the simulated board
// and world. The order here is the one sim_hooks.h promises the world parts.
#include <cstdio>
#include <unistd.h>

#include "board_fatal.h"
#include "board_stdio.h"
#include "console.h"
#include "host_kernel.h"
#include "scenario.h"
#include "sim_config.h"
#include "sim_registry.h"
#include "trace.h"
#include "world_state.h"

extern "C" int board_main(void);

namespace {

constexpr int kFatalExitStatus = 3;

void schedule_until()
{
    const qsim::Config &c = qsim::config();
    if (!c.until_set) return;
    hostk::TimeNs t = c.until > hostk::now() ? c.until : hostk::now();
    hostk::at(t, [] { hostk::shutdown(0); });
}

} // namespace

int main(int argc, char **argv)
{
    using namespace qsim;
    declare_program_options();
    register_builtin_commands();
    sim::registry::declare_all();
    parse_command_line(argc, argv);

    Config &c = config();
    if (c.resume) terminal_adopt();
    resolve_state_dir();
    sim::registry::set_seed(c.seed);
    sim::registry::set_resuming(c.resume);
    if (c.resume) {
        world_load_saved();
        console_restore_early(world_saved_console());
        if (world_saved_epoch(c.epoch_ns)) c.epoch_set = true;
    }
    lock_state_dir(c.resume ? world_saved_lock_fd() : -1);
    resolve_epoch();
    scenario_load();
    trace_declare_state();

    hostk::Options kopt;
    kopt.pacing = c.pacing;
    kopt.factor = c.factor;
    kopt.start_time = c.resume ? world_saved_clock() : 0;
    hostk::configure(kopt);

    // From here on stdout is the board's; the simulator writes to stderr.
    board_stdio_install();
    serial_console_open();
    // The board's identifier words and its other console, the USB one, are
    // set up with the serial console, ahead of the rest of the world.
    sim::registry::start("uid");
    sim::registry::start("usb");
    if (c.exit_on_fatal)
        board_set_fatal_hook([] {
            note("the firmware entered its fatal error or fault handler (--exit-on-fatal): exit status %d",
                 kFatalExitStatus);
            hostk::shutdown(kFatalExitStatus);
        });
    world_install_reset_handler();
    hostk::on_shutdown(sim::registry::flush_outputs);

    sim::registry::start_all();
    if (c.resume) world_restore_states();
    trace_open();
    scenario_schedule();
    trace_schedule();
    schedule_until();

    if (!c.resume && c.serial == "-" && isatty(0)) note("serial console on this terminal; Ctrl-] quits");
    serial_console_start_input();
    fflush(stderr);

    board_main();
    return 0; // not reached: the kernel never returns to the reset code
}
