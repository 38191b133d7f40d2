/*
 * PHY driver over the clause-22 MDIO registers: basic control and status,
 * the special-modes register that holds the PHY's own bus address, and the
 * special control/status register with the outcome of auto-negotiation.
 */
#include "phy_lan8742.h"

#include <stddef.h>

#define PHY_REG_BCR 0U       /* basic control */
#define PHY_REG_BSR 1U       /* basic status */
#define PHY_REG_SMR 18U      /* special modes */
#define PHY_REG_PHYSCSR 31U  /* special control/status */

#define BCR_SPEED_100 0x2000U
#define BCR_AUTONEG_EN 0x1000U
#define BCR_FULL_DUPLEX 0x0100U
#define BSR_LINK_UP 0x0004U
#define SMR_PHY_ADDR 0x001FU
#define PHYSCSR_AUTONEG_DONE 0x1000U
#define PHYSCSR_SPEED_MASK 0x001CU
#define PHYSCSR_10_HALF 0x0004U
#define PHYSCSR_10_FULL 0x0014U
#define PHYSCSR_100_HALF 0x0008U
#define PHYSCSR_100_FULL 0x0018U

#define PHY_MAX_ADDR 31U

int32_t LAN8742_RegisterBusIO(lan8742_Object_t *obj, const lan8742_IOCtx_t *ioctx)
{
    if (obj == NULL || ioctx == NULL || ioctx->ReadReg == NULL || ioctx->WriteReg == NULL || ioctx->GetTick == NULL)
        return LAN8742_STATUS_ERROR;
    obj->IO = *ioctx;
    return LAN8742_STATUS_OK;
}

int32_t LAN8742_Init(lan8742_Object_t *obj)
{
    uint32_t value = 0;

    if (obj == NULL || obj->IO.ReadReg == NULL)
        return LAN8742_STATUS_ERROR;
    if (obj->Is_Initialized)
        return LAN8742_STATUS_OK;
    if (obj->IO.Init != NULL && obj->IO.Init() < 0)
        return LAN8742_STATUS_ERROR;

    /* The PHY strapped to address N reports N in its special-modes register;
     * an empty bus reads as all ones (or fails), which never matches. */
    obj->DevAddr = PHY_MAX_ADDR + 1U;
    for (uint32_t addr = 0; addr <= PHY_MAX_ADDR; addr++) {
        if (obj->IO.ReadReg(addr, PHY_REG_SMR, &value) < 0)
            continue;
        if (value != 0xFFFFU && (value & SMR_PHY_ADDR) == addr) {
            obj->DevAddr = addr;
            break;
        }
    }
    if (obj->DevAddr > PHY_MAX_ADDR)
        return LAN8742_STATUS_ADDRESS_ERROR;
    obj->Is_Initialized = 1;
    return LAN8742_STATUS_OK;
}

int32_t LAN8742_DeInit(lan8742_Object_t *obj)
{
    if (obj == NULL)
        return LAN8742_STATUS_ERROR;
    if (obj->Is_Initialized && obj->IO.DeInit != NULL && obj->IO.DeInit() < 0)
        return LAN8742_STATUS_ERROR;
    obj->Is_Initialized = 0;
    return LAN8742_STATUS_OK;
}

int32_t LAN8742_GetLinkState(lan8742_Object_t *obj)
{
    uint32_t value = 0;

    if (obj == NULL || obj->IO.ReadReg == NULL)
        return LAN8742_STATUS_READ_ERROR;
    /* The link bit latches low after a loss: the first read shows that a
     * loss happened, the second the link as it is now. */
    if (obj->IO.ReadReg(obj->DevAddr, PHY_REG_BSR, &value) < 0)
        return LAN8742_STATUS_READ_ERROR;
    if (obj->IO.ReadReg(obj->DevAddr, PHY_REG_BSR, &value) < 0)
        return LAN8742_STATUS_READ_ERROR;
    if ((value & BSR_LINK_UP) == 0U)
        return LAN8742_STATUS_LINK_DOWN;

    if (obj->IO.ReadReg(obj->DevAddr, PHY_REG_BCR, &value) < 0)
        return LAN8742_STATUS_READ_ERROR;
    if ((value & BCR_AUTONEG_EN) == 0U) {
        /* Forced mode: what the control register selects. */
        if (value & BCR_SPEED_100)
            return (value & BCR_FULL_DUPLEX) ? LAN8742_STATUS_100MBITS_FULLDUPLEX
                                             : LAN8742_STATUS_100MBITS_HALFDUPLEX;
        return (value & BCR_FULL_DUPLEX) ? LAN8742_STATUS_10MBITS_FULLDUPLEX : LAN8742_STATUS_10MBITS_HALFDUPLEX;
    }

    if (obj->IO.ReadReg(obj->DevAddr, PHY_REG_PHYSCSR, &value) < 0)
        return LAN8742_STATUS_READ_ERROR;
    if ((value & PHYSCSR_AUTONEG_DONE) == 0U)
        return LAN8742_STATUS_AUTONEGO_NOTDONE;
    switch (value & PHYSCSR_SPEED_MASK) {
    case PHYSCSR_100_FULL:
        return LAN8742_STATUS_100MBITS_FULLDUPLEX;
    case PHYSCSR_100_HALF:
        return LAN8742_STATUS_100MBITS_HALFDUPLEX;
    case PHYSCSR_10_FULL:
        return LAN8742_STATUS_10MBITS_FULLDUPLEX;
    case PHYSCSR_10_HALF:
        return LAN8742_STATUS_10MBITS_HALFDUPLEX;
    default:
        /* A speed code outside the four defined ones: nothing usable yet. */
        return LAN8742_STATUS_AUTONEGO_NOTDONE;
    }
}
