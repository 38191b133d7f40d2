// The board's NOR flash chip (nor_flash_chip.h) as the simulator offers it:
// its image file in the state folder (or --flash FILE), a wrong identifier
// for trying the start-up check (--flash-id), the scenario command `flash`
// for injected erase/program failures, programs the chip drops silently and
// power loss in the middle of programming, and the injected faults carried
// across a system reset.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "nor_flash_chip.h"
#include "sim_hooks.h"

namespace {

std::string flash_file;
bool id_set = false;
uint32_t flash_id = norflash::kJedecId;

bool flash_command(const std::vector<std::string> &a, bool run, std::string &err)
{
    if (a.size() == 3 && a[1] == "fail") {
        norflash::Fail f;
        if (a[2] == "erase")
            f = norflash::Fail::Erase;
        else if (a[2] == "program")
            f = norflash::Fail::Program;
        else if (a[2] == "silent")
            f = norflash::Fail::Silent;
        else if (a[2] == "none")
            f = norflash::Fail::None;
        else {
            err = "flash fail takes erase, program, silent or none, not '" + a[2] + "'";
            return false;
        }
        if (run) norflash::set_fail(f);
        return true;
    }
    if (a.size() == 3 && a[1] == "powercut") {
        uint64_t n;
        if (!sim::parse_number(a[2], 0, norflash::kSize, n)) {
            err = "flash powercut takes a byte count, not '" + a[2] + "'";
            return false;
        }
        if (run) norflash::set_powercut(int64_t(n));
        return true;
    }
    err = "unknown flash command";
    return false;
}

sim::ComponentRegistrar reg({
    "flash",
    [] {
        sim::add_option(sim::file_option("flash", "flash image file, 16 MiB (default: flash.img in the state folder)",
                                         flash_file));
        sim::add_option({"flash-id", "ID",
                         "JEDEC identifier the flash chip answers (default 0xEF4018; decimal or 0x hex)",
                         [](const std::string &v, std::string &err) {
                             uint64_t n;
                             if (!sim::parse_number(v, 0, 0xFFFFFF, n)) {
                                 err = "--flash-id takes a 24-bit number, not '" + v + "'";
                                 return false;
                             }
                             id_set = true;
                             flash_id = uint32_t(n);
                             return true;
                         }});
        sim::add_command(
            "flash", "flash fail erase|program|silent|none | flash powercut BYTES",
            [](const std::vector<std::string> &a, std::string &err) { return flash_command(a, true, err); },
            [](const std::vector<std::string> &a, std::string &err) { return flash_command(a, false, err); });
        sim::add_state(
            "flash", [] { return norflash::save_line(); },
            [](const std::string &line) { norflash::restore_line(line); });
    },
    [] {
        std::string path = flash_file.empty() ? sim::state_dir() + "/flash.img" : flash_file;
        std::string err;
        if (!norflash::use_file(path, err)) {
            std::fprintf(stderr, "quorbilant-sim: flash image: %s\n", err.c_str());
            std::exit(2);
        }
        if (id_set) norflash::set_jedec_id(flash_id);
    },
});

} // namespace
