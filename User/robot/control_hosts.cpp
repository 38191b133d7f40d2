/* The host addresses allowed to take control: parsed by hand, so that no
 * leading sign, space, or out-of-range part slips through a library
 * conversion. */
#include "control_hosts.h"

#include <stdio.h>

namespace {

/* One address at *p, up to its end or a comma; advances p past it. */
bool parse_addr(const char *&p, uint32_t &addr)
{
    uint32_t a = 0;
    for (int part = 0; part < 4; part++) {
        if (part > 0) {
            if (*p != '.')
                return false;
            p++;
        }
        uint32_t v = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10U + (uint32_t)(*p - '0');
            if (++digits > 3 || v > 255U)
                return false;
            p++;
        }
        if (digits == 0)
            return false;
        a = (a << 8) | v;
    }
    addr = a;
    return true;
}

} // namespace

bool controlHostsParse(const char *text, ControlHosts &out)
{
    ControlHosts h = {};
    if (text == nullptr)
        return false;
    const char *p = text;
    while (*p != '\0') {
        if (h.n > 0) {
            if (*p != ',')
                return false;
            p++;
        }
        if (h.n >= CONTROL_HOSTS_MAX || !parse_addr(p, h.addr[h.n]))
            return false;
        h.n++;
    }
    out = h;
    return true;
}

void controlHostsPrint(const ControlHosts &h, char *out, size_t n)
{
    size_t at = 0;
    if (n == 0)
        return;
    out[0] = '\0';
    for (uint8_t i = 0; i < h.n && i < CONTROL_HOSTS_MAX && at < n; i++) {
        const uint32_t a = h.addr[i];
        const int w = snprintf(out + at, n - at, "%s%u.%u.%u.%u", i > 0 ? "," : "", (unsigned)(a >> 24),
                               (unsigned)((a >> 16) & 0xFFU), (unsigned)((a >> 8) & 0xFFU), (unsigned)(a & 0xFFU));
        if (w < 0)
            return;
        at += (size_t)w;
    }
}

bool controlHostsAllow(const ControlHosts &h, uint32_t addr)
{
    if (h.n == 0)
        return true;
    for (uint8_t i = 0; i < h.n && i < CONTROL_HOSTS_MAX; i++) {
        if (h.addr[i] == addr)
            return true;
    }
    return false;
}
