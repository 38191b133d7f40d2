/* CRC-16/MODBUS of a byte buffer ("123456789" gives 0x4B37). */
#ifndef CRC16_MODBUS_H
#define CRC16_MODBUS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint16_t Crc16Modbus(const uint8_t *data, uint32_t len);

#ifdef __cplusplus
}
#endif

#endif
