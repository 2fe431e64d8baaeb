// TMP100 temperature sensor at 0x48 on I2C bus 0 (/dev/i2c-0).
#pragma once

#include <cstdint>

// Opens the bus, addresses the sensor and sets 12-bit conversion. Returns
// the bus descriptor, or -1 ("open/dev/i2c-0failed/n") when it cannot be
// opened.
int tmp100_init();
// Temperature in degrees Celsius; 0.0 when the register cannot be read.
float tmp100_read(int fd);

// Writes register addr with val in one transfer of three bytes (addr, val,
// 0). Returns the write's result.
int i2c_write_reg(int fd, std::uint8_t addr, std::uint8_t val);
// Reads the 16-bit register addr, most significant byte first: a pointer
// write, then a two-byte read. Returns the result of the last call made;
// *val changes only when both bytes came.
int i2c_read_reg(int fd, std::uint8_t addr, std::uint16_t* val);
