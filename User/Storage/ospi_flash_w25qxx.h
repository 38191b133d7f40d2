/*
 * Blocking driver of the board's 16 MiB quad-SPI NOR flash on OCTOSPI1:
 * identification, 4 KiB sector erase, page programming and reads, all in
 * indirect mode with status polling. No lock: its users never overlap.
 *
 * Return codes: 0 success, -1 wrong chip identifier (init only), -2 write
 * enable failed, -3 status polling failed or the erase command was refused,
 * -5 a command or data transfer failed.
 */
#ifndef OSPI_FLASH_W25QXX_H
#define OSPI_FLASH_W25QXX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define W25Qxx_FLASH_ID 0xEF4018u
#define W25Qxx_PAGE_SIZE 256u
#define W25Qxx_SECTOR_SIZE 4096u

#define OSPI_W25Qxx_OK 0
#define W25Qxx_ERROR_INIT -1
#define W25Qxx_ERROR_WriteEnable -2
#define W25Qxx_ERROR_AUTOPOLLING -3
#define W25Qxx_ERROR_TRANSFER -5

/* 0 when the chip answers the expected identifier, otherwise -1. */
int8_t OSPI_W25Qxx_Init(void);
/* The JEDEC identifier (maker, type, capacity); 0 bytes where the read
 * failed. */
uint32_t OSPI_W25Qxx_ReadID(void);
/* Waits until the chip is no longer busy: 0, or -3. */
int8_t OSPI_W25Qxx_AutoPollingMemReady(void);
/* Sets the write enable latch and waits to see it set: 0, -2 or -3. */
int8_t OSPI_W25Qxx_WriteEnable(void);
/* Erases the 4 KiB sector holding SectorAddress and waits for the end. */
int8_t OSPI_W25Qxx_SectorErase(uint32_t SectorAddress);
/* Programs at most one page: NumByteToWrite bytes that must not cross a
 * 256-byte page boundary. */
int8_t OSPI_W25Qxx_WritePage(const uint8_t *pBuffer, uint32_t WriteAddr, uint16_t NumByteToWrite);
/* Programs any range, split at page boundaries; the range must have been
 * erased. 0, or -5 as soon as a page fails. */
int8_t OSPI_W25Qxx_WriteBuffer(const uint8_t *pBuffer, uint32_t WriteAddr, uint32_t Size);
/* Reads NumByteToRead bytes (at least 1). */
int8_t OSPI_W25Qxx_ReadBuffer(uint8_t *pBuffer, uint32_t ReadAddr, uint32_t NumByteToRead);

#ifdef __cplusplus
}
#endif

#endif
