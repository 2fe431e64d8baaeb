// Read Device Identification (function code 43, MEI type 14): who the
// device is, for a master that asks which firmware it talks to. The basic
// objects only: vendor name, product code, major/minor revision (the
// package's version). Served on the Modbus/TCP Security port alone.
#pragma once

#include <cstdint>
#include <span>

inline constexpr std::uint8_t FC_ENCAPSULATED = 43;
inline constexpr std::uint8_t MEI_DEVICE_ID = 14;

// The objects as this build answers them.
inline constexpr std::uint8_t DEVICE_ID_OBJECTS = 3; // 0 vendor name, 1 product code, 2 revision
const char* device_id_object(std::uint8_t id);

// Answers one request: command holds exactly the bytes received, from the
// unit byte on (unit, 43, 14, read device id code, object id); ack has room
// for MODBUS_MAX_ACK bytes. Returns the response length (unit byte
// included): the objects asked for, or an exception (01 for another MEI
// type, 02 for an object not there, 03 for a bad code or length).
[[nodiscard]] std::uint16_t modbus_device_id(std::span<const std::uint8_t> command, std::span<std::uint8_t> ack);
