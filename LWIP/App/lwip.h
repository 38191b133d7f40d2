/* Network stack bring-up: the board's fixed addresses and its one interface. */
#ifndef LWIP_APP_H
#define LWIP_APP_H

#include <stdint.h>

#include "lwip/ip4_addr.h"
#include "lwip/netif.h"

#ifdef __cplusplus
extern "C" {
#endif

extern struct netif gnetif;
extern ip4_addr_t ipaddr;
extern ip4_addr_t netmask;
extern ip4_addr_t gw;
extern uint8_t IP_ADDRESS[4];
extern uint8_t NETMASK_ADDRESS[4];
extern uint8_t GATEWAY_ADDRESS[4];

/* Starts the stack, adds the Ethernet interface as the default one and
 * starts the link watch. Called once by the start-up task. */
void MX_LWIP_Init(void);

/* Link change callback of the interface. */
void ethernet_link_status_updated(struct netif *netif);

#ifdef __cplusplus
}
#endif

#endif
