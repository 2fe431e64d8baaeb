// ZigBee radio API frames: checksum, AT-command frame, received-frame check.
//
//   7E  len_hi len_lo  type  data...  checksum
//   checksum = 0xFF - (8-bit sum of type and data)
#pragma once

#include <cstdint>
#include <span>

inline constexpr std::uint8_t ZB_START = 0x7E;
inline constexpr std::uint8_t ZB_AT_COMMAND = 0x08;
inline constexpr std::uint8_t ZB_AT_RESPONSE = 0x88;

// 0xFF minus the 8-bit sum of the len bytes at buf.
std::uint8_t ARC(const std::uint8_t* buf, std::uint16_t len);

// Writes the AT-command frame (frame identifier 1) that carries cmd (two
// letters, then parameter bytes) into tx; returns its size, cmd.size() + 6.
// 0 when cmd is longer than 255 bytes or tx has no room for the frame.
[[nodiscard]] std::uint16_t zb_tx_AT(std::span<const std::uint8_t> cmd, std::span<std::uint8_t> tx);

// rx holds exactly the bytes received. Returns the frame type of the frame
// at rx[0] when it is well formed and lies wholly within rx, else 0.
[[nodiscard]] std::uint8_t zb_rx(std::span<const std::uint8_t> rx);
