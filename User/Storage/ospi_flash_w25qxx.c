/* Quad-SPI NOR flash driver over OCTOSPI1 in indirect mode. */
#include "ospi_flash_w25qxx.h"

#include <string.h>

#include "octospi.h"

#define W25Qxx_CMD_WriteEnable 0x06u
#define W25Qxx_CMD_ReadStatus_REG1 0x05u
#define W25Qxx_CMD_SectorErase 0x20u
#define W25Qxx_CMD_QuadInputPageProgram 0x32u
#define W25Qxx_CMD_FastReadQuad_IO 0xEBu
#define W25Qxx_CMD_JedecID 0x9Fu

#define W25Qxx_Status_REG1_BUSY 0x01u
#define W25Qxx_Status_REG1_WEL 0x02u

/* Fast read quad I/O: two mode clocks and four dummy clocks. */
#define W25Qxx_DummyCycles_Read_QUAD 6u
/* Clock cycles between two status reads while the controller polls. */
#define W25Qxx_POLLING_INTERVAL 0x10u

/* One 8-bit instruction on one line; everything else left out. */
static void cmd_base(OSPI_RegularCmdTypeDef *cmd, uint32_t instruction)
{
    /* Clears the fields not set below, such as the address and the data length, so no stack
       content reaches the controller. */
    memset(cmd, 0, sizeof(*cmd));
    cmd->OperationType = HAL_OSPI_OPTYPE_COMMON_CFG;
    cmd->FlashId = HAL_OSPI_FLASH_ID_1;
    cmd->Instruction = instruction;
    cmd->InstructionMode = HAL_OSPI_INSTRUCTION_1_LINE;
    cmd->InstructionSize = HAL_OSPI_INSTRUCTION_8_BITS;
    cmd->InstructionDtrMode = HAL_OSPI_INSTRUCTION_DTR_DISABLE;
    cmd->AddressMode = HAL_OSPI_ADDRESS_NONE;
    cmd->AddressDtrMode = HAL_OSPI_ADDRESS_DTR_DISABLE;
    cmd->AlternateBytesMode = HAL_OSPI_ALTERNATE_BYTES_NONE;
    cmd->DataMode = HAL_OSPI_DATA_NONE;
    cmd->DataDtrMode = HAL_OSPI_DATA_DTR_DISABLE;
    cmd->DummyCycles = 0;
    cmd->DQSMode = HAL_OSPI_DQS_DISABLE;
    /* The instruction is sent with each command, so commands of different kinds can follow one
       another freely. */
    cmd->SIOOMode = HAL_OSPI_SIOO_INST_EVERY_CMD;
}

/* An instruction with a 24-bit address sent on address_mode's lines. */
static void cmd_addressed(OSPI_RegularCmdTypeDef *cmd, uint32_t instruction, uint32_t address, uint32_t address_mode)
{
    cmd_base(cmd, instruction);
    cmd->Address = address;
    cmd->AddressMode = address_mode;
    cmd->AddressSize = HAL_OSPI_ADDRESS_24_BITS;
}

/* Status register 1 read, polled until (status AND mask) == match.
 * Returns OSPI_W25Qxx_OK, cmd_error when the read command is refused, or
 * W25Qxx_ERROR_AUTOPOLLING when the polling fails or times out. */
static int8_t poll_status(uint32_t mask, uint32_t match, int8_t cmd_error)
{
    OSPI_RegularCmdTypeDef cmd;
    OSPI_AutoPollingTypeDef cfg;

    /* This command only describes the one-byte status read; the controller repeats it by itself
       once HAL_OSPI_AutoPolling starts. */
    cmd_base(&cmd, W25Qxx_CMD_ReadStatus_REG1);
    cmd.DataMode = HAL_OSPI_DATA_1_LINE;
    cmd.NbData = 1;
    if (HAL_OSPI_Command(&hospi1, &cmd, HAL_OSPI_TIMEOUT_DEFAULT_VALUE) != HAL_OK)
        return cmd_error;

    cfg.Match = match;
    cfg.Mask = mask;
    /* AND mode requires all masked bits to agree with match. For write enable, mask and match are
       both 0x02, so status 0x03 matches; for ready, mask 0x01 with match 0 waits for the busy bit
       to clear. */
    cfg.MatchMode = HAL_OSPI_MATCH_MODE_AND;
    cfg.Interval = W25Qxx_POLLING_INTERVAL;
    cfg.AutomaticStop = HAL_OSPI_AUTOMATIC_STOP_ENABLE;
    if (HAL_OSPI_AutoPolling(&hospi1, &cfg, HAL_OSPI_TIMEOUT_DEFAULT_VALUE) != HAL_OK)
        return W25Qxx_ERROR_AUTOPOLLING;
    return OSPI_W25Qxx_OK;
}

int8_t OSPI_W25Qxx_Init(void)
{
    /* A failed transfer and a different chip give the same error, as both yield an identifier that
       does not match. */
    return OSPI_W25Qxx_ReadID() == W25Qxx_FLASH_ID ? OSPI_W25Qxx_OK : W25Qxx_ERROR_INIT;
}

uint32_t OSPI_W25Qxx_ReadID(void)
{
    OSPI_RegularCmdTypeDef cmd;
    uint8_t id[3] = {0, 0, 0};

    cmd_base(&cmd, W25Qxx_CMD_JedecID);
    cmd.DataMode = HAL_OSPI_DATA_1_LINE;
    cmd.NbData = 3;
    /* A failed read leaves the buffer zeroed: the identifier cannot match. */
    if (HAL_OSPI_Command(&hospi1, &cmd, HAL_OSPI_TIMEOUT_DEFAULT_VALUE) == HAL_OK)
        (void)HAL_OSPI_Receive(&hospi1, id, HAL_OSPI_TIMEOUT_DEFAULT_VALUE);
    /* The first byte received is the most significant: EF, 40, 18 becomes 0xEF4018. */
    return ((uint32_t)id[0] << 16) | ((uint32_t)id[1] << 8) | (uint32_t)id[2];
}

int8_t OSPI_W25Qxx_AutoPollingMemReady(void)
{
    return poll_status(W25Qxx_Status_REG1_BUSY, 0, W25Qxx_ERROR_AUTOPOLLING);
}

int8_t OSPI_W25Qxx_WriteEnable(void)
{
    OSPI_RegularCmdTypeDef cmd;

    cmd_base(&cmd, W25Qxx_CMD_WriteEnable);
    if (HAL_OSPI_Command(&hospi1, &cmd, HAL_OSPI_TIMEOUT_DEFAULT_VALUE) != HAL_OK)
        return W25Qxx_ERROR_WriteEnable;
    /* Reading the latch back shows that the chip accepted the command, which the bus transfer
       alone cannot tell. */
    return poll_status(W25Qxx_Status_REG1_WEL, W25Qxx_Status_REG1_WEL, W25Qxx_ERROR_WriteEnable);
}

int8_t OSPI_W25Qxx_SectorErase(uint32_t SectorAddress)
{
    OSPI_RegularCmdTypeDef cmd;

    /* The chip clears the write enable latch after each erase or program, so it must be set again
       every time. A polling failure in there is also reported as -2. */
    if (OSPI_W25Qxx_WriteEnable() != OSPI_W25Qxx_OK)
        return W25Qxx_ERROR_WriteEnable;

    cmd_addressed(&cmd, W25Qxx_CMD_SectorErase, SectorAddress, HAL_OSPI_ADDRESS_1_LINE);
    if (HAL_OSPI_Command(&hospi1, &cmd, HAL_OSPI_TIMEOUT_DEFAULT_VALUE) != HAL_OK)
        return W25Qxx_ERROR_AUTOPOLLING;

    /* The chip erases on its own after the command; returning earlier would let the next command
       reach a busy chip, which ignores it. */
    return OSPI_W25Qxx_AutoPollingMemReady();
}

int8_t OSPI_W25Qxx_WritePage(const uint8_t *pBuffer, uint32_t WriteAddr, uint16_t NumByteToWrite)
{
    OSPI_RegularCmdTypeDef cmd;

    if (OSPI_W25Qxx_WriteEnable() != OSPI_W25Qxx_OK)
        return W25Qxx_ERROR_WriteEnable;

    /* Instruction and address go out on one line, and only the data uses four. The chip wraps
       inside the page when data runs past its end, overwriting the page's start, so callers must
       split at the boundary. */
    cmd_addressed(&cmd, W25Qxx_CMD_QuadInputPageProgram, WriteAddr, HAL_OSPI_ADDRESS_1_LINE);
    cmd.DataMode = HAL_OSPI_DATA_4_LINES;
    cmd.NbData = NumByteToWrite;
    if (HAL_OSPI_Command(&hospi1, &cmd, HAL_OSPI_TIMEOUT_DEFAULT_VALUE) != HAL_OK)
        return W25Qxx_ERROR_TRANSFER;
    /* The byte count comes from NbData in the command just issued, so the two calls belong
       together. */
    if (HAL_OSPI_Transmit(&hospi1, pBuffer, HAL_OSPI_TIMEOUT_DEFAULT_VALUE) != HAL_OK)
        return W25Qxx_ERROR_TRANSFER;

    return OSPI_W25Qxx_AutoPollingMemReady();
}

/* Stops at the first failing page and turns its error into -5; pages before it stay programmed. A
   size of 0 skips the loop and succeeds. */
int8_t OSPI_W25Qxx_WriteBuffer(const uint8_t *pBuffer, uint32_t WriteAddr, uint32_t Size)
{
    uint32_t end_addr = WriteAddr + Size;
    uint32_t current_addr = WriteAddr;
    /* Room left in the first page. Example: address 0x1F0 with size 600 gives 256 - 240 = 16
       bytes, then pages of 256 and 256, and a last piece of 72. */
    uint32_t current_size = W25Qxx_PAGE_SIZE - (WriteAddr & (W25Qxx_PAGE_SIZE - 1u));
    const uint8_t *src = pBuffer;

    if (current_size > Size)
        current_size = Size;

    while (current_addr < end_addr) {
        if (OSPI_W25Qxx_WritePage(src, current_addr, (uint16_t)current_size) != OSPI_W25Qxx_OK)
            return W25Qxx_ERROR_TRANSFER;
        current_addr += current_size;
        src += current_size;
        /* After the first piece the address is page aligned, so a full page fits unless the end
           comes sooner. */
        current_size = (current_addr + W25Qxx_PAGE_SIZE > end_addr) ? (end_addr - current_addr) : W25Qxx_PAGE_SIZE;
    }
    return OSPI_W25Qxx_OK;
}

int8_t OSPI_W25Qxx_ReadBuffer(uint8_t *pBuffer, uint32_t ReadAddr, uint32_t NumByteToRead)
{
    OSPI_RegularCmdTypeDef cmd;

    /* Unlike programming, this read sends the address on four lines too, and the dummy clocks give
       the chip time before data appears. */
    cmd_addressed(&cmd, W25Qxx_CMD_FastReadQuad_IO, ReadAddr, HAL_OSPI_ADDRESS_4_LINES);
    cmd.DataMode = HAL_OSPI_DATA_4_LINES;
    cmd.NbData = NumByteToRead;
    cmd.DummyCycles = W25Qxx_DummyCycles_Read_QUAD;
    if (HAL_OSPI_Command(&hospi1, &cmd, HAL_OSPI_TIMEOUT_DEFAULT_VALUE) != HAL_OK)
        return W25Qxx_ERROR_TRANSFER;
    if (HAL_OSPI_Receive(&hospi1, pBuffer, HAL_OSPI_TIMEOUT_DEFAULT_VALUE) != HAL_OK)
        return W25Qxx_ERROR_TRANSFER;

    /* The data is already in pBuffer at this point, yet a failed status poll still makes the call
       return -3. */
    return OSPI_W25Qxx_AutoPollingMemReady();
}
