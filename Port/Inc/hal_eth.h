/*
 * Ethernet MAC with its DMA descriptor rings, as the network interface uses
 * it: initialisation with the MAC address and the media interface, start and
 * stop with interrupts, zero-copy transmit from a list of buffers, zero-copy
 * receive into buffers the interface lends the driver (through the callbacks
 * below), MAC speed/duplex, and the MDIO bus to the PHY.
 */
#ifndef HAL_ETH_H
#define HAL_ETH_H

#include <stdint.h>

#include "hal_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ETH_TypeDef ETH_TypeDef;
extern ETH_TypeDef *const ETH;

#define ETH_RX_DESC_CNT 8U
#define ETH_TX_DESC_CNT 8U
#define ETH_MAX_PACKET_SIZE 1536U

/* One DMA descriptor: four descriptor words and two backup addresses the
 * driver keeps beside them (24 bytes). */
typedef struct {
    volatile uint32_t DESC0;
    volatile uint32_t DESC1;
    volatile uint32_t DESC2;
    volatile uint32_t DESC3;
    uint32_t BackupAddr0;
    uint32_t BackupAddr1;
} ETH_DMADescTypeDef;

typedef enum { HAL_ETH_MII_MODE = 0, HAL_ETH_RMII_MODE = 1 } ETH_MediaInterfaceTypeDef;

typedef struct {
    uint8_t *MACAddr;                         /* six bytes */
    ETH_MediaInterfaceTypeDef MediaInterface;
    ETH_DMADescTypeDef *TxDesc;               /* ETH_TX_DESC_CNT entries */
    ETH_DMADescTypeDef *RxDesc;               /* ETH_RX_DESC_CNT entries */
    uint32_t RxBuffLen;                       /* bytes per receive buffer */
} ETH_InitTypeDef;

/* One piece of a frame to send; the list ends with next == NULL. */
typedef struct ETH_BufferTypeDef {
    uint8_t *buffer;
    uint32_t len;
    struct ETH_BufferTypeDef *next;
} ETH_BufferTypeDef;

#define ETH_TX_PACKETS_FEATURES_CSUM 0x00000001U
#define ETH_TX_PACKETS_FEATURES_CRCPAD 0x00000002U
#define ETH_CHECKSUM_IPHDR_PAYLOAD_INSERT_PHDR_CALC 0x00030000U
#define ETH_CRC_PAD_INSERT 0x00000000U

typedef struct {
    uint32_t Attributes;          /* ETH_TX_PACKETS_FEATURES_x */
    uint32_t Length;              /* total frame bytes */
    ETH_BufferTypeDef *TxBuffer;  /* at most ETH_TX_DESC_CNT pieces */
    uint32_t ChecksumCtrl;
    uint32_t CRCPadCtrl;
    void *pData;                  /* handed back to HAL_ETH_TxFreeCallback */
} ETH_TxPacketConfig;

#define ETH_SPEED_10M 0x00000000U
#define ETH_SPEED_100M 0x00004000U
#define ETH_HALFDUPLEX_MODE 0x00000000U
#define ETH_FULLDUPLEX_MODE 0x00002000U

typedef struct {
    uint32_t Speed;       /* ETH_SPEED_x */
    uint32_t DuplexMode;  /* ETH_x_MODE */
} ETH_MACConfigTypeDef;

typedef enum {
    HAL_ETH_STATE_RESET = 0,
    HAL_ETH_STATE_READY = 0x10,
    HAL_ETH_STATE_STARTED = 0x23,
    HAL_ETH_STATE_ERROR = 0xE0
} HAL_ETH_StateTypeDef;

/* ErrorCode bits */
#define HAL_ETH_ERROR_NONE 0x00U
#define HAL_ETH_ERROR_PARAM 0x01U
#define HAL_ETH_ERROR_BUSY 0x02U     /* no free transmit descriptors */
#define HAL_ETH_ERROR_TIMEOUT 0x04U
#define HAL_ETH_ERROR_DMA 0x08U
#define HAL_ETH_ERROR_MAC 0x10U

/* DMAErrorCode bits */
#define ETH_DMACSR_RBU 0x00000080U   /* a frame found no receive buffer */
#define ETH_DMACSR_FBE 0x00001000U   /* fatal bus error */

typedef struct {
    ETH_TypeDef *Instance;
    ETH_InitTypeDef Init;
    volatile uint32_t gState;         /* HAL_ETH_StateTypeDef */
    volatile uint32_t ErrorCode;
    volatile uint32_t DMAErrorCode;
    volatile uint32_t MACErrorCode;
} ETH_HandleTypeDef;

HAL_StatusTypeDef HAL_ETH_Init(ETH_HandleTypeDef *heth);
HAL_StatusTypeDef HAL_ETH_Start_IT(ETH_HandleTypeDef *heth);
HAL_StatusTypeDef HAL_ETH_Stop_IT(ETH_HandleTypeDef *heth);
/* Queues one frame. HAL_ERROR with HAL_ETH_ERROR_BUSY in ErrorCode when
 * the descriptors it needs are still in use (release completed packets and
 * try again). */
HAL_StatusTypeDef HAL_ETH_Transmit_IT(ETH_HandleTypeDef *heth, ETH_TxPacketConfig *config);
/* Next complete received frame as built by HAL_ETH_RxLinkCallback, and
 * fresh buffers for the descriptors it frees; HAL_ERROR when none. */
HAL_StatusTypeDef HAL_ETH_ReadData(ETH_HandleTypeDef *heth, void **app_buff);
/* Hands every packet whose transmission ended to HAL_ETH_TxFreeCallback. */
HAL_StatusTypeDef HAL_ETH_ReleaseTxPacket(ETH_HandleTypeDef *heth);
HAL_StatusTypeDef HAL_ETH_GetMACConfig(ETH_HandleTypeDef *heth, ETH_MACConfigTypeDef *mac);
HAL_StatusTypeDef HAL_ETH_SetMACConfig(ETH_HandleTypeDef *heth, ETH_MACConfigTypeDef *mac);
void HAL_ETH_SetMDIOClockRange(ETH_HandleTypeDef *heth);
/* MDIO access; HAL_ERROR when the bus transaction times out. */
HAL_StatusTypeDef HAL_ETH_ReadPHYRegister(ETH_HandleTypeDef *heth, uint32_t phy_addr, uint32_t phy_reg,
                                          uint32_t *value);
HAL_StatusTypeDef HAL_ETH_WritePHYRegister(ETH_HandleTypeDef *heth, uint32_t phy_addr, uint32_t phy_reg,
                                           uint32_t value);
uint32_t HAL_ETH_GetDMAError(ETH_HandleTypeDef *heth);
uint32_t HAL_ETH_GetError(ETH_HandleTypeDef *heth);
void HAL_ETH_IRQHandler(ETH_HandleTypeDef *heth);

/* Provided by the network interface. The allocate, link and free callbacks
 * run inside the driver calls above; the other three in the interrupt. */
void HAL_ETH_MspInit(ETH_HandleTypeDef *heth);
void HAL_ETH_RxAllocateCallback(uint8_t **buff);
void HAL_ETH_RxLinkCallback(void **p_start, void **p_end, uint8_t *buff, uint16_t length);
void HAL_ETH_TxFreeCallback(uint32_t *buff);
void HAL_ETH_RxCpltCallback(ETH_HandleTypeDef *heth);
void HAL_ETH_TxCpltCallback(ETH_HandleTypeDef *heth);
void HAL_ETH_ErrorCallback(ETH_HandleTypeDef *heth);

/* Pin multiplexing of the RMII signals. */
#define GPIO_AF11_ETH ((uint8_t)0x0B)

/* Data cache maintenance over a received buffer (32-byte lines). */
void SCB_InvalidateDCache_by_Addr(void *addr, int32_t size);

#ifdef __cplusplus
}
#endif

#endif
