/*
 * The network stack's configuration on this board: an RTOS build with the
 * sockets interface, IPv4 only, a 12272-byte heap and fixed pools, and TCP
 * sized for short request and answer frames (segment 536, send buffer 1072,
 * window 2144). Values not set here are the stack's defaults.
 *
 * Where the heap lives (0x30005000 in the D2 SRAM, non-cacheable) is the
 * board port's business: its arch/cc.h may set LWIP_RAM_HEAP_POINTER.
 */
#ifndef LWIPOPTS_H
#define LWIPOPTS_H

/* ---- system -------------------------------------------------------------- */
#define NO_SYS 0
#define SYS_LIGHTWEIGHT_PROT 1
/* Interface calls (link up and down, adding the interface) are made from
 * the bring-up and link threads under the core lock. */
#define LWIP_TCPIP_CORE_LOCKING 1
#define LWIP_NETIF_LINK_CALLBACK 1

/* The stack's core thread, as in the task table: 2048 bytes, priority 48
 * (realtime). Its message box takes every received frame the driver can
 * hold at once (its 12 receive buffers and the 16 pool buffers frames are
 * copied into) and a few calls: the receive thread, of the same priority,
 * hands over a burst of frames before this thread runs, and a frame the
 * box cannot take is lost. With a box of 6, a host connecting and closing
 * in a loop lost its SYNs and ACKs there and waited out retransmissions
 * of half a second and more. */
#define TCPIP_THREAD_NAME "tcpip_thread"
#define TCPIP_THREAD_STACKSIZE 2048
#define TCPIP_THREAD_PRIO 48
#define TCPIP_MBOX_SIZE 32

/* What the board's TCP servers may hold at once, which the netconn and
 * control-block pools below are sized for. Were either pool to run out, the
 * stack would put an error note in a listener's accept box for every SYN
 * that found it empty; once the box is full, the next connection it cannot
 * take is freed in a way the full-duplex build asserts on ("netconn marked
 * closed": the board stops). Seen with pools of 40 under a host connecting
 * and closing a thousand times at full speed.
 * Listening sockets: requests, states, the console. Connections served: 4
 * slots on each protobuf port, 2 on the console. Accepted and waiting for
 * a slot: a queue of the listen backlog on each protobuf port
 * (User/TCPIP_com/tcp_server.h). Not yet accepted: the listen backlog on
 * every listener (User/TCPIP_com/socket_util.h checks its own figures
 * against these). */
#define BOARD_TCP_LISTENERS 3
#define BOARD_TCP_BACKLOG 16
#define BOARD_TCP_SERVED (2 * 4 + 2)
#define BOARD_TCP_WAITING (2 * BOARD_TCP_BACKLOG)
#define BOARD_TCP_CONNS \
    (BOARD_TCP_LISTENERS * BOARD_TCP_BACKLOG + BOARD_TCP_SERVED + BOARD_TCP_WAITING)
/* Control blocks the stack cannot take back for a new connection: those
 * the board closed first wait for the peer (fin-wait); time-wait and
 * last-ack ones are reused when the pool is short. */
#define BOARD_TCP_CLOSING 8

/* Per connection: a listener's accept box holds every netconn there may be.
 * The listen backlog does not bound it: a connection reset while it waits
 * in the box no longer counts against the backlog but keeps its place, so
 * hosts that connect and reset faster than the accept thread runs fill it
 * beyond the backlog. A connection's receive box holds what its window lets
 * in when the peer sends in full segments (see TCP_WND). */
#define DEFAULT_ACCEPTMBOX_SIZE MEMP_NUM_NETCONN
#define DEFAULT_TCP_RECVMBOX_SIZE 8
#define DEFAULT_UDP_RECVMBOX_SIZE 6
#define DEFAULT_RAW_RECVMBOX_SIZE 6
#define DEFAULT_THREAD_STACKSIZE 1024

/* ---- memory -------------------------------------------------------------- */
/* Pool entries aligned to the machine's pointers (4 on the board). */
#define MEM_ALIGNMENT __SIZEOF_POINTER__
#define MEM_SIZE 12272
#define MEMP_MEM_MALLOC 0
#define MEM_USE_POOLS 0

#define MEMP_NUM_PBUF 32
#define MEMP_NUM_UDP_PCB 4
/* Every connection the servers may hold (BOARD_TCP_CONNS) and those closing;
 * the segments let four subscribers hold their whole queues (8 each) and
 * leave the rest of the connections theirs. */
#define MEMP_NUM_TCP_PCB (BOARD_TCP_CONNS + BOARD_TCP_CLOSING)
#define MEMP_NUM_TCP_PCB_LISTEN 16
#define MEMP_NUM_TCP_SEG 48
#define MEMP_NUM_REASSDATA 5
#define MEMP_NUM_FRAG_PBUF 15
#define MEMP_NUM_NETBUF 32
/* A netconn and a socket for each listener and each connection held. */
#define MEMP_NUM_NETCONN (BOARD_TCP_LISTENERS + BOARD_TCP_CONNS)
#define MEMP_NUM_TCPIP_MSG_API 8
#define MEMP_NUM_TCPIP_MSG_INPKT 28
/* The stack's own three and the board's request to its peers after a plug. */
#define MEMP_NUM_SYS_TIMEOUT 4
/* 16 buffers; each one's data area fits a full segment with its headers
 * (the default size, from TCP_MSS), 608 bytes an entry on the board. */
#define PBUF_POOL_SIZE 16

/* ---- protocols ----------------------------------------------------------- */
#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_ARP 1
/* Clients connecting together (a request and a state connection) are
 * answered while the host's address is still being resolved: each answer
 * waits for it, rather than only the last, or the others are lost until
 * the peer's SYN retry seconds later. */
#define ARP_QUEUEING 1
#define MEMP_NUM_ARP_QUEUE 8
#define LWIP_ETHERNET 1
#define LWIP_ICMP 1
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_RAW 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define IP_DEFAULT_TTL 255
#define IP_REASSEMBLY 1
#define IP_FRAG 1
/* Frames to the board's own address go back up the stack: a local client of
 * its own servers works without the wire. */
#define LWIP_NETIF_LOOPBACK 1

/* ---- TCP ----------------------------------------------------------------- */
#define TCP_MSS 536
#define TCP_SND_BUF (2 * TCP_MSS)
#define TCP_WND (4 * TCP_MSS)
#define TCP_TTL 255
/* A connection that cannot take a segment now drops it rather than queue
 * it out of order: what one connection holds stays within its window and
 * receive box, so no peer can starve the others of buffers. */
#define TCP_QUEUE_OOSEQ 0
/* SYNs beyond a listener's backlog wait for the peer's retry instead of
 * taking a control block and buffers. */
#define TCP_LISTEN_BACKLOG 1
#define LWIP_TCP_KEEPALIVE 1

/* ---- interfaces to the application -------------------------------------- */
#define LWIP_NETCONN 1
/* A sender gives up a connection whose server thread is blocked reading it:
 * the shut-down must wake that read (without this it would drain the
 * receive box under the reader, which then waits for ever). Only one thread
 * at a time waits on a connection's own operations: the servers write and
 * close under their send lock. */
#define LWIP_NETCONN_FULLDUPLEX 1
#define LWIP_NETCONN_SEM_PER_THREAD 1
#include "sys_thread_sem.h"
#define LWIP_NETCONN_THREAD_SEM_GET() sys_thread_sem_get()
#define LWIP_NETCONN_THREAD_SEM_ALLOC()
#define LWIP_NETCONN_THREAD_SEM_FREE()
#define LWIP_SOCKET 1
/* The firmware calls the stack's own names (lwip_socket, lwip_read, ...):
 * no macros over the C library's names. */
#define LWIP_COMPAT_SOCKETS 0
#define LWIP_POSIX_SOCKETS_IO_NAMES 0
#define LWIP_SOCKET_SELECT 0
#define LWIP_SOCKET_POLL 0
#define LWIP_SO_RCVTIMEO 0
/* A blocking write gives up on a client that stopped reading. */
#define LWIP_SO_SNDTIMEO 1
#define LWIP_NETIF_API 0

/* ---- checksums ----------------------------------------------------------- */
/* Computed by the stack in both directions (the defaults): correct whether
 * or not the MAC inserts them as well. */

/* ---- statistics ---------------------------------------------------------- */
/* Pool and heap use only: their high-water marks and failed allocations
 * show how close the board runs to its limits. */
#define LWIP_STATS 1
#define LWIP_STATS_DISPLAY 0
#define MEM_STATS 1
#define MEMP_STATS 1
#define LINK_STATS 0
#define ETHARP_STATS 0
#define IP_STATS 0
#define IPFRAG_STATS 0
#define ICMP_STATS 0
#define UDP_STATS 0
#define TCP_STATS 0
#define SYS_STATS 0

#endif
