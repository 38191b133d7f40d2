/* The network interface on the Ethernet MAC: receive thread, transmit path,
 * receive buffer pool, and the link watch that follows the PHY. */
#ifndef ETHERNETIF_H
#define ETHERNETIF_H

#include <stdint.h>

#include "lwip/err.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* RxAllocStatus */
#define RX_ALLOC_OK 0U
#define RX_ALLOC_ERROR 1U

#define ETH_RX_BUFFER_CNT 12U
#define ETH_RX_BUFFER_SIZE 1536U
/* Fewer spare buffers than this in the pool: received frames are copied
 * into the stack's memory instead of being handed over in place. */
#define ETH_RX_SPARE_MIN 2U
/* Waits for a free transmit descriptor before a frame is given up. */
#define ETH_TX_BUSY_ATTEMPTS 3U
#define ETH_DMA_TRANSMIT_TIMEOUT 2000U

extern volatile uint8_t RxAllocStatus;

/* Initialiser handed to netif_add: names the interface, sets its outputs
 * and brings up the MAC, the receive thread and the PHY. */
err_t ethernetif_init(struct netif *netif);

/* "EthIf": hands every received frame to the stack. */
void ethernetif_input(void *argument);
/* "EthLink": follows the PHY every 100 ms, switching the MAC and the
 * interface's link; also reports dropped frames (the transmit path runs
 * under the stack's core lock and must not log). */
void ethernet_link_thread(void *argument);

/* Sends one frame: ERR_OK, or ERR_IF when the chain has more than 8
 * buffers, the MAC refuses it, or the transmit descriptors stay busy for
 * ETH_TX_BUSY_ATTEMPTS waits. */
err_t low_level_output(struct netif *netif, struct pbuf *p);
/* Next received frame, or NULL (none, or the buffer pool is empty). Handed
 * over in place, or copied when the pool runs low (see ETH_RX_SPARE_MIN). */
struct pbuf *low_level_input(struct netif *netif);
/* Gives a receive buffer back to the pool and resumes a stalled reception. */
void pbuf_free_custom(struct pbuf *p);

/* Frames given up by low_level_output since start. */
uint32_t ethernetif_tx_drops(void);
/* Receive buffers currently free in the pool. */
uint32_t ethernetif_rx_free(void);
/* Frames copied out of their DMA buffer since start (spare buffers were
 * low), and frames dropped because the stack had no memory for the copy. */
uint32_t ethernetif_rx_copies(void);
uint32_t ethernetif_rx_drops(void);

#ifdef __cplusplus
}
#endif

#endif
