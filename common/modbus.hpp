// The Modbus PDU processor, CRC-16 and RTU framing. The register image it
// serves is common/reg_image, included here for the modules that use both.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/layout.hpp"
#include "common/reg_image.hpp"

// Longest response of the PDU processor (unit byte included), and of the RTU
// framing with its CRC.
inline constexpr std::size_t MODBUS_MAX_ACK = 259;
inline constexpr std::size_t MODBUS_MAX_ACK_RTU = MODBUS_MAX_ACK + 2;

// What a request of each function code is, for everything that must know
// before the PDU processor sees it: the RTU framing (where a frame ends),
// the TCP framing (a frame too short to be served), the role rules (what a
// request reaches). Lengths count from the unit
// byte, as modbus_data takes a request; an RTU frame adds its two CRC bytes.
// The processor itself goes by the quantity of a multiple write, not by its
// byte count: the count only tells the framing where the request ends.
enum class modbus_access_t : std::uint8_t {
    none,  // a code the gateway does not serve
    read,  // reads one area
    write, // writes one area
};

struct modbus_fc_t {
    modbus_access_t access;
    std::uint8_t table;  // the area, by the leading digit of its reference numbers: 0 coils,
                         // 1 discrete inputs, 3 input registers, 4 holding registers
    bool single;         // bytes 4-5 are a value: the request names one item
    std::uint8_t length; // a whole request; counted: up to and including the byte count
    bool counted;        // the last byte of length counts the data bytes after it
};

// Unit, function code, address and quantity or value: every request served
// begins so.
inline constexpr std::size_t MODBUS_REQ_HEAD = 6;
inline constexpr std::uint8_t MODBUS_FC_LAST = 16;

inline constexpr std::array<modbus_fc_t, MODBUS_FC_LAST + 1> MODBUS_FC = [] {
    using enum modbus_access_t;
    constexpr std::uint8_t head = MODBUS_REQ_HEAD;
    std::array<modbus_fc_t, MODBUS_FC_LAST + 1> t{};
    t[1] = {read, 0, false, head, false};
    t[2] = {read, 1, false, head, false};
    t[3] = {read, 4, false, head, false};
    t[4] = {read, 3, false, head, false};
    t[5] = {write, 0, true, head, false};
    t[6] = {write, 4, true, head, false};
    t[15] = {write, 0, false, head + 1, true};
    t[16] = {write, 4, false, head + 1, true};
    return t;
}();

// The row of a function code; codes not served have access none.
constexpr modbus_fc_t modbus_fc(std::uint8_t fc)
{
    return fc <= MODBUS_FC_LAST ? MODBUS_FC[fc] : modbus_fc_t{};
}

// Length of the whole request that start begins (unit byte on, no CRC),
// from its function code and byte count; 0 when the code is not served or
// start is too short to tell (a counted request before its count).
constexpr std::size_t modbus_request_length(std::span<const std::uint8_t> start)
{
    if (start.size() < 2)
        return 0;
    const modbus_fc_t f = modbus_fc(start[1]);
    if (f.access == modbus_access_t::none)
        return 0;
    if (!f.counted)
        return f.length;
    return start.size() >= f.length ? std::size_t{f.length} + start[f.length - 1u] : 0;
}

// A request of a served code cut before the end of its address and
// quantity or value: nothing can carry it out, whoever sent it. (A multiple
// write of quantity 0 is whole without its byte count: the processor
// answers it, as it does every request that names no data.)
constexpr bool modbus_request_short(std::span<const std::uint8_t> request)
{
    return request.size() < MODBUS_REQ_HEAD &&
           (request.size() < 2 || modbus_fc(request[1]).access != modbus_access_t::none);
}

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
