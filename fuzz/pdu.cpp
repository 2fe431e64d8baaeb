// The PDU processor on arbitrary requests. The request buffer is exactly the
// size of what was received and the reply buffer exactly the longest reply,
// so any read or write past either is caught. The image is checked against
// the reply: reads report what it holds, writes leave there what they said,
// and a refused request changes nothing.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "common/layout.hpp"
#include "common/modbus.hpp"

namespace {

alignas(4) std::array<std::uint16_t, FRAM_SIZE / 2> fram{};
std::array<std::uint8_t, FRAM_SIZE> before{};

void check(bool ok)
{
    if (!ok)
        std::abort();
}

unsigned be16(const std::uint8_t* p)
{
    return p[0] << 8 | p[1];
}

std::uint16_t item(unsigned fc, unsigned addr)
{
    const auto a = static_cast<std::uint16_t>(addr);
    switch (fc) {
    case 1:
        return read_coil(a, 0);
    case 2:
        return read_state(a, 0);
    case 3:
        return read_hold(a, 0);
    default:
        return read_input(a, 0);
    }
}

// A master's write into a published group (the clock, the temperature) is
// answered and stores nothing: the main cycle is the group's one writer.
bool published(unsigned addr)
{
    for (const reg_group_t& g : PUBLISHED_GROUPS)
        if (addr >= g.address() && addr < g.address() + g.count)
            return true;
    return false;
}

// What a holding register holds after a write of value: value, or what it
// held before when it belongs to a published group.
std::uint16_t written(unsigned addr, unsigned value)
{
    if (!published(addr))
        return static_cast<std::uint16_t>(value);
    std::uint16_t old = 0;
    std::memcpy(&old, before.data() + HOLD_AREA.offset + 2 * addr, 2);
    return old;
}

void check_reply(std::span<const std::uint8_t> req, std::span<const std::uint8_t> ack)
{
    const std::size_t n = ack.size();
    check(req.size() >= 6 && n >= 3);
    check(ack[0] == req[0] && ack[1] == req[1]);
    const unsigned fc = req[1], a = be16(&req[2]), q = be16(&req[4]);
    switch (fc) {
    case 1:
    case 2: {
        // 2041..2048 bits need 256 data bytes, more than the byte count can
        // carry: such a reply holds 256 data bytes, or the first 2040 bits.
        const std::size_t bytes = n - 3;
        check(bytes == ack[2] || bytes == 256);
        unsigned bits = q < 2048 ? q : 2048;
        if (bits > 2040 && bytes == 255)
            bits = 2040;
        check(bytes == (bits + 7) / 8);
        for (unsigned j = 0; j < bytes * 8; ++j) {
            const unsigned got = ack[3 + j / 8] >> (j % 8) & 1;
            check(got == (j < bits ? item(fc, a + j) : 0u));
        }
        break;
    }
    case 3:
    case 4: {
        const unsigned regs = q < 128 ? q : 127;
        check(n == 3 + 2 * regs && ack[2] == 2 * regs);
        for (unsigned i = 0; i < regs; ++i)
            check(be16(&ack[3 + 2 * i]) == item(fc, a + i));
        break;
    }
    case 5:
        check(n == 6 && std::memcmp(ack.data(), req.data(), 6) == 0);
        check(q == 0xFF00 || q == 0);
        if (a < COIL_AREA.count)
            check(read_coil(static_cast<std::uint16_t>(a), 0) == (q ? 1 : 0));
        break;
    case 6:
        check(n == 6 && std::memcmp(ack.data(), req.data(), 6) == 0);
        if (a < HOLD_AREA.count)
            check(read_hold(static_cast<std::uint16_t>(a), 0) == written(a, q));
        break;
    case 15:
        check(n == 6 && std::memcmp(ack.data(), req.data(), 6) == 0);
        check(q == 0 || req.size() >= 7 + (q + 7) / 8);
        for (unsigned i = 0; i < q; ++i) {
            const auto c = static_cast<std::uint16_t>(a + i);
            if (c < COIL_AREA.count)
                check(read_coil(c, 0) == (req[7 + i / 8] >> (i % 8) & 1));
        }
        break;
    case 16:
        check(n == 6 && std::memcmp(ack.data(), req.data(), 6) == 0);
        check(q == 0 || req.size() >= 7 + 2 * q);
        for (unsigned i = 0; i < q; ++i) {
            const auto r = static_cast<std::uint16_t>(a + i);
            if (r < HOLD_AREA.count)
                check(read_hold(r, 0) == written(r, be16(&req[7 + 2 * i])));
        }
        break;
    default:
        check(false); // nothing else is served
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool ready = (modbus_init(fram.data()), true);
    (void)ready;

    auto req = std::make_unique<std::uint8_t[]>(size);
    if (size)
        std::memcpy(req.get(), data, size);
    const std::span<const std::uint8_t> command(req.get(), size);
    auto ack = std::make_unique<std::uint8_t[]>(MODBUS_MAX_ACK);

    std::memcpy(before.data(), fram.data(), FRAM_SIZE);
    const std::uint16_t n = modbus_data(command, std::span(ack.get(), MODBUS_MAX_ACK));
    check(n <= MODBUS_MAX_ACK);

    const auto* now = reinterpret_cast<const std::uint8_t*>(fram.data());
    check(std::memcmp(before.data() + REG_AREAS_END, now + REG_AREAS_END, FRAM_SIZE - REG_AREAS_END) == 0);
    const bool writes = size >= 2 && (req[1] == 5 || req[1] == 6 || req[1] == 15 || req[1] == 16);
    if (n == 0 || !writes)
        check(std::memcmp(before.data(), now, REG_AREAS_END) == 0);
    if (n)
        check_reply(command, std::span<const std::uint8_t>(ack.get(), n));
    return 0;
}
