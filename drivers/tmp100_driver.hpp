// TMP100 temperature sensor at 0x48 on I2C bus 0 (/dev/i2c-0).
#pragma once

#include <bit>
#include <cstdint>

// Published while no reading succeeds: the quiet NaN, bit pattern
// 0x7FC00000 (40031 = 0x0000, 40032 = 0x7FC0).
inline constexpr float TMP100_NO_READING = std::bit_cast<float>(std::uint32_t{0x7FC00000});

// Opens the bus, addresses the sensor and sets 12-bit conversion. Returns
// the bus descriptor, or -1 ("open/dev/i2c-0failed/n") when it cannot be
// opened.
int tmp100_init();
// Temperature in degrees Celsius; TMP100_NO_READING when the register
// cannot be read whole within the transfer's deadline.
float tmp100_read(int fd);
// The main cycle's reading: tmp100_read, except that one or two misses in
// a row give the reading before (before the first one, what tmp100_resume
// gave, else TMP100_NO_READING),
// and that a sensor that has stopped answering (three misses in a row) is
// tried only about once a second (TMP100_NO_READING in between). Prints one
// line when the sensor stops answering and one when it answers again.
float tmp100_sample(int fd);
// The reading the register image kept from before this start, as the
// float's bits: until the sensor's first reading, one or two misses give
// it, as later ones give the reading before, so that a restart turns no
// single miss into NaN. Ignored once the sensor has been read, for a NaN,
// and for a blank image (every bit zero, as a new FRAM reads), which kept
// nothing though its bits spell 0.0 °C.
void tmp100_resume(std::uint32_t kept_bits);

// Writes register addr with val in one transfer of three bytes (addr, val,
// 0). Returns the write's result.
int i2c_write_reg(int fd, std::uint8_t addr, std::uint8_t val);
// Reads the 16-bit register addr, most significant byte first: a pointer
// write, then a two-byte read, both within the transfer's deadline, which
// no signal extends. Returns the result of the last call made (0 when the
// deadline passed first); *val changes only when both bytes came.
int i2c_read_reg(int fd, std::uint8_t addr, std::uint16_t* val);
