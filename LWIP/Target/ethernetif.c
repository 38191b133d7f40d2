/*
 * Network interface on the Ethernet MAC. Frames are received in place into
 * buffers of a fixed pool that the stack then owns (no copy), and sent
 * straight from the stack's packet buffers.
 */
#include "ethernetif.h"

#include <stddef.h>
#include <string.h>

#include "cmsis_os2.h"
#include "elog.h"
#include "hal_eth.h"
#include "hal_gpio.h"
#include "lwip/etharp.h"
#include "lwip/opt.h"
#include "lwip/sys.h"
#include "lwip/tcpip.h"
#include "main.h"
#include "phy_lan8742.h"

#define IFNAME0 's'
#define IFNAME1 't'
#define ETH_MTU 1500U
#define ETH_RX_BUFFER_HDR 32U
#define INTERFACE_THREAD_STACK_SIZE 350U
#define LINK_POLL_MS 100U

/* PHY reset: heartbeat LED low, then the PHY held in reset, then released. */
#define PHY_RESET_STEP1_MS 100U
#define PHY_RESET_HOLD_MS 100U
#define PHY_RESET_SETTLE_MS 50U

/* One pool buffer: the custom packet-buffer header padded to a cache line,
 * then the DMA's data area. */
typedef struct {
    union {
        struct pbuf_custom pbuf_custom;
        uint8_t pad[ETH_RX_BUFFER_HDR];
    } hdr;
    uint8_t buff[ETH_RX_BUFFER_SIZE];
} RxBuff_t;

_Static_assert(sizeof(struct pbuf_custom) <= ETH_RX_BUFFER_HDR, "packet buffer header does not fit its line");

static RxBuff_t RX_POOL[ETH_RX_BUFFER_CNT] __attribute__((aligned(32)));
static uint8_t rx_pool_free_idx[ETH_RX_BUFFER_CNT];
static uint32_t rx_pool_free_cnt;

ETH_DMADescTypeDef DMARxDscrTab[ETH_RX_DESC_CNT];
ETH_DMADescTypeDef DMATxDscrTab[ETH_TX_DESC_CNT];

ETH_HandleTypeDef heth;
ETH_TxPacketConfig TxConfig;
lan8742_Object_t LAN8742;

volatile uint8_t RxAllocStatus;
osSemaphoreId_t RxPktSemaphore;
osSemaphoreId_t TxPktSemaphore;

static uint8_t mac_address[6] = {0x00, 0x80, 0xE1, 0x00, 0x00, 0x00};
static volatile uint32_t tx_drops;
static volatile uint32_t rx_copies;
static volatile uint32_t rx_drops;

static int32_t ETH_PHY_IO_Init(void);
static int32_t ETH_PHY_IO_DeInit(void);
static int32_t ETH_PHY_IO_ReadReg(uint32_t dev_addr, uint32_t reg, uint32_t *value);
static int32_t ETH_PHY_IO_WriteReg(uint32_t dev_addr, uint32_t reg, uint32_t value);
static int32_t ETH_PHY_IO_GetTick(void);

static const lan8742_IOCtx_t LAN8742_IOCtx = {ETH_PHY_IO_Init, ETH_PHY_IO_DeInit, ETH_PHY_IO_WriteReg,
                                              ETH_PHY_IO_ReadReg, ETH_PHY_IO_GetTick};

/* ---- receive buffer pool -------------------------------------------------- */

static void rx_pool_init(void)
{
    for (uint32_t i = 0; i < ETH_RX_BUFFER_CNT; i++)
        rx_pool_free_idx[i] = (uint8_t)i;
    rx_pool_free_cnt = ETH_RX_BUFFER_CNT;
}

/* Taken in the receive and link threads, given back wherever the stack
 * frees a packet: guarded like the stack's own pools. */
static RxBuff_t *rx_pool_alloc(void)
{
    RxBuff_t *b = NULL;
    SYS_ARCH_DECL_PROTECT(lev);
    SYS_ARCH_PROTECT(lev);
    if (rx_pool_free_cnt > 0U)
        b = &RX_POOL[rx_pool_free_idx[--rx_pool_free_cnt]];
    SYS_ARCH_UNPROTECT(lev);
    return b;
}

static void rx_pool_free(RxBuff_t *b)
{
    SYS_ARCH_DECL_PROTECT(lev);
    ptrdiff_t i = b - RX_POOL;
    if (i < 0 || i >= (ptrdiff_t)ETH_RX_BUFFER_CNT)
        return;
    SYS_ARCH_PROTECT(lev);
    if (rx_pool_free_cnt < ETH_RX_BUFFER_CNT)
        rx_pool_free_idx[rx_pool_free_cnt++] = (uint8_t)i;
    SYS_ARCH_UNPROTECT(lev);
}

uint32_t ethernetif_rx_free(void)
{
    return rx_pool_free_cnt;
}

uint32_t ethernetif_tx_drops(void)
{
    return tx_drops;
}

uint32_t ethernetif_rx_copies(void)
{
    return rx_copies;
}

uint32_t ethernetif_rx_drops(void)
{
    return rx_drops;
}

/* ---- set-up --------------------------------------------------------------- */

/* Sets the MAC to the given speed and duplex and starts it with the
 * interface's link. Core lock held. */
static void link_start(struct netif *netif, uint32_t speed, uint32_t duplex)
{
    ETH_MACConfigTypeDef mac_conf;
    memset(&mac_conf, 0, sizeof(mac_conf));
    HAL_ETH_GetMACConfig(&heth, &mac_conf);
    mac_conf.Speed = speed;
    mac_conf.DuplexMode = duplex;
    HAL_ETH_SetMACConfig(&heth, &mac_conf);
    HAL_ETH_Start_IT(&heth);
    netif_set_up(netif);
    netif_set_link_up(netif);
}

static void low_level_init(struct netif *netif)
{
    HAL_StatusTypeDef mac_status;
    int32_t phy_state;
    uint32_t speed = ETH_SPEED_100M;
    uint32_t duplex = ETH_FULLDUPLEX_MODE;
    osThreadAttr_t attr;

    heth.Instance = ETH;
    heth.Init.MACAddr = mac_address;
    heth.Init.MediaInterface = HAL_ETH_RMII_MODE;
    heth.Init.RxDesc = DMARxDscrTab;
    heth.Init.TxDesc = DMATxDscrTab;
    heth.Init.RxBuffLen = ETH_RX_BUFFER_SIZE;
    mac_status = HAL_ETH_Init(&heth);

    memset(&TxConfig, 0, sizeof(TxConfig));
    TxConfig.Attributes = ETH_TX_PACKETS_FEATURES_CSUM | ETH_TX_PACKETS_FEATURES_CRCPAD;
    TxConfig.ChecksumCtrl = ETH_CHECKSUM_IPHDR_PAYLOAD_INSERT_PHDR_CALC;
    TxConfig.CRCPadCtrl = ETH_CRC_PAD_INSERT;
    rx_pool_init();
    RxAllocStatus = RX_ALLOC_OK;

    netif->hwaddr_len = ETH_HWADDR_LEN;
    memcpy(netif->hwaddr, mac_address, ETH_HWADDR_LEN);
    netif->mtu = ETH_MTU;
    netif->flags |= NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP;

    RxPktSemaphore = osSemaphoreNew(1, 0, NULL);
    TxPktSemaphore = osSemaphoreNew(1, 0, NULL);

    memset(&attr, 0, sizeof(attr));
    attr.name = "EthIf";
    attr.stack_size = INTERFACE_THREAD_STACK_SIZE;
    attr.priority = osPriorityRealtime;
    osThreadNew(ethernetif_input, netif, &attr);

    /* Busy delays: the kernel may not be free to switch here (the stack's
     * core lock is held), and the reset pulse must be exact. */
    HAL_GPIO_WritePin(LED_HEART_GPIO_Port, LED_HEART_Pin, GPIO_PIN_RESET);
    HAL_Delay(PHY_RESET_STEP1_MS);
    HAL_GPIO_WritePin(LED_HEART_GPIO_Port, LED_HEART_Pin, GPIO_PIN_SET);
    HAL_GPIO_WritePin(ETH_RST_GPIO_Port, ETH_RST_Pin, GPIO_PIN_RESET);
    HAL_Delay(PHY_RESET_HOLD_MS);
    HAL_GPIO_WritePin(LED_HEART_GPIO_Port, LED_HEART_Pin, GPIO_PIN_RESET);
    HAL_GPIO_WritePin(ETH_RST_GPIO_Port, ETH_RST_Pin, GPIO_PIN_SET);
    HAL_Delay(PHY_RESET_SETTLE_MS);

    LAN8742_RegisterBusIO(&LAN8742, &LAN8742_IOCtx);
    if (LAN8742_Init(&LAN8742) != LAN8742_STATUS_OK) {
        netif_set_link_down(netif);
        netif_set_down(netif);
        return;
    }
    if (mac_status != HAL_OK)
        Error_Handler();

    phy_state = LAN8742_GetLinkState(&LAN8742);
    if (phy_state <= LAN8742_STATUS_LINK_DOWN) {
        netif_set_link_down(netif);
        netif_set_down(netif);
        return;
    }
    switch (phy_state) {
    case LAN8742_STATUS_100MBITS_HALFDUPLEX:
        duplex = ETH_HALFDUPLEX_MODE;
        break;
    case LAN8742_STATUS_10MBITS_FULLDUPLEX:
        speed = ETH_SPEED_10M;
        break;
    case LAN8742_STATUS_10MBITS_HALFDUPLEX:
        speed = ETH_SPEED_10M;
        duplex = ETH_HALFDUPLEX_MODE;
        break;
    default:
        /* 100 Mbit/s full duplex, and the guess while negotiation runs. */
        break;
    }
    link_start(netif, speed, duplex);
}

err_t ethernetif_init(struct netif *netif)
{
    LWIP_ASSERT("netif != NULL", (netif != NULL));
    netif->name[0] = IFNAME0;
    netif->name[1] = IFNAME1;
    netif->output = etharp_output;
    netif->linkoutput = low_level_output;
    low_level_init(netif);
    return ERR_OK;
}

/* ---- transmit ----------------------------------------------------------- */

/* Runs wherever the stack's core lock is held: no logging here. */
err_t low_level_output(struct netif *netif, struct pbuf *p)
{
    ETH_BufferTypeDef txbuffer[ETH_TX_DESC_CNT];
    uint32_t i = 0U;
    struct pbuf *q;

    (void)netif;
    /* The stack retransmits no segment whose buffer is still referenced
     * here: hand back what has gone out before queuing more. */
    HAL_ETH_ReleaseTxPacket(&heth);
    memset(txbuffer, 0, sizeof(txbuffer));
    for (q = p; q != NULL; q = q->next) {
        if (i >= ETH_TX_DESC_CNT) {
            tx_drops++;
            return ERR_IF;
        }
        txbuffer[i].buffer = (uint8_t *)q->payload;
        txbuffer[i].len = q->len;
        if (i > 0U)
            txbuffer[i - 1U].next = &txbuffer[i];
        i++;
    }

    TxConfig.Length = p->tot_len;
    TxConfig.TxBuffer = txbuffer;
    TxConfig.pData = p;
    /* Released by HAL_ETH_TxFreeCallback once the descriptors are done. */
    pbuf_ref(p);

    for (uint32_t attempt = 0U;; attempt++) {
        heth.ErrorCode &= ~HAL_ETH_ERROR_BUSY;
        if (HAL_ETH_Transmit_IT(&heth, &TxConfig) == HAL_OK)
            return ERR_OK;
        if ((HAL_ETH_GetError(&heth) & HAL_ETH_ERROR_BUSY) == 0U || attempt >= ETH_TX_BUSY_ATTEMPTS)
            break;
        /* Descriptors all in use: wait for a transmission to end and take
         * back what the DMA is done with. */
        osSemaphoreAcquire(TxPktSemaphore, ETH_DMA_TRANSMIT_TIMEOUT);
        HAL_ETH_ReleaseTxPacket(&heth);
    }
    pbuf_free(p);
    tx_drops++;
    return ERR_IF;
}

/* ---- receive ------------------------------------------------------------- */

/* A copy of a received frame in the stack's own memory (its heap, else its
 * packet-buffer pool); the DMA buffer goes back to the pool at once. NULL
 * when the stack has no room either: the frame is dropped, and TCP's
 * retransmission brings its data again once memory is free. */
static struct pbuf *rx_copy_out(struct pbuf *p)
{
    struct pbuf *q = pbuf_alloc(PBUF_RAW, p->tot_len, PBUF_RAM);

    if (q == NULL)
        q = pbuf_alloc(PBUF_RAW, p->tot_len, PBUF_POOL);
    if (q != NULL && pbuf_copy(q, p) != ERR_OK) {
        pbuf_free(q);
        q = NULL;
    }
    pbuf_free(p);
    return q;
}

/* Frames are handed over in place while the pool has spare buffers. A
 * buffer stays with the stack until the application reads its data, so
 * connections whose reader is busy (a pose move, a backlog of clients)
 * would otherwise hold every spare buffer: the descriptors could no longer
 * be refilled and the board would hear nothing more, not even the ACKs that
 * let those readers finish. Below ETH_RX_SPARE_MIN spare buffers each frame
 * is copied out instead, so the descriptors are always refilled. */
struct pbuf *low_level_input(struct netif *netif)
{
    struct pbuf *p;

    (void)netif;
    for (;;) {
        p = NULL;
        if (RxAllocStatus != RX_ALLOC_OK || HAL_ETH_ReadData(&heth, (void **)&p) != HAL_OK || p == NULL)
            return NULL;
        if (rx_pool_free_cnt >= ETH_RX_SPARE_MIN)
            return p;
        p = rx_copy_out(p);
        if (p != NULL) {
            rx_copies++;
            return p;
        }
        rx_drops++;
    }
}

void ethernetif_input(void *argument)
{
    struct netif *netif = (struct netif *)argument;
    struct pbuf *p;

    for (;;) {
        if (osSemaphoreAcquire(RxPktSemaphore, osWaitForever) != osOK)
            continue;
        do {
            p = low_level_input(netif);
            if (p != NULL && netif->input(p, netif) != ERR_OK) {
                /* The core thread's box was full: lost as on the wire. */
                pbuf_free(p);
                rx_drops++;
            }
        } while (p != NULL);
    }
}

void pbuf_free_custom(struct pbuf *p)
{
    rx_pool_free((RxBuff_t *)(void *)p);
    /* Reception paused for want of a buffer: this one lets it go on. */
    if (RxAllocStatus == RX_ALLOC_ERROR) {
        RxAllocStatus = RX_ALLOC_OK;
        osSemaphoreRelease(RxPktSemaphore);
    }
}

/* ---- link watch ------------------------------------------------------------ */

void ethernet_link_thread(void *argument)
{
    struct netif *netif = (struct netif *)argument;
    uint32_t speed = ETH_SPEED_100M;
    uint32_t duplex = ETH_FULLDUPLEX_MODE;
    /* A state of 6 (negotiation running) is taken as a link only once a
     * real speed and duplex have been seen here. */
    int link_seen = 0;
    uint32_t drops_reported = 0U;

    for (;;) {
        int32_t state = LAN8742_GetLinkState(&LAN8742);

        LOCK_TCPIP_CORE();
        /* Frames sent last before a quiet spell (or abandoned when the link
         * went down) would otherwise stay referenced until the next send,
         * and their connection could not retransmit them. */
        HAL_ETH_ReleaseTxPacket(&heth);
        if (netif_is_link_up(netif) && state <= LAN8742_STATUS_LINK_DOWN) {
            HAL_ETH_Stop_IT(&heth);
            netif_set_down(netif);
            netif_set_link_down(netif);
        } else if (!netif_is_link_up(netif) && state > LAN8742_STATUS_LINK_DOWN) {
            switch (state) {
            case LAN8742_STATUS_100MBITS_FULLDUPLEX:
                speed = ETH_SPEED_100M;
                duplex = ETH_FULLDUPLEX_MODE;
                link_seen = 1;
                break;
            case LAN8742_STATUS_100MBITS_HALFDUPLEX:
                speed = ETH_SPEED_100M;
                duplex = ETH_HALFDUPLEX_MODE;
                link_seen = 1;
                break;
            case LAN8742_STATUS_10MBITS_FULLDUPLEX:
                speed = ETH_SPEED_10M;
                duplex = ETH_FULLDUPLEX_MODE;
                link_seen = 1;
                break;
            case LAN8742_STATUS_10MBITS_HALFDUPLEX:
                speed = ETH_SPEED_10M;
                duplex = ETH_HALFDUPLEX_MODE;
                link_seen = 1;
                break;
            default:
                break;
            }
            if (link_seen)
                link_start(netif, speed, duplex);
        }
        UNLOCK_TCPIP_CORE();

        uint32_t drops = tx_drops;
        if (drops != drops_reported) {
            elog_w("ETH", "%lu frames dropped on transmit", (unsigned long)(drops - drops_reported));
            drops_reported = drops;
        }
        osDelay(LINK_POLL_MS);
    }
}

/* ---- driver callbacks ------------------------------------------------------ */

void HAL_ETH_MspInit(ETH_HandleTypeDef *eth)
{
    GPIO_InitTypeDef gpio;

    (void)eth;
    memset(&gpio, 0, sizeof(gpio));
    gpio.Mode = GPIO_MODE_AF_PP;
    gpio.Pull = GPIO_NOPULL;
    gpio.Speed = GPIO_SPEED_FREQ_VERY_HIGH;
    gpio.Alternate = GPIO_AF11_ETH;
    /* RMII: REF_CLK, MDIO, CRS_DV; TX_EN, TXD0, TXD1; MDC, RXD0, RXD1. */
    gpio.Pin = GPIO_PIN_1 | GPIO_PIN_2 | GPIO_PIN_7;
    HAL_GPIO_Init(GPIOA, &gpio);
    gpio.Pin = GPIO_PIN_11 | GPIO_PIN_12 | GPIO_PIN_13;
    HAL_GPIO_Init(GPIOB, &gpio);
    gpio.Pin = GPIO_PIN_1 | GPIO_PIN_4 | GPIO_PIN_5;
    HAL_GPIO_Init(GPIOC, &gpio);

    HAL_NVIC_SetPriority(ETH_IRQn, 5, 0);
    HAL_NVIC_EnableIRQ(ETH_IRQn);
}

void HAL_ETH_RxAllocateCallback(uint8_t **buff)
{
    RxBuff_t *b = rx_pool_alloc();
    if (b == NULL) {
        RxAllocStatus = RX_ALLOC_ERROR;
        *buff = NULL;
        return;
    }
    *buff = b->buff;
    b->hdr.pbuf_custom.custom_free_function = pbuf_free_custom;
    pbuf_alloced_custom(PBUF_RAW, 0, PBUF_REF, &b->hdr.pbuf_custom, b->buff, ETH_RX_BUFFER_SIZE);
}

void HAL_ETH_RxLinkCallback(void **p_start, void **p_end, uint8_t *buff, uint16_t length)
{
    struct pbuf **pp_start = (struct pbuf **)p_start;
    struct pbuf **pp_end = (struct pbuf **)p_end;
    struct pbuf *p = (struct pbuf *)(void *)(buff - offsetof(RxBuff_t, buff));

    p->next = NULL;
    p->tot_len = 0;
    p->len = length;
    if (*pp_start == NULL)
        *pp_start = p;
    else
        (*pp_end)->next = p;
    *pp_end = p;
    for (p = *pp_start; p != NULL; p = p->next)
        p->tot_len = (u16_t)(p->tot_len + length);

    /* Whole cache lines around the received bytes. */
    uintptr_t first = (uintptr_t)buff & ~(uintptr_t)31U;
    uintptr_t last = ((uintptr_t)buff + length + 31U) & ~(uintptr_t)31U;
    SCB_InvalidateDCache_by_Addr((void *)first, (int32_t)(last - first));
}

void HAL_ETH_TxFreeCallback(uint32_t *buff)
{
    pbuf_free((struct pbuf *)(void *)buff);
}

void HAL_ETH_RxCpltCallback(ETH_HandleTypeDef *eth)
{
    (void)eth;
    osSemaphoreRelease(RxPktSemaphore);
}

void HAL_ETH_TxCpltCallback(ETH_HandleTypeDef *eth)
{
    (void)eth;
    osSemaphoreRelease(TxPktSemaphore);
}

void HAL_ETH_ErrorCallback(ETH_HandleTypeDef *eth)
{
    if ((HAL_ETH_GetDMAError(eth) & ETH_DMACSR_RBU) == ETH_DMACSR_RBU)
        osSemaphoreRelease(RxPktSemaphore);
}

/* ---- PHY bus ------------------------------------------------------------------ */

static int32_t ETH_PHY_IO_Init(void)
{
    HAL_ETH_SetMDIOClockRange(&heth);
    return 0;
}

static int32_t ETH_PHY_IO_DeInit(void)
{
    return 0;
}

static int32_t ETH_PHY_IO_ReadReg(uint32_t dev_addr, uint32_t reg, uint32_t *value)
{
    return HAL_ETH_ReadPHYRegister(&heth, dev_addr, reg, value) == HAL_OK ? 0 : -1;
}

static int32_t ETH_PHY_IO_WriteReg(uint32_t dev_addr, uint32_t reg, uint32_t value)
{
    return HAL_ETH_WritePHYRegister(&heth, dev_addr, reg, value) == HAL_OK ? 0 : -1;
}

static int32_t ETH_PHY_IO_GetTick(void)
{
    return (int32_t)HAL_GetTick();
}
