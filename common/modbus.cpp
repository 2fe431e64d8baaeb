// Register image in FRAM, the Modbus PDU processor, CRC-16 and RTU framing.
#include "common/modbus.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>

#include "common/layout.hpp"

// The stored image is little-endian words; the board and the host agree.
static_assert(std::endian::native == std::endian::little);
// One plain 16-bit load or store per register access, never a lock.
static_assert(std::atomic_ref<std::uint16_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::uint16_t>::required_alignment == alignof(std::uint16_t));

// Set by modbus_init on the main thread before the service threads start,
// only read after that. The words they point to are the register image,
// which every thread reads and writes through atomic_ref.
constinit std::uint8_t* AI_CALIB_ADDR = nullptr;
constinit std::uint8_t* ELE_CALIB_ADDR = nullptr;

namespace {

// The four areas, as 16-bit word pointers into the mapped block: set with
// the calibration pointers, read-only after.
constinit std::uint16_t* COIL_ADDRESS = nullptr;
constinit std::uint16_t* STATE_ADDRESS = nullptr;
constinit std::uint16_t* INPUT_ADDRESS = nullptr;
constinit std::uint16_t* HOLD_ADDRESS = nullptr;

// Byte offsets and element counts of the layout (common/layout.hpp).
constexpr std::size_t COIL_OFFSET = COIL_AREA.offset;
constexpr std::size_t STATE_OFFSET = STATE_AREA.offset;
constexpr std::size_t INPUT_OFFSET = INPUT_AREA.offset;
constexpr std::size_t HOLD_OFFSET = HOLD_AREA.offset;
constexpr std::uint16_t COIL_COUNT = COIL_AREA.count;
constexpr std::uint16_t STATE_COUNT = STATE_AREA.count;
constexpr std::uint16_t INPUT_COUNT = INPUT_AREA.count;
constexpr std::uint16_t HOLD_COUNT = HOLD_AREA.count;

// Serialises bit updates so that two threads changing bits of one word do
// not undo each other. A lock rather than fetch_or/fetch_and: the board may
// map FRAM as device memory, where exclusive-access instructions are not
// guaranteed to work.
constinit std::mutex bit_lock;

// A published group: the main cycle stores each publication into the FRAM
// registers, then into shadow, a copy in ordinary memory. seq is odd while
// the FRAM registers are being stored, and readers then take the shadow,
// which still holds the publication before; it is even otherwise, and they
// take the FRAM, which holds the last one whole. A reader reads again only
// when a step of the main cycle fell within its own read, so it never waits
// for the main cycle, not even for one that a signal or the scheduler stops
// half-way. Release stores and acquire loads order it, no fences; seq and
// shadow are in ordinary memory and written by the main thread alone, so
// nothing here is a read-modify-write, and the FRAM words stay plain loads
// and stores.
struct published_t {
    std::atomic<std::uint32_t> seq{0};
    std::array<std::atomic<std::uint16_t>, GROUP_MAX_REGS> shadow{};
};
constinit std::array<published_t, PUBLISHED_GROUPS.size()> published{};

// Requests writing any of the clock setting come from the TCP, TLS and RTU
// threads: one at a time, under setting_lock, so that two at once cannot
// leave a mixture of both. setting_seq is odd while one is at it. The main
// cycle takes the setting only when it was even and unchanged throughout
// its read, so it never acts on a trigger whose time has not landed; it
// never takes the lock, and a writer waits only for another master's write
// of the setting. The counter is in ordinary memory; no read-modify-write.
constinit std::mutex setting_lock;
constinit std::atomic<std::uint32_t> setting_seq{0};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free && std::atomic<std::uint16_t>::is_always_lock_free);

std::uint16_t word_load(std::uint16_t* area, std::size_t i)
{
    return std::atomic_ref<std::uint16_t>(area[i]).load(std::memory_order_relaxed);
}

void word_store(std::uint16_t* area, std::size_t i, std::uint16_t v)
{
    std::atomic_ref<std::uint16_t>(area[i]).store(v, std::memory_order_relaxed);
}

// Element index of a number: reference numbers (reg_type 1) lose their base,
// modulo 65536, so a number below the base falls far out of range.
std::uint16_t area_index(std::uint16_t number, std::uint16_t reg_type, std::uint16_t base)
{
    return reg_type == 1 ? static_cast<std::uint16_t>(number - base) : number;
}

std::uint16_t bit_read(std::uint16_t* area, std::uint16_t count, std::uint16_t index)
{
    if (index >= count)
        return 0;
    return static_cast<std::uint16_t>((word_load(area, index / 16u) >> (index % 16u)) & 1u);
}

void bit_write(std::uint16_t* area, std::uint16_t count, std::uint16_t index, std::uint16_t on_off)
{
    if (index >= count || on_off > 1)
        return;
    const auto mask = static_cast<std::uint16_t>(1u << (index % 16u));
    std::scoped_lock hold(bit_lock);
    std::uint16_t w = word_load(area, index / 16u);
    w = on_off ? static_cast<std::uint16_t>(w | mask) : static_cast<std::uint16_t>(w & ~mask);
    word_store(area, index / 16u, w);
}

std::uint16_t reg_read(std::uint16_t* area, std::uint16_t count, std::uint16_t index)
{
    return index < count ? word_load(area, index) : 0;
}

void reg_write(std::uint16_t* area, std::uint16_t count, std::uint16_t index, std::uint16_t data)
{
    if (index < count)
        word_store(area, index, data);
}

// The wire is big-endian, the image little-endian.
std::uint16_t swap_bytes(std::uint16_t v)
{
    return static_cast<std::uint16_t>(v << 8 | v >> 8);
}

// Registers index..index+n of an area, big-endian, to out. Items past the
// area's end read 0 and the index wraps at 65536, as single reads do; the
// usual case, all inside, is one straight run of loads.
void regs_to_wire(std::uint16_t* area, std::uint16_t count, std::uint16_t index, std::uint16_t n, std::uint8_t* out)
{
    if (std::uint32_t{index} + n <= count) {
        std::uint16_t* const end = area + index + n;
#pragma GCC unroll 8
        for (std::uint16_t* src = area + index; src != end; ++src, out += 2) {
            const std::uint16_t be = swap_bytes(std::atomic_ref<std::uint16_t>(*src).load(std::memory_order_relaxed));
            std::memcpy(out, &be, 2);
        }
        return;
    }
    for (std::uint16_t i = 0; i < n; ++i) {
        const std::uint16_t v = reg_read(area, count, static_cast<std::uint16_t>(index + i));
        out[2 * i] = static_cast<std::uint8_t>(v >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(v);
    }
}

// The counterpart for writes: n big-endian registers from in; items past
// the end are dropped. Release stores for a write the main cycle must see
// whole (the clock setting).
template <std::memory_order ORDER = std::memory_order_relaxed>
void regs_from_wire(std::uint16_t* area, std::uint16_t count, std::uint16_t index, std::uint16_t n,
                    const std::uint8_t* in)
{
    if (std::uint32_t{index} + n <= count) {
        std::uint16_t* const end = area + index + n;
#pragma GCC unroll 8
        for (std::uint16_t* dst = area + index; dst != end; ++dst, in += 2) {
            std::uint16_t be;
            std::memcpy(&be, in, 2);
            std::atomic_ref<std::uint16_t>(*dst).store(swap_bytes(be), ORDER);
        }
        return;
    }
    for (std::uint16_t i = 0; i < n; ++i) {
        const auto item = static_cast<std::uint16_t>(index + i);
        if (item < count)
            std::atomic_ref<std::uint16_t>(area[item])
                .store(static_cast<std::uint16_t>(in[2 * i] << 8 | in[2 * i + 1]), ORDER);
    }
}

// Register k of group g is one of the n registers from protocol address
// index on; the address wraps at 65536, as a request's items do.
bool in_request(const reg_group_t& g, unsigned k, std::uint16_t index, std::uint16_t n)
{
    return static_cast<std::uint16_t>(g.address() + k - index) < n;
}

// How many registers of group g the n registers from index take in: those
// from the group's start up to the request's end, and, where the group runs
// past 65535, those from 0 on that the wrapped request takes.
unsigned covered(const reg_group_t& g, std::uint16_t index, std::uint16_t n)
{
    const unsigned d = static_cast<std::uint16_t>(g.address() - index);
    const unsigned before_wrap = d < n ? std::min<unsigned>(g.count, n - d) : 0u;
    const unsigned past = d + g.count > 0x10000u ? d + g.count - 0x10000u : 0u;
    return before_wrap + std::min<unsigned>(past, n);
}

// Group i of PUBLISHED_GROUPS, from one publication.
void published_read(std::size_t i, std::span<std::uint16_t, GROUP_MAX_REGS> out)
{
    const reg_group_t& g = PUBLISHED_GROUPS[i];
    published_t& p = published[i];
    std::uint16_t* const regs = HOLD_ADDRESS + g.address();
    for (;;) {
        const std::uint32_t s = p.seq.load(std::memory_order_acquire);
        for (unsigned k = 0; k < g.count; ++k)
            out[k] = (s & 1u) ? p.shadow[k].load(std::memory_order_acquire)
                              : std::atomic_ref<std::uint16_t>(regs[k]).load(std::memory_order_acquire);
        if (p.seq.load(std::memory_order_relaxed) == s)
            return;
    }
}

// The registers of a published group that a read of n holding registers
// from index covers, two or more of them, read again from one publication
// into the big-endian answer at out.
void published_to_wire(std::uint16_t index, std::uint16_t n, std::uint8_t* out)
{
    for (std::size_t i = 0; i < PUBLISHED_GROUPS.size(); ++i) {
        const reg_group_t& g = PUBLISHED_GROUPS[i];
        if (covered(g, index, n) < 2)
            continue;
        std::array<std::uint16_t, GROUP_MAX_REGS> v;
        published_read(i, v);
        for (unsigned k = 0; k < g.count; ++k) {
            if (!in_request(g, k, index, n))
                continue;
            std::uint8_t* at = out + 2u * static_cast<std::uint16_t>(g.address() + k - index);
            at[0] = static_cast<std::uint8_t>(v[k] >> 8);
            at[1] = static_cast<std::uint8_t>(v[k]);
        }
    }
}

// A request's write of n holding registers from index, bracketed when it
// touches the clock setting so that the main cycle takes the setting only
// whole (read_clock_setting).
class setting_write {
public:
    setting_write(std::uint16_t index, std::uint16_t n) : on_(covered(CLOCK_SETTING_GROUP, index, n) > 0)
    {
        if (!on_)
            return;
        setting_lock.lock();
        setting_seq.store(setting_seq.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    ~setting_write()
    {
        if (!on_)
            return;
        setting_seq.store(setting_seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        setting_lock.unlock();
    }
    setting_write(const setting_write&) = delete;
    setting_write& operator=(const setting_write&) = delete;
    bool on() const { return on_; }

private:
    const bool on_;
};

// n big-endian registers from in to the holding registers from index, as
// a master's request writes them.
void hold_from_wire(std::uint16_t index, std::uint16_t n, const std::uint8_t* in)
{
    const setting_write w(index, n);
    if (w.on())
        regs_from_wire<std::memory_order_release>(HOLD_ADDRESS, HOLD_COUNT, index, n, in);
    else
        regs_from_wire(HOLD_ADDRESS, HOLD_COUNT, index, n, in);
}

// take (1..16) bits of packed data, least significant first, from bit from
// on; reads no byte past the one holding the last of them.
std::uint32_t packed_bits(const std::uint8_t* data, std::uint32_t from, std::uint32_t take)
{
    const std::uint32_t first = from / 8;
    const std::uint32_t last = (from + take - 1) / 8;
    std::uint32_t v = 0;
    for (std::uint32_t k = first; k <= last; ++k)
        v |= std::uint32_t{data[k]} << (8 * (k - first));
    return (v >> (from % 8)) & ((1u << take) - 1);
}

// 16 bits of packed data from bit from on, as packed_bits(data, from, 16).
std::uint32_t packed_word(const std::uint8_t* data, std::uint32_t from)
{
    const std::uint8_t* p = data + from / 8;
    const std::uint32_t r = from % 8;
    std::uint32_t v = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8;
    if (r != 0)
        v |= std::uint32_t{p[2]} << 16;
    return (v >> r) & 0xFFFFu;
}

// n bits of packed data to items index.. of a bit area, under one hold of
// the lock: a word at a time, each word read and written once. Past the
// end, or wrapping at 65536, item by item as single writes do.
void bits_from_wire(std::uint16_t* area, std::uint16_t count, std::uint16_t index, std::uint16_t n,
                    const std::uint8_t* data)
{
    std::scoped_lock hold(bit_lock);
    if (std::uint32_t{index} + n > count) {
        for (std::uint32_t i = 0; i < n; ++i) {
            const auto item = static_cast<std::uint16_t>(index + i);
            if (item >= count)
                continue;
            const auto mask = static_cast<std::uint16_t>(1u << (item % 16u));
            std::uint16_t w = word_load(area, item / 16u);
            w = packed_bits(data, i, 1) ? static_cast<std::uint16_t>(w | mask) : static_cast<std::uint16_t>(w & ~mask);
            word_store(area, item / 16u, w);
        }
        return;
    }
    for (std::uint32_t i = 0; i < n;) {
        const std::uint32_t item = index + i;
        const std::uint32_t shift = item % 16u;
        const std::uint32_t take = std::min<std::uint32_t>(16u - shift, n - i);
        const auto mask = static_cast<std::uint16_t>(((1u << take) - 1) << shift);
        const std::uint32_t got = take == 16 ? packed_word(data, i) : packed_bits(data, i, take);
        const auto bits = static_cast<std::uint16_t>(got << shift);
        const std::uint16_t w = word_load(area, item / 16u);
        word_store(area, item / 16u, static_cast<std::uint16_t>((w & ~mask) | bits));
        i += take;
    }
}

// Only input and holding registers carry two-register values; only the
// first number is checked here, the second goes through the area bound.
bool two_reg_ok(std::uint16_t reg_address)
{
    return INPUT_AREA.holds(reg_address) || HOLD_AREA.holds(reg_address);
}

std::uint16_t reg_pair_read(std::uint16_t n)
{
    return n <= INPUT_AREA.last() ? read_input(n, 1) : read_hold(n, 1);
}

void reg_pair_write(std::uint16_t n, std::uint16_t v)
{
    if (n <= INPUT_AREA.last())
        write_input(n, v, 1);
    else
        write_hold(n, v, 1);
}

std::uint32_t pair_read(std::uint16_t reg_address, std::uint8_t swap)
{
    if (!two_reg_ok(reg_address))
        return 0;
    const std::uint16_t first = reg_pair_read(reg_address);
    const std::uint16_t second = reg_pair_read(static_cast<std::uint16_t>(reg_address + 1));
    const std::uint32_t hi = swap == 1 ? first : second;
    const std::uint32_t lo = swap == 1 ? second : first;
    return hi << 16 | lo;
}

void pair_write(std::uint16_t reg_address, std::uint32_t v, std::uint8_t swap)
{
    if (!two_reg_ok(reg_address))
        return;
    const auto hi = static_cast<std::uint16_t>(v >> 16);
    const auto lo = static_cast<std::uint16_t>(v);
    reg_pair_write(reg_address, swap == 1 ? hi : lo);
    reg_pair_write(static_cast<std::uint16_t>(reg_address + 1), swap == 1 ? lo : hi);
}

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
    for (std::size_t i = 0; i < REQ_HEAD; ++i)
        ack[i] = command[i];
    return REQ_HEAD;
}

// Bytes a write of n items needs, data_bytes of them after the byte count:
// the quantity alone says how many follow, the byte count is not looked at.
// Quantity 0 reads nothing past the quantity, so needs nothing more.
std::size_t write_length(std::uint16_t n, std::size_t data_bytes)
{
    return n == 0 ? REQ_HEAD : REQ_DATA + data_bytes;
}

// n items of a bit area from index on, packed least significant first
// into (n + 7) / 8 bytes of out: sixteen items a word load or two. Past the
// end, or wrapping at 65536, item by item as single reads do.
void bits_to_wire(std::uint16_t* area, std::uint16_t count, std::uint16_t index, std::uint16_t n, std::uint8_t* out)
{
    if (std::uint32_t{index} + n > count) {
        std::memset(out, 0, (n + 7u) / 8u);
        for (std::uint32_t j = 0; j < n; ++j)
            if (bit_read(area, count, static_cast<std::uint16_t>(index + j)))
                out[j / 8] = static_cast<std::uint8_t>(out[j / 8] | 1u << (j % 8));
        return;
    }
    // Each item comes from one load; the word after is loaded only when
    // items are wanted from it, so nothing past the area's end is read.
    std::size_t w = index / 16u;
    const unsigned shift = index % 16u;
    std::uint32_t done = 0;
    for (; n - done >= 16; done += 16, ++w) {
        std::uint32_t v = std::uint32_t{word_load(area, w)} >> shift;
        if (shift != 0)
            v |= std::uint32_t{word_load(area, w + 1)} << (16 - shift);
        out[done / 8] = static_cast<std::uint8_t>(v);
        out[done / 8 + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    if (done == n)
        return;
    const unsigned left = n - done;
    std::uint32_t v = std::uint32_t{word_load(area, w)} >> shift;
    if (shift + left > 16)
        v |= std::uint32_t{word_load(area, w + 1)} << (16 - shift);
    v &= (1u << left) - 1;
    out[done / 8] = static_cast<std::uint8_t>(v);
    if (left > 8)
        out[done / 8 + 1] = static_cast<std::uint8_t>(v >> 8);
}

std::uint16_t read_bits(std::span<const std::uint8_t> command, std::span<std::uint8_t> ack, std::uint16_t* area,
                        std::uint16_t area_count)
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
    bits_to_wire(area, area_count, addr, n, ack.subspan(3, count).data());
    return static_cast<std::uint16_t>(3 + count);
}

std::uint16_t read_regs(std::span<const std::uint8_t> command, std::span<std::uint8_t> ack, std::uint16_t* area,
                        std::uint16_t count)
{
    const std::uint16_t addr = be16(command, 2);
    std::uint16_t n = be16(command, 4);
    if (n > 127)
        n = 127;
    ack[0] = command[0];
    ack[1] = command[1];
    ack[2] = static_cast<std::uint8_t>(2 * n);
    regs_to_wire(area, count, addr, n, ack.subspan(3, 2u * n).data());
    return static_cast<std::uint16_t>(3 + 2 * n);
}

// req:  unit 01 addr:2 qty:2
// resp: unit 01 count:1 bits:count
std::uint16_t fc01_read_coils(std::span<const std::uint8_t> command, std::span<std::uint8_t> ack)
{
    if (command.size() < REQ_HEAD)
        return 0;
    return read_bits(command, ack, COIL_ADDRESS, COIL_COUNT);
}

// req:  unit 02 addr:2 qty:2
// resp: unit 02 count:1 bits:count
std::uint16_t fc02_read_discrete_inputs(std::span<const std::uint8_t> command, std::span<std::uint8_t> ack)
{
    if (command.size() < REQ_HEAD)
        return 0;
    return read_bits(command, ack, STATE_ADDRESS, STATE_COUNT);
}

// req:  unit 03 addr:2 qty:2
// resp: unit 03 count:1 regs:2*qty
std::uint16_t fc03_read_holding(std::span<const std::uint8_t> command, std::span<std::uint8_t> ack)
{
    if (command.size() < REQ_HEAD)
        return 0;
    const std::uint16_t len = read_regs(command, ack, HOLD_ADDRESS, HOLD_COUNT);
    published_to_wire(be16(command, 2), static_cast<std::uint16_t>(ack[2] / 2u), ack.subspan(3).data());
    return len;
}

// req:  unit 04 addr:2 qty:2
// resp: unit 04 count:1 regs:2*qty
std::uint16_t fc04_read_input(std::span<const std::uint8_t> command, std::span<std::uint8_t> ack)
{
    if (command.size() < REQ_HEAD)
        return 0;
    return read_regs(command, ack, INPUT_ADDRESS, INPUT_COUNT);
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
    hold_from_wire(be16(command, 2), 1, command.subspan(4, 2).data());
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
        bits_from_wire(COIL_ADDRESS, COIL_COUNT, addr, n, command.subspan(REQ_DATA, (n + 7u) / 8u).data());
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
        hold_from_wire(addr, n, command.subspan(REQ_DATA, 2u * n).data());
    return echo_head(command, ack);
}

} // namespace

void modbus_init(std::uint16_t* addr)
{
    auto* base = reinterpret_cast<std::uint8_t*>(addr);
    COIL_ADDRESS = addr + COIL_OFFSET / 2;
    STATE_ADDRESS = addr + STATE_OFFSET / 2;
    INPUT_ADDRESS = addr + INPUT_OFFSET / 2;
    HOLD_ADDRESS = addr + HOLD_OFFSET / 2;
    AI_CALIB_ADDR = base + AI_CALIB_OFFSET;
    ELE_CALIB_ADDR = base + ELE_CALIB_OFFSET;
    // Until the first publication a reader that takes the shadow sees what
    // the FRAM held.
    for (std::size_t i = 0; i < PUBLISHED_GROUPS.size(); ++i)
        for (unsigned k = 0; k < PUBLISHED_GROUPS[i].count; ++k)
            published[i].shadow[k].store(word_load(HOLD_ADDRESS, PUBLISHED_GROUPS[i].address() + k),
                                         std::memory_order_relaxed);
}

void publish_regs(const reg_group_t& group, std::span<const std::uint16_t> values)
{
    const auto* at = std::find_if(PUBLISHED_GROUPS.begin(), PUBLISHED_GROUPS.end(), [&](const reg_group_t& g) {
        return g.first == group.first && g.count == group.count;
    });
    if (at == PUBLISHED_GROUPS.end() || values.size() < group.count)
        return;
    published_t& p = published[static_cast<std::size_t>(at - PUBLISHED_GROUPS.begin())];
    std::uint16_t* const regs = HOLD_ADDRESS + group.address();
    const std::uint32_t s = p.seq.load(std::memory_order_relaxed);
    // Odd: readers take the shadow, the publication before, while the FRAM
    // registers change; release, so that they see that shadow whole.
    p.seq.store(s + 1, std::memory_order_release);
    for (unsigned k = 0; k < group.count; ++k)
        std::atomic_ref<std::uint16_t>(regs[k]).store(values[k], std::memory_order_release);
    // Even: the FRAM registers are whole; the shadow follows.
    p.seq.store(s + 2, std::memory_order_release);
    for (unsigned k = 0; k < group.count; ++k)
        p.shadow[k].store(values[k], std::memory_order_release);
}

bool read_clock_setting(std::span<std::uint16_t, CLOCK_SETTING_GROUP.count> out)
{
    const std::uint32_t seq = setting_seq.load(std::memory_order_acquire);
    if (seq & 1u)
        return false;
    std::uint16_t* const regs = HOLD_ADDRESS + CLOCK_SETTING_GROUP.address();
    for (unsigned k = 0; k < CLOCK_SETTING_GROUP.count; ++k)
        out[k] = std::atomic_ref<std::uint16_t>(regs[k]).load(std::memory_order_acquire);
    // A request that stored any of what was read made seq odd before.
    return setting_seq.load(std::memory_order_relaxed) == seq;
}

void modbus_reset()
{
    {
        std::scoped_lock hold(bit_lock);
        for (std::size_t i = 0; i < COIL_COUNT / 16u; ++i)
            word_store(COIL_ADDRESS, i, 0);
        for (std::size_t i = 0; i < STATE_COUNT / 16u; ++i)
            word_store(STATE_ADDRESS, i, 0);
    }
    for (std::size_t i = 0; i < INPUT_COUNT; ++i)
        word_store(INPUT_ADDRESS, i, 0);
    for (std::size_t i = 0; i < HOLD_COUNT; ++i)
        word_store(HOLD_ADDRESS, i, 0);
}

std::uint16_t read_coil(std::uint16_t coil_addr, std::uint16_t reg_type)
{
    return bit_read(COIL_ADDRESS, COIL_COUNT, area_index(coil_addr, reg_type, COIL_AREA.first));
}

void write_coil(std::uint16_t coil_addr, std::uint16_t on_off, std::uint16_t reg_type)
{
    bit_write(COIL_ADDRESS, COIL_COUNT, area_index(coil_addr, reg_type, COIL_AREA.first), on_off);
}

std::uint16_t read_state(std::uint16_t state_addr, std::uint16_t reg_type)
{
    return bit_read(STATE_ADDRESS, STATE_COUNT, area_index(state_addr, reg_type, STATE_AREA.first));
}

void write_state(std::uint16_t state_addr, std::uint16_t on_off, std::uint16_t reg_type)
{
    bit_write(STATE_ADDRESS, STATE_COUNT, area_index(state_addr, reg_type, STATE_AREA.first), on_off);
}

std::uint16_t read_input(std::uint16_t input_addr, std::uint16_t reg_type)
{
    return reg_read(INPUT_ADDRESS, INPUT_COUNT, area_index(input_addr, reg_type, INPUT_AREA.first));
}

void write_input(std::uint16_t input_addr, std::uint16_t data, std::uint16_t reg_type)
{
    reg_write(INPUT_ADDRESS, INPUT_COUNT, area_index(input_addr, reg_type, INPUT_AREA.first), data);
}

std::uint16_t read_hold(std::uint16_t hold_address, std::uint16_t reg_type)
{
    return reg_read(HOLD_ADDRESS, HOLD_COUNT, area_index(hold_address, reg_type, HOLD_AREA.first));
}

void write_hold(std::uint16_t hold_address, std::uint16_t data, std::uint16_t reg_type)
{
    reg_write(HOLD_ADDRESS, HOLD_COUNT, area_index(hold_address, reg_type, HOLD_AREA.first), data);
}

std::uint16_t read_reg_n(std::uint16_t reg_address)
{
    if (COIL_AREA.holds(reg_address))
        return read_coil(reg_address, 1);
    if (STATE_AREA.holds(reg_address))
        return read_state(reg_address, 1);
    if (INPUT_AREA.holds(reg_address))
        return read_input(reg_address, 1);
    if (HOLD_AREA.holds(reg_address))
        return read_hold(reg_address, 1);
    return 0;
}

void write_reg_n(std::uint16_t reg_address, std::uint16_t data)
{
    if (COIL_AREA.holds(reg_address))
        write_coil(reg_address, data, 1);
    else if (STATE_AREA.holds(reg_address))
        write_state(reg_address, data, 1);
    else if (INPUT_AREA.holds(reg_address))
        write_input(reg_address, data, 1);
    else if (HOLD_AREA.holds(reg_address))
        write_hold(reg_address, data, 1);
}

float read_reg_f(std::uint16_t reg_address, std::uint8_t swap)
{
    return std::bit_cast<float>(pair_read(reg_address, swap));
}

void write_reg_f(std::uint16_t reg_address, float data, std::uint8_t swap)
{
    pair_write(reg_address, std::bit_cast<std::uint32_t>(data), swap);
}

std::uint32_t read_reg_ln(std::uint16_t reg_address, std::uint8_t swap)
{
    return pair_read(reg_address, swap);
}

void write_reg_ln(std::uint16_t reg_address, std::uint32_t data, std::uint8_t swap)
{
    pair_write(reg_address, data, swap);
}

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
