// The CRC-16 of the serial line, computed bit by bit, independently of the
// gateway's tables.
#pragma once

#include <cstdint>
#include <vector>

// bytes with their CRC appended, low byte first.
inline std::vector<std::uint8_t> with_crc(std::vector<std::uint8_t> bytes)
{
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
    }
    bytes.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
    return bytes;
}
