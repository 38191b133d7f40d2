// Stand-ins for the network stack's socket calls, for tests that drive the
// request server without a network: a listener always opens, accept blocks
// for ever (the test hands the server its connection itself) and every write
// on the client's socket is kept, one entry per write.
//
// The test's target links with --allow-multiple-definition so that these,
// first on the link line, take the place of the stack's own. Include this
// header in one source file of the target, and define the sockets there.
#pragma once

#include "lwip/sockets.h"

#include <cstdint>
#include <vector>

#include "cmsis_os2.h"

namespace sockstand {

struct Sockets {
    int listener;                              // what lwip_socket returns
    int client;                                // the socket writes are kept for
    std::vector<std::vector<uint8_t>> written; // one entry per write on client
    // Told of a write on any other socket; without it that write fails (-1).
    void (*stray_write)(const char *what);
};

// Defined by the test, with its socket numbers.
extern Sockets sockets;

} // namespace sockstand

extern "C" {
int lwip_socket(int, int, int) { return sockstand::sockets.listener; }
int lwip_bind(int, const struct sockaddr *, socklen_t) { return 0; }
int lwip_listen(int, int) { return 0; }
int lwip_setsockopt(int, int, int, const void *, socklen_t) { return 0; }
int lwip_accept(int, struct sockaddr *, socklen_t *)
{
    osDelay(osWaitForever);
    return -1;
}
ssize_t lwip_write(int s, const void *data, size_t size)
{
    sockstand::Sockets &k = sockstand::sockets;
    if (s != k.client) {
        if (k.stray_write)
            k.stray_write("write on a socket other than the client's");
        return -1;
    }
    const uint8_t *p = static_cast<const uint8_t *>(data);
    k.written.emplace_back(p, p + size);
    return ssize_t(size);
}
int lwip_close(int) { return 0; }
}
