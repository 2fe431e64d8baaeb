// The register image: the four areas in FRAM, the published groups with
// their sequence counters, and the clock setting that masters write.
#include "common/reg_image.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <sched.h>
#include <utility>

// The stored image is little-endian words; the board and the host agree.
static_assert(std::endian::native == std::endian::little);
// One plain 16-bit load or store per register access, never a lock.
static_assert(std::atomic_ref<std::uint16_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::uint16_t>::required_alignment == alignof(std::uint16_t));
static_assert(std::atomic<std::uint32_t>::is_always_lock_free && std::atomic<std::uint16_t>::is_always_lock_free);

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

constexpr std::uint16_t COIL_COUNT = COIL_AREA.count;
constexpr std::uint16_t STATE_COUNT = STATE_AREA.count;
constexpr std::uint16_t INPUT_COUNT = INPUT_AREA.count;
constexpr std::uint16_t HOLD_COUNT = HOLD_AREA.count;

// Serialises bit updates so that two threads changing bits of one word do
// not undo each other. A lock rather than fetch_or/fetch_and: the board may
// map FRAM as device memory, where exclusive-access instructions are not
// guaranteed to work.
constinit std::mutex bit_lock;

// A published group. Its one writer, the main cycle, stores each
// publication into the FRAM registers, then into shadow, a copy in ordinary
// memory. seq is odd while the FRAM registers are being stored, and readers
// then take the shadow, which still holds the publication before; it is
// even otherwise, and they take the FRAM, which holds the last one whole. A
// reader reads again only when a step of the main cycle fell within its own
// read, so it never waits for the main cycle, not even for one that a
// signal or the scheduler stops half-way. seq and shadow are in ordinary
// memory and written by the main thread alone: no read-modify-write, and
// the FRAM words stay plain loads and stores.
//
// Memory order, the usual sequence lock with fences:
//   writer: seq = s+1 (release); fence(release); FRAM stores;
//           seq = s+2 (release); fence(release); shadow stores
//   reader: s1 = seq; fence(acquire); loads from FRAM (s1 even) or shadow
//           (odd); fence(acquire); s2 = seq; whole when s1 == s2
// Every data access is relaxed. A reader whose first fence follows a load
// of s+2 sees every FRAM store of that publication (the release store of
// s+2 comes after them), and one that read s+1 sees the shadow stores of
// the one before. A load that returns a store of the next step (FRAM stores
// after s+1, shadow stores after s+2) comes after the writer's fence that
// follows that count, so the reader's second fence makes the count visible:
// s2 differs from s1 and the reader reads again. Two barriers a read, none
// a register.
struct published_t {
    std::atomic<std::uint32_t> seq{0};
    std::array<std::atomic<std::uint16_t>, GROUP_MAX_REGS> shadow{};
};
constinit std::array<published_t, PUBLISHED_GROUPS.size()> published{};

// The clock setting. Requests writing any of it come from the TCP, TLS and
// RTU threads: each stores its part under setting_lock and counts itself
// in setting_writes, so that two at once cannot leave a mixture of both.
// The main cycle takes the setting and clears its trigger under the lock
// too, clearing only when the count has not moved since it took it: a
// setting written meanwhile is never wiped unused. Guarded by setting_lock.
//
// The lock is held for a few word stores at a time and is nearly never
// contended, so it is taken with one atomic exchange rather than a mutex's
// call into the C library (about 50 instructions a write that reaches the
// setting). A thread that finds it held gives up its turn until it is
// free, so that a holder sharing its core gets to run.
class setting_lock_t {
public:
    void lock() noexcept
    {
        while (held_.exchange(true, std::memory_order_acquire))
            while (held_.load(std::memory_order_relaxed))
                sched_yield();
    }
    void unlock() noexcept { held_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held_{false};
};
constinit setting_lock_t setting_lock;
constinit std::uint32_t setting_writes = 0;

// Protocol addresses [first, end) of the published groups and of all the
// groups, so that a request that touches none is told so by two compares.
struct span_t {
    std::uint16_t first, end;
};
constexpr span_t span_of(std::span<const reg_group_t> groups)
{
    span_t s{0xFFFF, 0};
    for (const reg_group_t& g : groups) {
        s.first = std::min(s.first, g.address());
        s.end = std::max(s.end, static_cast<std::uint16_t>(g.address() + g.count));
    }
    return s;
}
constexpr span_t PUBLISHED_SPAN = span_of(PUBLISHED_GROUPS);
constexpr std::array<reg_group_t, PUBLISHED_GROUPS.size() + 1> ALL_GROUPS = {CLOCK_GROUP, TEMPERATURE_GROUP,
                                                                             CLOCK_SETTING_GROUP};
constexpr span_t GROUPS_SPAN = span_of(ALL_GROUPS);
static_assert(PUBLISHED_GROUPS[0].first == CLOCK_GROUP.first && PUBLISHED_GROUPS[1].first == TEMPERATURE_GROUP.first);
// The write path skips published groups in address order.
static_assert(CLOCK_GROUP.first + CLOCK_GROUP.count <= TEMPERATURE_GROUP.first);

// The n items from index touch [s.first, s.end), directly or once the
// address wraps past 65535.
constexpr bool touches(span_t s, std::uint16_t index, std::uint16_t n)
{
    const std::uint32_t stop = std::uint32_t{index} + n;
    return (index < s.end && stop > s.first) || stop > 0x10000u + s.first;
}
static_assert(!touches(PUBLISHED_SPAN, 0, 10) && touches(PUBLISHED_SPAN, 0, 11) && !touches(PUBLISHED_SPAN, 32, 90));
static_assert(touches(PUBLISHED_SPAN, 65535, 12) && !touches(PUBLISHED_SPAN, 65535, 11));

// ThreadSanitizer knows no fences. Under it the register accesses carry
// the orders the fences would give them (acquire loads, release stores):
// slower, and as correct.
#if defined(__SANITIZE_THREAD__)
#define REG_IMAGE_FENCES 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define REG_IMAGE_FENCES 0
#endif
#endif
#ifndef REG_IMAGE_FENCES
#define REG_IMAGE_FENCES 1
#endif
constexpr std::memory_order DATA_LOAD = REG_IMAGE_FENCES ? std::memory_order_relaxed : std::memory_order_acquire;
constexpr std::memory_order DATA_STORE = REG_IMAGE_FENCES ? std::memory_order_relaxed : std::memory_order_release;

void acquire_fence()
{
#if REG_IMAGE_FENCES
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
}

void release_fence()
{
#if REG_IMAGE_FENCES
    std::atomic_thread_fence(std::memory_order_release);
#endif
}

std::uint16_t word_load(std::uint16_t* area, std::size_t i)
{
    return std::atomic_ref<std::uint16_t>(area[i]).load(DATA_LOAD);
}

void word_store(std::uint16_t* area, std::size_t i, std::uint16_t v)
{
    std::atomic_ref<std::uint16_t>(area[i]).store(v, DATA_STORE);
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

// Calls copy(i) for i = 0..n-1: sixteen a step, then eight, four, two and
// one for the rest, so that a short run or the end of a long one costs no
// loop of its own.
template <typename F>
[[gnu::always_inline]] inline void in_steps(std::size_t n, F copy)
{
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
#pragma GCC unroll 16
        for (std::size_t k = 0; k < 16; ++k)
            copy(i + k);
    }
    if (n - i >= 8) {
#pragma GCC unroll 8
        for (std::size_t k = 0; k < 8; ++k)
            copy(i + k);
        i += 8;
    }
    if (n - i >= 4) {
        copy(i), copy(i + 1), copy(i + 2), copy(i + 3);
        i += 4;
    }
    if (n - i >= 2) {
        copy(i), copy(i + 1);
        i += 2;
    }
    if (i < n)
        copy(i);
}

// Registers index..index+n of an area, big-endian, to out. Items past the
// area's end read 0 and the index wraps at 65536, as single reads do; the
// usual case, all inside, is one straight run of loads, eight a step.
[[gnu::always_inline]] inline void regs_to_wire(std::uint16_t* area, std::uint16_t count, std::uint16_t index,
                                                std::uint16_t n, std::uint8_t* out)
{
    if (std::uint32_t{index} + n <= count) {
        std::uint16_t* const src = area + index;
        auto copy = [&](std::size_t i) {
            const std::uint16_t be = swap_bytes(word_load(src, i));
            std::memcpy(out + 2 * i, &be, 2);
        };
        in_steps(n, copy);
        return;
    }
    for (std::uint16_t i = 0; i < n; ++i) {
        const std::uint16_t v = reg_read(area, count, static_cast<std::uint16_t>(index + i));
        out[2 * i] = static_cast<std::uint8_t>(v >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(v);
    }
}

// The counterpart for writes: n big-endian registers from in; items past
// the end are dropped.
[[gnu::always_inline]] inline void regs_from_wire(std::uint16_t* area, std::uint16_t count, std::uint16_t index,
                                                  std::uint16_t n, const std::uint8_t* in)
{
    if (std::uint32_t{index} + n <= count) {
        std::uint16_t* const dst = area + index;
        auto copy = [&](std::size_t i) {
            std::uint16_t be;
            std::memcpy(&be, in + 2 * i, 2);
            word_store(dst, i, swap_bytes(be));
        };
        in_steps(n, copy);
        return;
    }
    for (std::uint16_t i = 0; i < n; ++i) {
        const auto item = static_cast<std::uint16_t>(index + i);
        if (item < count)
            word_store(area, item, static_cast<std::uint16_t>(in[2 * i] << 8 | in[2 * i + 1]));
    }
}

// Register k of group g is one of the n registers from protocol address
// index on; the address wraps at 65536, as a request's items do.
[[gnu::always_inline]] inline bool in_request(const reg_group_t& g, unsigned k, std::uint16_t index, std::uint16_t n)
{
    return static_cast<std::uint16_t>(g.address() + k - index) < n;
}

// How many registers of group g the n registers from index take in: those
// from the group's start up to the request's end, and, where the group runs
// past 65535, those from 0 on that the wrapped request takes.
[[gnu::always_inline]] inline unsigned covered(const reg_group_t& g, std::uint16_t index, std::uint16_t n)
{
    const std::uint32_t stop = std::uint32_t{index} + n;
    if (stop <= 0x10000u) {
        // No wrap: the overlap of two intervals.
        const std::uint32_t first = std::max<std::uint32_t>(g.address(), index);
        const std::uint32_t end = std::min<std::uint32_t>(g.address() + g.count, stop);
        return end > first ? end - first : 0u;
    }
    const unsigned d = static_cast<std::uint16_t>(g.address() - index);
    const unsigned before_wrap = d < n ? std::min<unsigned>(g.count, n - d) : 0u;
    const unsigned past = d + g.count > 0x10000u ? d + g.count - 0x10000u : 0u;
    return before_wrap + std::min<unsigned>(past, n);
}

// Published group i read again from one publication, into its registers of
// the big-endian answer at out (n registers from index): the reader's side
// of the sequence lock, taking the shadow while the FRAM is being stored.
[[gnu::noinline]] void published_to_wire(std::size_t i, std::uint16_t index, std::uint16_t n, std::uint8_t* out)
{
    const reg_group_t& g = PUBLISHED_GROUPS[i];
    published_t& p = published[i];
    std::uint16_t* const regs = HOLD_ADDRESS + g.address();
    std::array<std::uint16_t, GROUP_MAX_REGS> v;
    for (;;) {
        const std::uint32_t s = p.seq.load(DATA_LOAD);
        acquire_fence();
        for (unsigned k = 0; k < g.count; ++k)
            v[k] = (s & 1u) ? p.shadow[k].load(DATA_LOAD) : word_load(regs, k);
        acquire_fence();
        if (p.seq.load(std::memory_order_relaxed) == s)
            break;
    }
    for (unsigned k = 0; k < g.count; ++k) {
        if (!in_request(g, k, index, n))
            continue;
        std::uint8_t* at = out + 2u * static_cast<std::uint16_t>(g.address() + k - index);
        at[0] = static_cast<std::uint8_t>(v[k] >> 8);
        at[1] = static_cast<std::uint8_t>(v[k]);
    }
}

// Calls f(i) for each published group i, i a constant, so that each
// group's check is made with its address known.
template <typename F>
[[gnu::always_inline]] inline void each_group(F f)
{
    [&]<std::size_t... I>(std::index_sequence<I...>)
    {
        (f(std::integral_constant<std::size_t, I>{}), ...);
    }
    (std::make_index_sequence<PUBLISHED_GROUPS.size()>{});
}

// A read of holding registers that takes in two or more of a published
// group: the whole run is read once between the counters of those groups;
// a group whose counter was odd or moved meanwhile is read again on its own.
// Out of line, so that a request that touches no group pays for none of it.
[[gnu::noinline]] void grouped_to_wire(std::uint16_t index, std::uint16_t n, std::uint8_t* out)
{
    std::array<std::uint32_t, PUBLISHED_GROUPS.size()> seen{};
    unsigned groups = 0; // bit i: group i is read as one
    each_group([&](auto i) {
        if (covered(PUBLISHED_GROUPS[i], index, n) >= 2) {
            seen[i] = published[i].seq.load(DATA_LOAD);
            groups |= 1u << i;
        }
    });
    if (groups == 0) {
        regs_to_wire(HOLD_ADDRESS, HOLD_COUNT, index, n, out);
        return;
    }
    acquire_fence();
    regs_to_wire(HOLD_ADDRESS, HOLD_COUNT, index, n, out);
    acquire_fence();
    each_group([&](auto i) {
        if ((groups >> i & 1u) != 0 &&
            ((seen[i] & 1u) != 0 || published[i].seq.load(std::memory_order_relaxed) != seen[i]))
            published_to_wire(i, index, n, out);
    });
}

// A write of holding registers that touches a group: the registers of the
// published groups are left out, and a write into the clock setting is
// stored under its lock and counted. Out of line, as grouped_to_wire.
[[gnu::noinline]] void grouped_from_wire(std::uint16_t index, std::uint16_t n, const std::uint8_t* in)
{
    std::unique_lock<setting_lock_t> hold(setting_lock, std::defer_lock);
    if (covered(CLOCK_SETTING_GROUP, index, n) > 0) {
        hold.lock();
        ++setting_writes;
    }
    if (std::uint32_t{index} + n > 0x10000u) {
        // Wrapping past 65535: item by item.
        for (std::uint16_t i = 0; i < n; ++i) {
            const auto item = static_cast<std::uint16_t>(index + i);
            bool mine = item < HOLD_COUNT;
            for (const reg_group_t& g : PUBLISHED_GROUPS)
                mine = mine && static_cast<std::uint16_t>(item - g.address()) >= g.count;
            if (mine)
                word_store(HOLD_ADDRESS, item, static_cast<std::uint16_t>(in[2 * i] << 8 | in[2 * i + 1]));
        }
        return;
    }
    // The runs between the published groups, which lie in address order.
    std::uint32_t at = index;
    const std::uint32_t stop = std::uint32_t{index} + n;
    each_group([&](auto i) {
        const std::uint32_t first = PUBLISHED_GROUPS[i].address(), end = first + PUBLISHED_GROUPS[i].count;
        if (end <= at || first >= stop)
            return;
        if (first > at)
            regs_from_wire(HOLD_ADDRESS, HOLD_COUNT, static_cast<std::uint16_t>(at),
                           static_cast<std::uint16_t>(first - at), in + 2 * (at - index));
        at = std::max(at, end);
    });
    if (at < stop)
        regs_from_wire(HOLD_ADDRESS, HOLD_COUNT, static_cast<std::uint16_t>(at), static_cast<std::uint16_t>(stop - at),
                       in + 2 * (at - index));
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

} // namespace

void modbus_init(std::uint16_t* addr)
{
    auto* base = reinterpret_cast<std::uint8_t*>(addr);
    COIL_ADDRESS = addr + COIL_AREA.offset / 2;
    STATE_ADDRESS = addr + STATE_AREA.offset / 2;
    INPUT_ADDRESS = addr + INPUT_AREA.offset / 2;
    HOLD_ADDRESS = addr + HOLD_AREA.offset / 2;
    AI_CALIB_ADDR = base + AI_CALIB_OFFSET;
    ELE_CALIB_ADDR = base + ELE_CALIB_OFFSET;
    // Until the first publication a reader that takes the shadow sees what
    // the FRAM held.
    for (std::size_t i = 0; i < PUBLISHED_GROUPS.size(); ++i)
        for (unsigned k = 0; k < PUBLISHED_GROUPS[i].count; ++k)
            published[i].shadow[k].store(word_load(HOLD_ADDRESS, PUBLISHED_GROUPS[i].address() + k),
                                         std::memory_order_relaxed);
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

void image_bits_to_wire(bool coils, std::uint16_t index, std::uint16_t n, std::span<std::uint8_t> out)
{
    if (coils)
        bits_to_wire(COIL_ADDRESS, COIL_COUNT, index, n, out.data());
    else
        bits_to_wire(STATE_ADDRESS, STATE_COUNT, index, n, out.data());
}

void image_coils_from_wire(std::uint16_t index, std::uint16_t n, std::span<const std::uint8_t> data)
{
    bits_from_wire(COIL_ADDRESS, COIL_COUNT, index, n, data.data());
}

void image_inputs_to_wire(std::uint16_t index, std::uint16_t n, std::span<std::uint8_t> out)
{
    regs_to_wire(INPUT_ADDRESS, INPUT_COUNT, index, n, out.data());
}

void image_holds_to_wire(std::uint16_t index, std::uint16_t n, std::span<std::uint8_t> out)
{
    if (touches(PUBLISHED_SPAN, index, n))
        grouped_to_wire(index, n, out.data());
    else
        regs_to_wire(HOLD_ADDRESS, HOLD_COUNT, index, n, out.data());
}

void image_holds_from_wire(std::uint16_t index, std::uint16_t n, std::span<const std::uint8_t> in)
{
    if (touches(GROUPS_SPAN, index, n))
        grouped_from_wire(index, n, in.data());
    else
        regs_from_wire(HOLD_ADDRESS, HOLD_COUNT, index, n, in.data());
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
    // registers change.
    p.seq.store(s + 1, std::memory_order_release);
    release_fence();
    for (unsigned k = 0; k < group.count; ++k)
        word_store(regs, k, values[k]);
    // Even: the FRAM registers are whole; the shadow follows.
    p.seq.store(s + 2, std::memory_order_release);
    release_fence();
    for (unsigned k = 0; k < group.count; ++k)
        p.shadow[k].store(values[k], DATA_STORE);
}

bool take_clock_setting(clock_setting_t& out)
{
    std::uint16_t* const regs = HOLD_ADDRESS + CLOCK_SETTING_GROUP.address();
    std::scoped_lock hold(setting_lock);
    if (word_load(regs, 0) == 0)
        return false;
    for (unsigned k = 0; k < CLOCK_SETTING_GROUP.count; ++k)
        out.regs[k] = word_load(regs, k);
    out.writes = setting_writes;
    return true;
}

bool clear_clock_setting(const clock_setting_t& taken)
{
    std::scoped_lock hold(setting_lock);
    if (setting_writes != taken.writes)
        return false;
    word_store(HOLD_ADDRESS, CLOCK_SETTING_GROUP.address(), 0);
    return true;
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
