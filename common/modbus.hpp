// Register image in FRAM, the Modbus PDU processor, CRC-16 and RTU framing.
#pragma once

#include <cstdint>

void modbus_init(std::uint16_t* addr);
std::uint16_t read_reg_n(std::uint16_t reg_address);
void write_reg_n(std::uint16_t reg_address, std::uint16_t data);
void write_reg_f(std::uint16_t reg_address, float data, std::uint8_t swap);
std::uint16_t read_coil(std::uint16_t coil_addr, std::uint16_t reg_type);
