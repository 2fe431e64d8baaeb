// Register image in FRAM, the Modbus PDU processor, CRC-16 and RTU framing.
#pragma once

#include <cstdint>
#include <span>

// Longest response of the PDU processor (unit byte included), and of the RTU
// framing with its CRC.
inline constexpr std::size_t MODBUS_MAX_ACK = 259;
inline constexpr std::size_t MODBUS_MAX_ACK_RTU = MODBUS_MAX_ACK + 2;

void modbus_init(std::uint16_t* addr);
std::uint16_t read_reg_n(std::uint16_t reg_address);
void write_reg_n(std::uint16_t reg_address, std::uint16_t data);
void write_reg_f(std::uint16_t reg_address, float data, std::uint8_t swap);
std::uint16_t read_coil(std::uint16_t coil_addr, std::uint16_t reg_type);

// Answers one request: command holds exactly the bytes received, from the
// unit byte on; ack has room for MODBUS_MAX_ACK bytes. Returns the response
// length (unit byte included), 0 for no response.
[[nodiscard]] std::uint16_t modbus_data(std::span<const std::uint8_t> command, std::span<std::uint8_t> ack);

std::uint16_t CRC16(const std::uint8_t* puchMsg, std::uint16_t usDataLen);

// One RTU request, frame = every byte received including its two CRC bytes
// (already checked); ack has room for MODBUS_MAX_ACK_RTU bytes. Returns the
// number of bytes to transmit, 0 for none.
[[nodiscard]] std::uint16_t modbus_data_rtu(std::span<const std::uint8_t> frame, std::span<std::uint8_t> ack);
