// Placeholder until the register image lands.
#include "common/modbus.hpp"

void modbus_init(std::uint16_t*) {}
std::uint16_t read_reg_n(std::uint16_t) { return 0; }
void write_reg_n(std::uint16_t, std::uint16_t) {}
void write_reg_f(std::uint16_t, float, std::uint8_t) {}
std::uint16_t read_coil(std::uint16_t, std::uint16_t) { return 0; }
std::uint16_t modbus_data(std::span<const std::uint8_t>, std::span<std::uint8_t>) { return 0; }
std::uint16_t CRC16(const std::uint8_t*, std::uint16_t) { return 0; }
std::uint16_t modbus_data_rtu(std::span<const std::uint8_t>, std::span<std::uint8_t>) { return 0; }
