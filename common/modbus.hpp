// Register image in FRAM, the Modbus PDU processor, CRC-16 and RTU framing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/layout.hpp"

// Longest response of the PDU processor (unit byte included), and of the RTU
// framing with its CRC.
inline constexpr std::size_t MODBUS_MAX_ACK = 259;
inline constexpr std::size_t MODBUS_MAX_ACK_RTU = MODBUS_MAX_ACK + 2;

// Calibration areas inside the holding registers (42305 and 42433 on); set
// by modbus_init.
extern std::uint8_t* AI_CALIB_ADDR;
extern std::uint8_t* ELE_CALIB_ADDR;

// Points the four areas into the mapped block (128 KiB, 2-byte
// aligned). Once, before any other call and before any thread starts.
void modbus_init(std::uint16_t* addr);
// Writes zero over the four areas, and nothing else of the block.
void modbus_reset();

// Area access. reg_type 1: the number is a reference number (coil 1,
// discrete input 10001, input register 30001, holding register 40001);
// any other value: a protocol address within the area. Out of range reads
// give 0 and writes are dropped; on_off other than 0 or 1 changes nothing.
std::uint16_t read_coil(std::uint16_t coil_addr, std::uint16_t reg_type);
void write_coil(std::uint16_t coil_addr, std::uint16_t on_off, std::uint16_t reg_type);
std::uint16_t read_state(std::uint16_t state_addr, std::uint16_t reg_type);
void write_state(std::uint16_t state_addr, std::uint16_t on_off, std::uint16_t reg_type);
std::uint16_t read_input(std::uint16_t input_addr, std::uint16_t reg_type);
void write_input(std::uint16_t input_addr, std::uint16_t data, std::uint16_t reg_type);
std::uint16_t read_hold(std::uint16_t hold_address, std::uint16_t reg_type);
void write_hold(std::uint16_t hold_address, std::uint16_t data, std::uint16_t reg_type);

// Any area by reference number; numbers outside every area read 0.
std::uint16_t read_reg_n(std::uint16_t reg_address);
void write_reg_n(std::uint16_t reg_address, std::uint16_t data);

// 32-bit values in an input or holding register and the one after it.
// swap 1: the first register holds the high-order half; otherwise the low.
float read_reg_f(std::uint16_t reg_address, std::uint8_t swap);
void write_reg_f(std::uint16_t reg_address, float data, std::uint8_t swap);
std::uint32_t read_reg_ln(std::uint16_t reg_address, std::uint8_t swap);
void write_reg_ln(std::uint16_t reg_address, std::uint32_t data, std::uint8_t swap);

// Publishes a group of PUBLISHED_GROUPS (the clock, the temperature) as
// one: a request that reads two or more of its registers gets them all from
// this publication or all from another, and never waits for this call to
// end. values holds group.count registers. The main thread's alone.
void publish_regs(const reg_group_t& group, std::span<const std::uint16_t> values);
// The clock setting (CLOCK_SETTING_GROUP: the trigger 40020, then the time
// 40021-40027) as requests left it, each whole; false, and nothing taken,
// while a request is writing it (the caller tries again later).
[[nodiscard]] bool read_clock_setting(std::span<std::uint16_t, CLOCK_SETTING_GROUP.count> out);

// Answers one request: command holds exactly the bytes received, from the
// unit byte on; ack has room for MODBUS_MAX_ACK bytes. Returns the response
// length (unit byte included), 0 for no response.
[[nodiscard]] std::uint16_t modbus_data(std::span<const std::uint8_t> command, std::span<std::uint8_t> ack);

// CRC-16 of the serial line, its two bytes in transmission order (high byte
// sent first); 0 for an empty message and over a frame ending in its CRC.
std::uint16_t CRC16(const std::uint8_t* puchMsg, std::uint16_t usDataLen);

// One RTU request, frame = every byte received including its two CRC bytes
// (already checked); ack has room for MODBUS_MAX_ACK_RTU bytes. Returns the
// number of bytes to transmit, 0 for none.
[[nodiscard]] std::uint16_t modbus_data_rtu(std::span<const std::uint8_t> frame, std::span<std::uint8_t> ack);
