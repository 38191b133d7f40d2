/* Parameter record in external flash, with a backup copy of it. */
#include "param_storage.h"

#include <string.h>

#include "crc16_modbus.h"
#include "elog.h"
#include "ospi_flash_w25qxx.h"

#define TAG "Storage"
#define VERIFY_CHUNK 64u

/* Records are built here before writing and read back here before checking. */
static ParamStorage_t param_buf;

static uint8_t *record_bytes(void)
{
    return (uint8_t *)&param_buf;
}

static uint16_t get_le16(const uint8_t *p)
{
    return (uint16_t)(p[0] | (p[1] << 8));
}

static void put_le16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v & 0xFFu);
    p[1] = (uint8_t)(v >> 8);
}

/* Checks the record at addr. Only the record at address 0 reports why it is
 * not valid; the copy is a silent second chance. */
static bool record_find(uint32_t addr, bool report)
{
    uint16_t size;

    if (OSPI_W25Qxx_ReadBuffer(record_bytes(), addr, PARAM_HEAD_SIZE) != OSPI_W25Qxx_OK) {
        if (report)
            elog_e(TAG, "ReadBuffer failed!");
        return false;
    }
    if (param_buf.head != HEAD_SIGN) {
        if (report)
            elog_e(TAG, "HEAD_SIGN not match!");
        return false;
    }
    size = param_buf.size;
    if (size > PARAM_TEXT_MAX) {
        if (report)
            elog_e(TAG, "size err!");
        return false;
    }
    if (OSPI_W25Qxx_ReadBuffer(record_bytes(), addr, (uint32_t)size + PARAM_FRAME_SIZE) != OSPI_W25Qxx_OK) {
        if (report)
            elog_e(TAG, "ReadBuffer failed!");
        return false;
    }
    if (get_le16(&param_buf.p_data[size]) != END_SIGN)
        return false;
    if (Crc16Modbus(param_buf.p_data, size) != param_buf.crc) {
        if (report)
            elog_e(TAG, "crc not match!");
        return false;
    }
    return true;
}

/* Erases the sector at addr, programs the record built in the module buffer
 * and reads it back. */
static bool record_write(uint32_t addr, uint32_t len)
{
    uint8_t back[VERIFY_CHUNK];
    uint32_t off;

    if (OSPI_W25Qxx_SectorErase(addr) != OSPI_W25Qxx_OK) {
        elog_e(TAG, "SectorErase failed!");
        return false;
    }
    if (OSPI_W25Qxx_WriteBuffer(record_bytes(), addr, len) != OSPI_W25Qxx_OK) {
        elog_e(TAG, "WriteBuffer failed!");
        return false;
    }
    /* A program the chip silently dropped must not count as saved. */
    for (off = 0; off < len; off += VERIFY_CHUNK) {
        uint32_t n = len - off < VERIFY_CHUNK ? len - off : VERIFY_CHUNK;
        if (OSPI_W25Qxx_ReadBuffer(back, addr + off, n) != OSPI_W25Qxx_OK) {
            elog_e(TAG, "ReadBuffer failed!");
            return false;
        }
        if (memcmp(back, record_bytes() + off, n) != 0) {
            elog_e(TAG, "verify failed at 0x%06lx!", (unsigned long)(addr + off));
            return false;
        }
    }
    return true;
}

bool StorageParamSave(const char *buf, uint16_t size)
{
    uint32_t len = (uint32_t)size + PARAM_FRAME_SIZE;
    uint32_t first = PARAM_STORAGE_ADDR;
    uint32_t second = PARAM_BACKUP_ADDR;

    if (buf == NULL || len > PARAM_BUF_SIZE)
        return false;

    /* The sector erased first must not hold the only valid record. With a
     * valid copy, address 0 goes first and the copy holds the previous
     * parameters until it is done; loads prefer address 0, so whenever both
     * are valid and differ, the one loaded is the newer. Without a valid
     * copy, the copy goes first while address 0 holds on. */
    if (!record_find(PARAM_BACKUP_ADDR, false)) {
        first = PARAM_BACKUP_ADDR;
        second = PARAM_STORAGE_ADDR;
    }

    param_buf.head = HEAD_SIGN;
    param_buf.size = size;
    param_buf.crc = Crc16Modbus((const uint8_t *)buf, size);
    memcpy(param_buf.p_data, buf, size);
    put_le16(&param_buf.p_data[size], END_SIGN);

    if (!record_write(first, len))
        return false;
    return record_write(second, len);
}

bool StorageParamFind(void)
{
    if (record_find(PARAM_STORAGE_ADDR, true))
        return true;
    if (record_find(PARAM_BACKUP_ADDR, false)) {
        elog_w(TAG, "param record at 0 not valid, using the backup copy");
        return true;
    }
    return false;
}

int StorageParamGet(char *buf, uint16_t buf_size)
{
    if (!StorageParamFind()) {
        elog_d(TAG, "find not param");
        return -1;
    }
    if (buf == NULL || param_buf.size > buf_size)
        return -1;
    memcpy(buf, param_buf.p_data, param_buf.size);
    return (int)param_buf.size;
}
