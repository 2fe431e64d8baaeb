// The Modbus PDU processor, CRC-16 and RTU framing; the registers it reads
// and writes are the register image's (common/reg_image).
#include "common/modbus.hpp"

#include <array>
#include <cstring>

#include "common/layout.hpp"
#include "common/reg_image.hpp"

namespace {

// ---- CRC-16 of the serial line: reflected polynomial 0xA001, start 0xFFFF.

// Entry i of auchCRCHi is the low byte of T(i), of auchCRCLo its high byte.
constexpr std::array<std::uint8_t, 256> crc_table(bool high_half)
{
    std::array<std::uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned v = i;
        for (int k = 0; k < 8; ++k)
            v = (v & 1u) ? (v >> 1) ^ 0xA001u : v >> 1;
        t[i] = static_cast<std::uint8_t>(high_half ? v >> 8 : v);
    }
    return t;
}

constexpr std::array<std::uint8_t, 256> auchCRCHi = crc_table(false);
constexpr std::array<std::uint8_t, 256> auchCRCLo = crc_table(true);

constexpr std::uint16_t crc16_of(std::span<const std::uint8_t> msg)
{
    if (msg.empty())
        return 0;
    std::uint8_t uchCRCHi = 0xFF;
    std::uint8_t uchCRCLo = 0xFF;
    for (std::uint8_t b : msg) {
        const std::uint8_t index = uchCRCHi ^ b;
        uchCRCHi = uchCRCLo ^ auchCRCHi[index];
        uchCRCLo = auchCRCLo[index];
    }
    return static_cast<std::uint16_t>(uchCRCHi << 8 | uchCRCLo);
}

template <std::size_t N>
constexpr std::uint16_t crc16_of(const std::uint8_t (&msg)[N])
{
    return crc16_of(std::span<const std::uint8_t>(msg, N));
}

constexpr std::uint8_t CHECK_DIGITS[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
constexpr std::uint8_t READ_ONE[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
constexpr std::uint8_t READ_ONE_FRAME[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
constexpr std::uint8_t READ_THREE[] = {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03};
constexpr std::uint8_t READ_THREE_FRAME[] = {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87};
constexpr std::uint8_t ANSWER_ONE[] = {0x01, 0x03, 0x02, 0x00, 0x2A};
static_assert(auchCRCHi[1] == 0xC1 && auchCRCLo[1] == 0xC0 && auchCRCHi[255] == 0x40 && auchCRCLo[255] == 0x40);
static_assert(crc16_of(CHECK_DIGITS) == 0x374B);
static_assert(crc16_of(READ_ONE) == 0x840A && crc16_of(READ_ONE_FRAME) == 0);
static_assert(crc16_of(READ_THREE) == 0x7687 && crc16_of(READ_THREE_FRAME) == 0);
static_assert(crc16_of(ANSWER_ONE) == 0x399B);
static_assert(crc16_of(std::span<const std::uint8_t>{}) == 0);

// ---- PDU processor. Request: unit, fc, address hi/lo, quantity or value
// hi/lo, [byte count, data]; response from the unit byte on.

constexpr std::size_t REQ_HEAD = MODBUS_REQ_HEAD; // unit, fc, address, quantity/value
constexpr std::size_t REQ_DATA = 7;               // first data byte of fc 15 and 16
// The function code table says what the handlers below take.
static_assert(modbus_fc(3).length == REQ_HEAD && modbus_fc(16).length == REQ_DATA && modbus_fc(16).counted);

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at)
{
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::uint16_t echo_head(std::span<const std::uint8_t> command, std::span<std::uint8_t> ack)
{
    std::memmove(ack.data(), command.data(), REQ_HEAD);
    return REQ_HEAD;
}

// Bytes a write of n items needs, data_bytes of them after the byte count:
// the quantity alone says how many follow, the byte count is not looked at.
// Quantity 0 reads nothing past the quantity, so needs nothing more.
std::size_t write_length(std::uint16_t n, std::size_t data_bytes)
{
    return n == 0 ? REQ_HEAD : REQ_DATA + data_bytes;
}

std::uint16_t read_bits(std::span<const std::uint8_t> command, std::span<std::uint8_t> ack, bool coils)
{
    const std::uint16_t addr = be16(command, 2);
    std::uint16_t n = be16(command, 4);
    // Large quantities are served at the limit, not refused. The limit is
    // 2040, not 2048: 2041..2048 items would need a byte count of 256, which
    // the one-byte count cannot carry.
    if (n > 2040)
        n = 2040;
    const auto count = static_cast<std::uint16_t>((n + 7u) / 8u);
    ack[0] = command[0];
    ack[1] = command[1];
    ack[2] = static_cast<std::uint8_t>(count);
    image_bits_to_wire(coils, addr, n, ack.subspan(3, count));
    return static_cast<std::uint16_t>(3 + count);
}

// The register reads' common part: the reply's head; the quantity served.
std::uint16_t read_regs_head(std::span<const std::uint8_t> command, std::span<std::uint8_t> ack)
{
    std::uint16_t n = be16(command, 4);
    if (n > 127)
        n = 127;
    ack[0] = command[0];
    ack[1] = command[1];
    ack[2] = static_cast<std::uint8_t>(2 * n);
    return n;
}

// req:  unit 01 addr:2 qty:2
// resp: unit 01 count:1 bits:count
std::uint16_t fc01_read_coils(std::span<const std::uint8_t> command, std::span<std::uint8_t> ack)
{
    if (command.size() < REQ_HEAD)
        return 0;
    return read_bits(command, ack, true);
}

// req:  unit 02 addr:2 qty:2
// resp: unit 02 count:1 bits:count
std::uint16_t fc02_read_discrete_inputs(std::span<const std::uint8_t> command, std::span<std::uint8_t> ack)
{
    if (command.size() < REQ_HEAD)
        return 0;
    return read_bits(command, ack, false);
}

// req:  unit 03 addr:2 qty:2
// resp: unit 03 count:1 regs:2*qty
std::uint16_t fc03_read_holding(std::span<const std::uint8_t> command, std::span<std::uint8_t> ack)
{
    if (command.size() < REQ_HEAD)
        return 0;
    const std::uint16_t n = read_regs_head(command, ack);
    image_holds_to_wire(be16(command, 2), n, ack.subspan(3, 2u * n));
    return static_cast<std::uint16_t>(3 + 2 * n);
}

// req:  unit 04 addr:2 qty:2
// resp: unit 04 count:1 regs:2*qty
std::uint16_t fc04_read_input(std::span<const std::uint8_t> command, std::span<std::uint8_t> ack)
{
    if (command.size() < REQ_HEAD)
        return 0;
    const std::uint16_t n = read_regs_head(command, ack);
    image_inputs_to_wire(be16(command, 2), n, ack.subspan(3, 2u * n));
    return static_cast<std::uint16_t>(3 + 2 * n);
}

// req:  unit 05 addr:2 value:2 (FF00 on, 0000 off)
// resp: the request echoed
std::uint16_t fc05_write_single_coil(std::span<const std::uint8_t> command, std::span<std::uint8_t> ack)
{
    if (command.size() < REQ_HEAD)
        return 0;
    const std::uint16_t addr = be16(command, 2);
    const std::uint16_t value = be16(command, 4);
    if (value != 0xFF00 && value != 0x0000)
        return 0;
    write_coil(addr, value == 0xFF00 ? 1 : 0, 0);
    return echo_head(command, ack);
}

// req:  unit 06 addr:2 value:2
// resp: the request echoed
std::uint16_t fc06_write_single_register(std::span<const std::uint8_t> command, std::span<std::uint8_t> ack)
{
    if (command.size() < REQ_HEAD)
        return 0;
    image_holds_from_wire(be16(command, 2), 1, command.subspan(4, 2));
    return echo_head(command, ack);
}

// req:  unit 0F addr:2 qty:2 count:1 bits:ceil(qty/8)
// resp: unit 0F addr:2 qty:2
std::uint16_t fc15_write_multiple_coils(std::span<const std::uint8_t> command, std::span<std::uint8_t> ack)
{
    if (command.size() < REQ_HEAD)
        return 0;
    const std::uint16_t addr = be16(command, 2);
    const std::uint16_t n = be16(command, 4);
    if (command.size() < write_length(n, (n + 7u) / 8u))
        return 0;
    if (n != 0)
        image_coils_from_wire(addr, n, command.subspan(REQ_DATA, (n + 7u) / 8u));
    return echo_head(command, ack);
}

// req:  unit 10 addr:2 qty:2 count:1 regs:2*qty
// resp: unit 10 addr:2 qty:2
std::uint16_t fc16_write_multiple_registers(std::span<const std::uint8_t> command, std::span<std::uint8_t> ack)
{
    if (command.size() < REQ_HEAD)
        return 0;
    const std::uint16_t addr = be16(command, 2);
    const std::uint16_t n = be16(command, 4);
    if (command.size() < write_length(n, 2u * n))
        return 0;
    if (n != 0)
        image_holds_from_wire(addr, n, command.subspan(REQ_DATA, 2u * n));
    return echo_head(command, ack);
}

} // namespace

std::uint16_t modbus_data(std::span<const std::uint8_t> command, std::span<std::uint8_t> ack)
{
    if (ack.size() < MODBUS_MAX_ACK || command.size() < 2)
        return 0;
    switch (command[1]) {
    case 1:
        return fc01_read_coils(command, ack);
    case 2:
        return fc02_read_discrete_inputs(command, ack);
    case 3:
        return fc03_read_holding(command, ack);
    case 4:
        return fc04_read_input(command, ack);
    case 5:
        return fc05_write_single_coil(command, ack);
    case 6:
        return fc06_write_single_register(command, ack);
    case 15:
        return fc15_write_multiple_coils(command, ack);
    case 16:
        return fc16_write_multiple_registers(command, ack);
    default:
        return 0;
    }
}

std::uint16_t CRC16(const std::uint8_t* puchMsg, std::uint16_t usDataLen)
{
    if (puchMsg == nullptr)
        return 0;
    return crc16_of(std::span<const std::uint8_t>(puchMsg, usDataLen));
}

std::uint16_t modbus_data_rtu(std::span<const std::uint8_t> frame, std::span<std::uint8_t> ack)
{
    // Station address, function code and the two CRC bytes at the least.
    if (frame.size() < 4 || ack.size() < MODBUS_MAX_ACK_RTU)
        return 0;
    // 0x89 is set apart from the processor; nothing is defined to answer it.
    if (frame[1] == 0x89)
        return 0;
    const std::uint16_t len = modbus_data(frame.first(frame.size() - 2), ack.first(MODBUS_MAX_ACK));
    if (len == 0)
        return 0;
    const std::uint16_t crc = CRC16(ack.data(), len);
    ack[len] = static_cast<std::uint8_t>(crc >> 8);
    ack[len + 1u] = static_cast<std::uint8_t>(crc);
    return static_cast<std::uint16_t>(len + 2);
}
