/* Network stack bring-up with static addressing (no DHCP). */
#include "lwip.h"

#include <string.h>

#include "cmsis_os2.h"
#include "ethernetif.h"
#include "lwip/init.h"
#include "lwip/netif.h"
#include "lwip/sys.h"
#include "lwip/tcpip.h"
#include "tcp_link_resume.h"

#define LINK_THREAD_STACK_SIZE 2048U

struct netif gnetif;
ip4_addr_t ipaddr;
ip4_addr_t netmask;
ip4_addr_t gw;
uint8_t IP_ADDRESS[4];
uint8_t NETMASK_ADDRESS[4];
uint8_t GATEWAY_ADDRESS[4];

/* Runs on both link edges; only a rise resumes TCP, a loss does nothing here. */
void ethernet_link_status_updated(struct netif *netif)
{
    if (netif_is_link_up(netif))
        tcp_link_resume();
}

void MX_LWIP_Init(void)
{
    osThreadAttr_t attr;

    IP_ADDRESS[0] = 192;
    IP_ADDRESS[1] = 168;
    IP_ADDRESS[2] = 23;
    IP_ADDRESS[3] = 40;
    NETMASK_ADDRESS[0] = 255;
    NETMASK_ADDRESS[1] = 255;
    NETMASK_ADDRESS[2] = 255;
    NETMASK_ADDRESS[3] = 0;
    GATEWAY_ADDRESS[0] = 192;
    GATEWAY_ADDRESS[1] = 168;
    GATEWAY_ADDRESS[2] = 23;
    GATEWAY_ADDRESS[3] = 2;

    /* Must come before the first LOCK_TCPIP_CORE, because it creates that lock and the stack's
       core thread. */
    tcpip_init(NULL, NULL);

    IP4_ADDR(&ipaddr, IP_ADDRESS[0], IP_ADDRESS[1], IP_ADDRESS[2], IP_ADDRESS[3]);
    IP4_ADDR(&netmask, NETMASK_ADDRESS[0], NETMASK_ADDRESS[1], NETMASK_ADDRESS[2], NETMASK_ADDRESS[3]);
    IP4_ADDR(&gw, GATEWAY_ADDRESS[0], GATEWAY_ADDRESS[1], GATEWAY_ADDRESS[2], GATEWAY_ADDRESS[3]);

    /* Interface calls belong to the stack's core: hold its lock. */
    LOCK_TCPIP_CORE();
    /* Runs ethernetif_init before returning, so the lock is held through its 250 ms of PHY reset
       delays (100 + 100 + 50). Received frames go through tcpip_input, which queues them for the
       core thread. */
    netif_add(&gnetif, &ipaddr, &netmask, &gw, NULL, &ethernetif_init, &tcpip_input);
    netif_set_default(&gnetif);
    netif_set_up(&gnetif);
#if LWIP_NETIF_LINK_CALLBACK
    /* Registered after netif_add, so a link already found up during ethernetif_init triggers no
       callback; only later changes do. */
    netif_set_link_callback(&gnetif, ethernet_link_status_updated);
#endif
    UNLOCK_TCPIP_CORE();

    memset(&attr, 0, sizeof(attr));
    attr.name = "EthLink";
    attr.stack_size = LINK_THREAD_STACK_SIZE;
    attr.priority = osPriorityBelowNormal;
    /* Started last: the thread polls the PHY object and MAC handle that ethernetif_init has set
       up. */
    osThreadNew(ethernet_link_thread, &gnetif, &attr);
}

/* The stack's time base is the kernel tick (1 ms). */
u32_t sys_now(void)
{
    return osKernelGetTickCount();
}
