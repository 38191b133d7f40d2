/* Creation and send entry points of the board's TCP servers. The console
 * server's (SSHServerStart, SSHServerSend) are declared in ssh_server.h. */
#ifndef SOCKET_WRAPPER_H
#define SOCKET_WRAPPER_H

#include "ssh_server.h"

#endif
