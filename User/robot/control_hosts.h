/*
 * The host addresses allowed to take control of the arm (the parameter
 * "control_hosts"): its text is up to CONTROL_HOSTS_MAX dotted IPv4
 * addresses separated by commas, e.g. "192.168.23.2,10.0.0.7"; the empty
 * text, the default, allows any host.
 */
#ifndef CONTROL_HOSTS_H
#define CONTROL_HOSTS_H

#include <stddef.h>
#include <stdint.h>

#define CONTROL_HOSTS_MAX 4
/* The longest text: four addresses of 15 characters and three commas. */
#define CONTROL_HOSTS_TEXT_MAX 63

struct ControlHosts {
    uint8_t n;                         /* 0: any host */
    uint32_t addr[CONTROL_HOSTS_MAX]; /* a.b.c.d as (a << 24) | ... | d */
};

/* Reads the text; false, leaving out unchanged, when it is not up to four
 * addresses of four numbers from 0 to 255 each, separated by commas. */
bool controlHostsParse(const char *text, ControlHosts &out);
/* The text form into out (at least CONTROL_HOSTS_TEXT_MAX + 1 bytes). */
void controlHostsPrint(const ControlHosts &h, char *out, size_t n);
/* Whether the host at addr may take control. */
bool controlHostsAllow(const ControlHosts &h, uint32_t addr);

#endif
