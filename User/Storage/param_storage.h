/*
 * The robot parameter text in external flash: one record at address 0,
 * framed by a start mark, the text length, a CRC-16/MODBUS of the text and an
 * end mark (all little-endian):
 *
 *   A5 5A | size (2) | crc (2) | size bytes of text | 5A A5
 *
 * A second copy of the same record sits in the next 4 KiB sector. A save
 * writes and checks one sector completely before it erases the other, and
 * never erases first the one sector that holds the only valid record:
 * address 0 goes first while the copy is valid, the copy first otherwise. A
 * load takes address 0 and falls back to the copy; it writes nothing. So any
 * sequence of failed or interrupted saves leaves a complete record, and the
 * one loaded is the newest fully written one or the one before it.
 */
#ifndef PARAM_STORAGE_H
#define PARAM_STORAGE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HEAD_SIGN 0x5AA5u
#define END_SIGN 0xA55Au
#define PARAM_STORAGE_ADDR 0x000000u
#define PARAM_BACKUP_ADDR 0x001000u
#define PARAM_BUF_SIZE 1024u
#define PARAM_HEAD_SIZE 6u
/* Start mark, length, CRC and end mark around the text. */
#define PARAM_FRAME_SIZE 8u
#define PARAM_TEXT_MAX (PARAM_BUF_SIZE - PARAM_FRAME_SIZE)

typedef struct {
    uint16_t head;
    uint16_t size;
    uint16_t crc;
    uint8_t p_data[PARAM_BUF_SIZE - PARAM_HEAD_SIZE]; /* text, then the end mark */
} ParamStorage_t;

/* Stores size bytes of buf as the record (no terminator needed). False,
 * with the flash untouched, when the record would exceed 1024 bytes; false
 * when erasing, programming or reading back fails. */
bool StorageParamSave(const char *buf, uint16_t size);
/* Copies the stored text into buf (not terminated) and returns its length;
 * -1 when no valid record exists or buf_size is smaller than the text. */
int StorageParamGet(char *buf, uint16_t buf_size);
/* Reads and checks the record into the module buffer: true when valid. */
bool StorageParamFind(void);

#ifdef __cplusplus
}
#endif

#endif
