// The processor's 96-bit unique device identifier: which part sits on the
// simulated board (--uid; by default the words board_uid.h names). The USB
// serial number and the firmware's identifier are derived from it.
#include <cstdint>
#include <string>

#include "board_uid.h"
#include "sim_hooks.h"

namespace {

bool uid_set = false;
uint32_t uid[3] = {0, 0, 0};

// W0,W1,W2: exactly three words, each a whole number.
bool parse_uid(const std::string &v, uint32_t (&w)[3])
{
    size_t pos = 0;
    for (int i = 0; i < 3; i++) {
        size_t comma = v.find(',', pos);
        bool last = i == 2;
        if (last != (comma == std::string::npos)) return false;
        uint64_t word;
        if (!sim::parse_number(v.substr(pos, last ? std::string::npos : comma - pos), 0, 0xFFFFFFFF, word))
            return false;
        w[i] = uint32_t(word);
        pos = comma + 1;
    }
    return true;
}

sim::ComponentRegistrar reg({
    "uid",
    [] {
        sim::add_option({"uid", "W0,W1,W2", "the three unique-identifier words (decimal or 0x hex)",
                         [](const std::string &v, std::string &err) {
                             uint32_t w[3];
                             if (!parse_uid(v, w)) {
                                 err = "--uid takes three 32-bit words W0,W1,W2 (decimal or 0x hex), not '" + v + "'";
                                 return false;
                             }
                             uid_set = true;
                             for (int i = 0; i < 3; i++) uid[i] = w[i];
                             return true;
                         }});
    },
    [] {
        if (uid_set) board_uid_set(uid[0], uid[1], uid[2]);
    },
});

} // namespace
