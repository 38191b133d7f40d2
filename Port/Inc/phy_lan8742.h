/*
 * Driver of the Ethernet PHY on the board's MDIO bus: finds it, and reports
 * the link as one state (down, speed and duplex, or auto-negotiation still
 * running). It talks to the bus only through the IO context the caller
 * registers, so it does not depend on the MAC driver.
 */
#ifndef PHY_LAN8742_H
#define PHY_LAN8742_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the driver's calls. */
#define LAN8742_STATUS_READ_ERROR ((int32_t)-5)
#define LAN8742_STATUS_WRITE_ERROR ((int32_t)-4)
#define LAN8742_STATUS_ADDRESS_ERROR ((int32_t)-3)
#define LAN8742_STATUS_RESET_TIMEOUT ((int32_t)-2)
#define LAN8742_STATUS_ERROR ((int32_t)-1)
#define LAN8742_STATUS_OK ((int32_t)0)
/* Link states of LAN8742_GetLinkState (and the read error above). */
#define LAN8742_STATUS_LINK_DOWN ((int32_t)1)
#define LAN8742_STATUS_100MBITS_FULLDUPLEX ((int32_t)2)
#define LAN8742_STATUS_100MBITS_HALFDUPLEX ((int32_t)3)
#define LAN8742_STATUS_10MBITS_FULLDUPLEX ((int32_t)4)
#define LAN8742_STATUS_10MBITS_HALFDUPLEX ((int32_t)5)
#define LAN8742_STATUS_AUTONEGO_NOTDONE ((int32_t)6)

/* Bus access: 0 on success, negative on failure. */
typedef int32_t (*lan8742_Init_Func)(void);
typedef int32_t (*lan8742_DeInit_Func)(void);
typedef int32_t (*lan8742_ReadReg_Func)(uint32_t dev_addr, uint32_t reg, uint32_t *value);
typedef int32_t (*lan8742_WriteReg_Func)(uint32_t dev_addr, uint32_t reg, uint32_t value);
typedef int32_t (*lan8742_GetTick_Func)(void);

typedef struct {
    lan8742_Init_Func Init;
    lan8742_DeInit_Func DeInit;
    lan8742_WriteReg_Func WriteReg;
    lan8742_ReadReg_Func ReadReg;
    lan8742_GetTick_Func GetTick;   /* milliseconds */
} lan8742_IOCtx_t;

typedef struct {
    uint32_t DevAddr;       /* MDIO address found by LAN8742_Init */
    uint32_t Is_Initialized;
    lan8742_IOCtx_t IO;
} lan8742_Object_t;

int32_t LAN8742_RegisterBusIO(lan8742_Object_t *obj, const lan8742_IOCtx_t *ioctx);
/* Initialises the bus and looks for the PHY on MDIO addresses 0 to 31:
 * LAN8742_STATUS_OK, or LAN8742_STATUS_ADDRESS_ERROR when none answers. */
int32_t LAN8742_Init(lan8742_Object_t *obj);
int32_t LAN8742_DeInit(lan8742_Object_t *obj);
/* One of the link states above, or LAN8742_STATUS_READ_ERROR. */
int32_t LAN8742_GetLinkState(lan8742_Object_t *obj);

#ifdef __cplusplus
}
#endif

#endif
