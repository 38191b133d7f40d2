/*
 * The OCTOSPI controller (OCTOSPI1) in indirect mode: configuration, the
 * I/O manager's port assignment, regular commands, blocking data transfer,
 * automatic status polling, and the error hook its interrupt service calls.
 * Only what the serial NOR flash driver needs: single transfer rate, no
 * memory-mapped mode, no DMA.
 */
#ifndef HAL_OSPI_H
#define HAL_OSPI_H

#include <stdint.h>
#include "hal_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OCTOSPI_TypeDef OCTOSPI_TypeDef;
extern OCTOSPI_TypeDef *const OCTOSPI1;

/* Blocking calls' default time-out, in milliseconds. */
#define HAL_OSPI_TIMEOUT_DEFAULT_VALUE 5000u

/* ---- controller configuration (HAL_OSPI_Init) ------------------------------ */
#define HAL_OSPI_DUALQUAD_DISABLE 0u
#define HAL_OSPI_DUALQUAD_ENABLE 1u
/* Memory type 0: the controller's default data ordering; 1: the swapped one. */
#define HAL_OSPI_MEMTYPE_STANDARD 0u
#define HAL_OSPI_MEMTYPE_SWAPPED 1u
#define HAL_OSPI_FREERUNCLK_DISABLE 0u
#define HAL_OSPI_CLOCK_MODE_0 0u
#define HAL_OSPI_CLOCK_MODE_3 1u
#define HAL_OSPI_WRAP_NOT_SUPPORTED 0u
#define HAL_OSPI_SAMPLE_SHIFTING_NONE 0u
#define HAL_OSPI_SAMPLE_SHIFTING_HALFCYCLE 1u
#define HAL_OSPI_DHQC_DISABLE 0u
#define HAL_OSPI_DELAY_BLOCK_BYPASSED 1u

typedef struct {
    uint32_t FifoThreshold;        /* 1..32 bytes */
    uint32_t DualQuad;
    uint32_t MemoryType;
    uint32_t DeviceSize;           /* address bits: 2^DeviceSize bytes, 1..32 */
    uint32_t ChipSelectHighTime;   /* 1..8 cycles */
    uint32_t FreeRunningClock;
    uint32_t ClockMode;
    uint32_t WrapSize;
    uint32_t ClockPrescaler;       /* 1..256: flash clock = kernel clock / prescaler */
    uint32_t SampleShifting;
    uint32_t DelayHoldQuarterCycle;
    uint32_t ChipSelectBoundary;   /* 0: none */
    uint32_t DelayBlockBypass;
    uint32_t MaxTran;              /* 0: off */
    uint32_t Refresh;              /* 0: off */
} OSPI_InitTypeDef;

/* Controller state, as the error hook reports it. */
#define HAL_OSPI_STATE_RESET 0x00u
#define HAL_OSPI_STATE_READY 0x02u
#define HAL_OSPI_STATE_CMD_CFG 0x04u        /* a command with data waits for its transfer */
#define HAL_OSPI_STATE_BUSY_TX 0x18u
#define HAL_OSPI_STATE_BUSY_RX 0x28u
#define HAL_OSPI_STATE_BUSY_AUTO_POLLING 0x48u
#define HAL_OSPI_STATE_ERROR 0x200u

/* Error code bits (OSPI_HandleTypeDef.ErrorCode); they accumulate until the
 * next HAL_OSPI_Init. */
#define HAL_OSPI_ERROR_NONE 0x00u
#define HAL_OSPI_ERROR_TIMEOUT 0x01u
#define HAL_OSPI_ERROR_TRANSFER 0x02u
#define HAL_OSPI_ERROR_INVALID_PARAM 0x08u
#define HAL_OSPI_ERROR_INVALID_SEQUENCE 0x10u

typedef struct {
    OCTOSPI_TypeDef *Instance;
    OSPI_InitTypeDef Init;
    volatile uint32_t State;
    volatile uint32_t ErrorCode;
} OSPI_HandleTypeDef;

/* ---- regular commands ---------------------------------------------------------- */
#define HAL_OSPI_OPTYPE_COMMON_CFG 0u
#define HAL_OSPI_FLASH_ID_1 0u

/* Line counts of each phase; NONE leaves the phase out. */
#define HAL_OSPI_INSTRUCTION_NONE 0u
#define HAL_OSPI_INSTRUCTION_1_LINE 1u
#define HAL_OSPI_INSTRUCTION_2_LINES 2u
#define HAL_OSPI_INSTRUCTION_4_LINES 4u
#define HAL_OSPI_INSTRUCTION_8_BITS 8u
#define HAL_OSPI_INSTRUCTION_DTR_DISABLE 0u

#define HAL_OSPI_ADDRESS_NONE 0u
#define HAL_OSPI_ADDRESS_1_LINE 1u
#define HAL_OSPI_ADDRESS_2_LINES 2u
#define HAL_OSPI_ADDRESS_4_LINES 4u
#define HAL_OSPI_ADDRESS_8_BITS 8u
#define HAL_OSPI_ADDRESS_16_BITS 16u
#define HAL_OSPI_ADDRESS_24_BITS 24u
#define HAL_OSPI_ADDRESS_32_BITS 32u
#define HAL_OSPI_ADDRESS_DTR_DISABLE 0u

#define HAL_OSPI_ALTERNATE_BYTES_NONE 0u

#define HAL_OSPI_DATA_NONE 0u
#define HAL_OSPI_DATA_1_LINE 1u
#define HAL_OSPI_DATA_2_LINES 2u
#define HAL_OSPI_DATA_4_LINES 4u
#define HAL_OSPI_DATA_DTR_DISABLE 0u

#define HAL_OSPI_DQS_DISABLE 0u
#define HAL_OSPI_SIOO_INST_EVERY_CMD 0u

typedef struct {
    uint32_t OperationType;
    uint32_t FlashId;
    uint32_t Instruction;
    uint32_t InstructionMode;
    uint32_t InstructionSize;
    uint32_t InstructionDtrMode;
    uint32_t Address;
    uint32_t AddressMode;
    uint32_t AddressSize;
    uint32_t AddressDtrMode;
    uint32_t AlternateBytes;
    uint32_t AlternateBytesMode;
    uint32_t AlternateBytesSize;
    uint32_t AlternateBytesDtrMode;
    uint32_t DataMode;
    uint32_t NbData;               /* bytes of the data phase (at least 1 with data) */
    uint32_t DataDtrMode;
    uint32_t DummyCycles;          /* 0..31 */
    uint32_t DQSMode;
    uint32_t SIOOMode;
} OSPI_RegularCmdTypeDef;

/* ---- automatic polling ---------------------------------------------------------- */
#define HAL_OSPI_MATCH_MODE_AND 0u
#define HAL_OSPI_MATCH_MODE_OR 1u
#define HAL_OSPI_AUTOMATIC_STOP_ENABLE 1u

typedef struct {
    uint32_t Match;
    uint32_t Mask;
    uint32_t MatchMode;
    uint32_t AutomaticStop;
    uint32_t Interval;             /* clock cycles between two status reads */
} OSPI_AutoPollingTypeDef;

/* ---- I/O manager ------------------------------------------------------------------ */
#define HAL_OSPIM_IOPORT_NONE 0u
#define HAL_OSPIM_IOPORT_1_LOW 0x01u
#define HAL_OSPIM_IOPORT_1_HIGH 0x11u
#define HAL_OSPIM_IOPORT_2_LOW 0x02u
#define HAL_OSPIM_IOPORT_2_HIGH 0x12u

typedef struct {
    uint32_t ClkPort;              /* 1 or 2 */
    uint32_t DQSPort;              /* 0: none */
    uint32_t NCSPort;              /* 1 or 2 */
    uint32_t IOLowPort;
    uint32_t IOHighPort;
} OSPIM_CfgTypeDef;

/* Configures the controller (calls HAL_OSPI_MspInit first). HAL_ERROR for an
 * out-of-range setting. */
HAL_StatusTypeDef HAL_OSPI_Init(OSPI_HandleTypeDef *hospi);
HAL_StatusTypeDef HAL_OSPIM_Config(OSPI_HandleTypeDef *hospi, const OSPIM_CfgTypeDef *cfg, uint32_t timeout);

/* Sends a command. Without a data phase the whole command runs now; with
 * one, the controller waits for HAL_OSPI_Transmit, HAL_OSPI_Receive or
 * HAL_OSPI_AutoPolling. HAL_ERROR on a bad command or a failed transfer. */
HAL_StatusTypeDef HAL_OSPI_Command(OSPI_HandleTypeDef *hospi, const OSPI_RegularCmdTypeDef *cmd, uint32_t timeout);
/* The data phase of the configured command: NbData bytes out or in. */
HAL_StatusTypeDef HAL_OSPI_Transmit(OSPI_HandleTypeDef *hospi, const uint8_t *data, uint32_t timeout);
HAL_StatusTypeDef HAL_OSPI_Receive(OSPI_HandleTypeDef *hospi, uint8_t *data, uint32_t timeout);
/* Repeats the configured status read until (status AND Mask) matches Match;
 * the caller keeps the CPU meanwhile. HAL_TIMEOUT when no match comes within
 * timeout milliseconds. */
HAL_StatusTypeDef HAL_OSPI_AutoPolling(OSPI_HandleTypeDef *hospi, const OSPI_AutoPollingTypeDef *cfg, uint32_t timeout);

uint32_t HAL_OSPI_GetState(const OSPI_HandleTypeDef *hospi);
uint32_t HAL_OSPI_GetError(const OSPI_HandleTypeDef *hospi);

/* Interrupt service: reports a controller error (state and ErrorCode set)
 * through HAL_OSPI_ErrorCallback. */
void HAL_OSPI_IRQHandler(OSPI_HandleTypeDef *hospi);

/* Hooks defined by the firmware. */
void HAL_OSPI_MspInit(OSPI_HandleTypeDef *hospi);
void HAL_OSPI_ErrorCallback(OSPI_HandleTypeDef *hospi);

#ifdef __cplusplus
}
#endif

#endif
