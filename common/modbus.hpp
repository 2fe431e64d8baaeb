// Register image in FRAM, the Modbus PDU processor, CRC-16 and RTU framing.
#pragma once

#include <array>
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
