// CRC-16/MODBUS of the parameter record.
#include <gtest/gtest.h>

#include <cstring>

#include "crc16_modbus.h"

TEST(Crc16Modbus, KnownValues)
{
    struct Case {
        const char *text;
        uint16_t crc;
    };
    const Case cases[] = {
        {"123456789", 0x4B37},   // the standard check value
        {"", 0xFFFF},            // nothing: the initial value
        {"\x01", 0x807E},
        {"A", 0x707F},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Crc16Modbus(reinterpret_cast<const uint8_t *>(c.text), uint32_t(strlen(c.text))), c.crc) << c.text;
    // A message followed by its CRC, low byte first, leaves zero.
    uint8_t msg[11] = {'1', '2', '3', '4', '5', '6', '7', '8', '9', 0x37, 0x4B};
    EXPECT_EQ(Crc16Modbus(msg, sizeof msg), 0);
}
