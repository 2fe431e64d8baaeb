// The register image, the PDU processor, CRC-16 and RTU framing, on a local
// 128 KiB block standing in for the FRAM.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/layout.hpp"
#include "common/modbus.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

// First data byte of a multiple write: unit, fc, address, quantity, count.
constexpr std::size_t REQ_DATA_AT = 7;

constexpr std::size_t BLOCK = FRAM_SIZE;
constexpr std::size_t COILS = COIL_AREA.offset, STATES = STATE_AREA.offset, INPUTS = INPUT_AREA.offset,
                      HOLDS = HOLD_AREA.offset, END = REG_AREAS_END;

// The byte of an area's element i in the block (for a bit, the byte holding it).
constexpr long at(const reg_area_t& a, unsigned i)
{
    return static_cast<long>(a.offset + (a.bits ? i / 8 : 2 * i));
}

struct image : ::testing::Test {
    std::vector<std::uint16_t> words = std::vector<std::uint16_t>(BLOCK / 2, 0);
    std::uint8_t* block() { return reinterpret_cast<std::uint8_t*>(words.data()); }
    bytes snapshot() { return bytes(block(), block() + BLOCK); }
    void fill(std::uint8_t v) { std::memset(block(), v, BLOCK); }
    void put16(std::size_t off, std::uint16_t v)
    {
        block()[off] = static_cast<std::uint8_t>(v);
        block()[off + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    std::uint16_t get16(std::size_t off) { return static_cast<std::uint16_t>(block()[off] | block()[off + 1] << 8); }
    void SetUp() override { modbus_init(words.data()); }
};

// ---- register image

enum class area { coil, state, input, hold };

struct access_row {
    area a;
    std::uint16_t number;
    std::uint16_t reg_type;
    long offset; // byte of the element in the block, -1: outside the area
    int bit;     // bit within that byte for the bit areas
};

void do_write(area a, std::uint16_t n, std::uint16_t v, std::uint16_t t)
{
    switch (a) {
    case area::coil:
        write_coil(n, v, t);
        break;
    case area::state:
        write_state(n, v, t);
        break;
    case area::input:
        write_input(n, v, t);
        break;
    case area::hold:
        write_hold(n, v, t);
        break;
    }
}

std::uint16_t do_read(area a, std::uint16_t n, std::uint16_t t)
{
    switch (a) {
    case area::coil:
        return read_coil(n, t);
    case area::state:
        return read_state(n, t);
    case area::input:
        return read_input(n, t);
    case area::hold:
        return read_hold(n, t);
    }
    return 0xDEAD;
}

TEST_F(image, area_numbering_and_bounds)
{
    const access_row rows[] = {
        {area::coil, 1, 1, at(COIL_AREA, 0), 0},
        {area::coil, 0, 0, at(COIL_AREA, 0), 0},
        {area::coil, 0, 2, at(COIL_AREA, 0), 0},
        {area::coil, 17, 1, at(COIL_AREA, 16), 0},
        {area::coil, 16, 0, at(COIL_AREA, 16), 0},
        {area::coil, 4096, 1, at(COIL_AREA, 4095), 7},
        {area::coil, 4095, 0, at(COIL_AREA, 4095), 7},
        {area::coil, 0, 1, -1, 0},
        {area::coil, 4097, 1, -1, 0},
        {area::coil, 4096, 0, -1, 0},
        {area::state, 10001, 1, at(STATE_AREA, 0), 0},
        {area::state, 14096, 1, at(STATE_AREA, 4095), 7},
        {area::state, 0, 0, at(STATE_AREA, 0), 0},
        {area::state, 10000, 1, -1, 0},
        {area::state, 14097, 1, -1, 0},
        {area::state, 4096, 0, -1, 0},
        {area::input, 30001, 1, at(INPUT_AREA, 0), 0},
        {area::input, 31024, 1, at(INPUT_AREA, 1023), 0},
        {area::input, 1023, 0, at(INPUT_AREA, 1023), 0},
        {area::input, 1024, 0, -1, 0},
        {area::input, 30000, 1, -1, 0},
        {area::input, 31025, 1, -1, 0},
        {area::hold, 40001, 1, at(HOLD_AREA, 0), 0},
        {area::hold, 49999, 1, at(HOLD_AREA, 9998), 0},
        {area::hold, 9998, 0, at(HOLD_AREA, 9998), 0},
        {area::hold, 9999, 0, -1, 0},
        {area::hold, 40000, 1, -1, 0},
        {area::hold, 50000, 1, -1, 0},
        {area::hold, 65535, 0, -1, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "area " << int(r.a) << " number " << r.number << " type " << r.reg_type);
        const bool bits = r.a == area::coil || r.a == area::state;
        const std::uint16_t on = bits ? 1 : 0xBEEF;

        fill(0);
        bytes want = snapshot();
        do_write(r.a, r.number, on, r.reg_type);
        if (r.offset >= 0) {
            if (bits)
                want[r.offset] = static_cast<std::uint8_t>(1 << r.bit);
            else
                want[r.offset] = 0xEF, want[r.offset + 1] = 0xBE;
        }
        EXPECT_EQ(snapshot(), want);
        EXPECT_EQ(do_read(r.a, r.number, r.reg_type), r.offset >= 0 ? on : 0);

        // Outside the area a read gives 0 even over set bytes, and a write
        // touches nothing.
        fill(0xFF);
        want = snapshot();
        do_write(r.a, r.number, 0, r.reg_type);
        if (r.offset >= 0) {
            if (bits)
                want[r.offset] = static_cast<std::uint8_t>(~(1 << r.bit));
            else
                want[r.offset] = 0, want[r.offset + 1] = 0;
        } else {
            EXPECT_EQ(do_read(r.a, r.number, r.reg_type), 0);
        }
        EXPECT_EQ(snapshot(), want);
    }
}

TEST_F(image, bit_writes_take_only_zero_and_one)
{
    fill(0);
    write_coil(1, 2, 1);
    write_coil(0, 0xFFFF, 0);
    write_state(10001, 2, 1);
    write_reg_n(1, 2);
    write_reg_n(10001, 7);
    EXPECT_EQ(snapshot(), bytes(BLOCK, 0));
    write_reg_n(1, 1);
    EXPECT_EQ(block()[0], 0x01);
    write_reg_n(10016, 1);
    EXPECT_EQ(block()[STATES + 1], 0x80);
}

TEST_F(image, reference_number_ranges)
{
    struct row {
        std::uint16_t ref;
        long offset;      // -1: no area
        std::uint8_t set; // that byte after writing 1
        std::uint16_t read_over_ones;
    };
    const row rows[] = {
        {0, -1, 0, 0},
        {1, at(COIL_AREA, 0), 0x01, 1},
        {4096, at(COIL_AREA, 4095), 0x80, 1},
        {4097, -1, 0, 0},
        {10000, -1, 0, 0},
        {10001, at(STATE_AREA, 0), 0x01, 1},
        {14096, at(STATE_AREA, 4095), 0x80, 1},
        {14097, -1, 0, 0},
        {30000, -1, 0, 0},
        {30001, at(INPUT_AREA, 0), 0x01, 0xFFFF},
        {31024, at(INPUT_AREA, 1023), 0x01, 0xFFFF},
        {31025, -1, 0, 0},
        {40000, -1, 0, 0},
        {40001, at(HOLD_AREA, 0), 0x01, 0xFFFF},
        {49999, at(HOLD_AREA, 9998), 0x01, 0xFFFF},
        {50000, -1, 0, 0},
        {65535, -1, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.ref);
        fill(0xFF);
        EXPECT_EQ(read_reg_n(r.ref), r.read_over_ones);

        fill(0);
        write_reg_n(r.ref, 1);
        bytes want(BLOCK, 0);
        if (r.offset >= 0)
            want[r.offset] = r.set;
        EXPECT_EQ(snapshot(), want);
    }
}

TEST_F(image, two_register_word_orders)
{
    struct row {
        std::uint16_t ref;
        std::uint8_t swap;
        std::uint16_t first, second;
    };
    // 1.0f is 0x3F800000; 0x12345678 for the long form.
    const row rows[] = {
        {40031, 0, 0x0000, 0x3F80}, {40031, 1, 0x3F80, 0x0000}, {40031, 2, 0x0000, 0x3F80},
        {30001, 0, 0x0000, 0x3F80}, {30001, 1, 0x3F80, 0x0000},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.ref << " swap " << int(r.swap));
        fill(0xAA);
        write_reg_f(r.ref, 1.0f, r.swap);
        EXPECT_EQ(read_reg_n(r.ref), r.first);
        EXPECT_EQ(read_reg_n(static_cast<std::uint16_t>(r.ref + 1)), r.second);
        EXPECT_EQ(read_reg_f(r.ref, r.swap), 1.0f);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(read_reg_f(r.ref, r.swap == 1 ? 0 : 1)), 0x00003F80u);

        write_reg_ln(r.ref, 0x12345678u, r.swap);
        EXPECT_EQ(read_reg_n(r.ref), r.swap == 1 ? 0x1234 : 0x5678);
        EXPECT_EQ(read_reg_n(static_cast<std::uint16_t>(r.ref + 1)), r.swap == 1 ? 0x5678 : 0x1234);
        EXPECT_EQ(read_reg_ln(r.ref, r.swap), 0x12345678u);
    }
}

TEST_F(image, two_register_values_at_the_area_ends)
{
    fill(0xAA);
    bytes want = snapshot();
    // The last input register: its second half would be holding register
    // 40001's bytes, which must stay as they are.
    write_reg_ln(31024, 0x11112222u, 0);
    want[at(INPUT_AREA, 1023)] = 0x22, want[at(INPUT_AREA, 1023) + 1] = 0x22;
    EXPECT_EQ(snapshot(), want);
    EXPECT_EQ(read_reg_ln(31024, 0), 0x2222u);
    EXPECT_EQ(read_reg_ln(31024, 1), 0x22220000u);

    write_reg_f(49999, 1.0f, 1);
    want[at(HOLD_AREA, 9998)] = 0x80, want[at(HOLD_AREA, 9998) + 1] = 0x3F;
    EXPECT_EQ(snapshot(), want);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(read_reg_f(49999, 1)), 0x3F800000u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(read_reg_f(49999, 0)), 0x00003F80u);

    // Bit areas and numbers outside both register ranges carry no values.
    for (std::uint16_t ref : std::initializer_list<std::uint16_t>{1, 5, 10001, 31025, 40000, 50000, 65535}) {
        SCOPED_TRACE(ref);
        write_reg_ln(ref, 0x12345678u, 0);
        write_reg_f(ref, 2.5f, 1);
        EXPECT_EQ(read_reg_ln(ref, 0), 0u);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(read_reg_f(ref, 1)), 0u);
    }
    EXPECT_EQ(snapshot(), want);
}

TEST_F(image, reset_clears_the_four_areas_only)
{
    fill(0xAB);
    modbus_reset();
    const bytes after = snapshot();
    EXPECT_TRUE(std::all_of(after.begin(), after.begin() + END, [](auto b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(after.begin() + END, after.end(), [](auto b) { return b == 0xAB; }));
}

TEST_F(image, calibration_areas_alias_holding_registers)
{
    ASSERT_EQ(AI_CALIB_ADDR, block() + 7680);
    ASSERT_EQ(ELE_CALIB_ADDR, block() + 7936);
    AI_CALIB_ADDR[0] = 0x34, AI_CALIB_ADDR[1] = 0x12;
    ELE_CALIB_ADDR[0] = 0x78, ELE_CALIB_ADDR[1] = 0x56;
    EXPECT_EQ(read_hold(42305, 1), 0x1234);
    EXPECT_EQ(read_hold(42433, 1), 0x5678);
}

// Each thread owns one bit of the same word and checks after every change
// that nobody else's read-modify-write undid it.
TEST_F(image, concurrent_bit_writes_to_one_word_are_not_lost)
{
    fill(0);
    constexpr int THREADS = 8, ROUNDS = 20000;
    std::atomic<int> lost{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    for (int k = 0; k < THREADS; ++k) {
        ts.emplace_back([k, &lost] {
            const auto coil = static_cast<std::uint16_t>(k);       // coils 1..8, word 0
            const auto state = static_cast<std::uint16_t>(15 - k); // inputs 10009..10016
            for (int i = 0; i < ROUNDS; ++i) {
                write_coil(coil, 1, 0);
                write_state(state, 1, 0);
                if (read_coil(coil, 0) != 1 || read_state(state, 0) != 1)
                    ++lost;
                write_coil(coil, 0, 0);
                write_state(state, 0, 0);
                if (read_coil(coil, 0) != 0 || read_state(state, 0) != 0)
                    ++lost;
            }
        });
    }
    // A master writing the word's upper coils (9..16) with multiple-coil
    // writes meanwhile: its whole-word update must not undo the bit writes.
    std::thread multi([&lost] {
        for (int i = 0; i < ROUNDS; ++i) {
            const std::uint8_t v = i % 2 ? 0x00 : 0xFF; // ends off
            const std::uint8_t req[] = {1, 15, 0, 8, 0, 8, 1, v};
            std::array<std::uint8_t, MODBUS_MAX_ACK> ack{};
            EXPECT_EQ(modbus_data(req, ack), 6);
            for (std::uint16_t c = 8; c < 16; ++c)
                if (read_coil(c, 0) != (v ? 1 : 0))
                    ++lost;
        }
    });
    // A master reading the same word meanwhile.
    std::thread reader([&stop] {
        const std::uint8_t req[] = {1, 1, 0, 0, 0, 16};
        std::array<std::uint8_t, MODBUS_MAX_ACK> ack{};
        while (!stop.load())
            EXPECT_EQ(modbus_data(req, ack), 5);
    });
    for (auto& t : ts)
        t.join();
    multi.join();
    stop = true;
    reader.join();
    EXPECT_EQ(lost.load(), 0);
    EXPECT_EQ(get16(COILS), 0);
    EXPECT_EQ(get16(STATES), 0);
}

// The main cycle publishing the clock and the temperature as fast as it can,
// against masters reading them through the PDU processor from several
// threads: every read of two or more registers of a group gets one
// publication. Publication k is clock field j = k + j and the temperature
// words k, ~k, so registers of two publications never fit together; the
// first is in place before any master reads. The reads include partial
// groups, both groups at once, and an address that wraps past 65535 onto
// them; the masters go on until each has read a million times and the main
// cycle has published many times meanwhile (or, after 20 s, a tenth of both).
TEST_F(image, published_groups_are_read_from_one_publication)
{
    fill(0);
    constexpr int READERS = 3;
    constexpr long READS = 1'000'000;              // each reader's, at the least
    constexpr std::uint64_t PUBLICATIONS = 10'000; // while they read, at the least
    struct window {
        std::uint16_t address, count;
    };
    constexpr window WINDOWS[] = {
        {CLOCK_GROUP.address(), CLOCK_FIELDS},                      // the clock
        {static_cast<std::uint16_t>(CLOCK_GROUP.address() + 4), 2}, // hour and minute
        {TEMPERATURE_GROUP.address(), 2},                           // the temperature
        {0, 40},                                                    // both
        {65530, 127},                                               // both, the address wrapping
    };
    auto publish = [](std::uint32_t k) {
        std::array<std::uint16_t, CLOCK_FIELDS> clock;
        for (unsigned j = 0; j < CLOCK_FIELDS; ++j)
            clock[j] = static_cast<std::uint16_t>(k + j);
        publish_regs(CLOCK_GROUP, clock);
        const std::array<std::uint16_t, 2> temperature = {static_cast<std::uint16_t>(k),
                                                          static_cast<std::uint16_t>(~k)};
        publish_regs(TEMPERATURE_GROUP, temperature);
    };
    publish(0);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> publications{0};
    std::thread main_cycle([&] {
        for (std::uint32_t k = 1; !stop.load(std::memory_order_relaxed); ++k) {
            publish(k);
            publications.store(k, std::memory_order_relaxed);
        }
    });
    std::atomic<long> torn{0}, reads{0};
    std::vector<std::thread> masters;
    for (int r = 0; r < READERS; ++r) {
        masters.emplace_back([&, r] {
            std::array<std::uint8_t, MODBUS_MAX_ACK> ack{};
            const std::uint64_t before = publications.load(std::memory_order_relaxed);
            // On a busy host, and with a sanitizer, that can take minutes:
            // after 20 s a tenth of both will do.
            const auto enough_time = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            auto enough = [&](long i) {
                const std::uint64_t seen = publications.load(std::memory_order_relaxed) - before;
                if (i >= READS && seen >= PUBLICATIONS)
                    return true;
                return i % 1024 == 0 && i >= READS / 10 && seen >= PUBLICATIONS / 10 &&
                       std::chrono::steady_clock::now() >= enough_time;
            };
            long i = 0;
            for (; !enough(i); ++i) {
                const window w = WINDOWS[(i + r) % std::size(WINDOWS)];
                const std::uint8_t req[] = {1,
                                            3,
                                            static_cast<std::uint8_t>(w.address >> 8),
                                            static_cast<std::uint8_t>(w.address),
                                            0,
                                            static_cast<std::uint8_t>(w.count)};
                ASSERT_EQ(modbus_data(req, ack), 3 + 2 * w.count);
                auto reg = [&](unsigned address) {
                    const auto at = static_cast<std::uint16_t>(address - w.address);
                    return at < w.count ? std::optional<std::uint16_t>(
                                              static_cast<std::uint16_t>(ack[3 + 2 * at] << 8 | ack[4 + 2 * at]))
                                        : std::nullopt;
                };
                std::optional<std::uint16_t> clock_k;
                for (unsigned j = 0; j < CLOCK_FIELDS; ++j) {
                    const auto v = reg(CLOCK_GROUP.address() + j);
                    if (!v)
                        continue;
                    const auto k = static_cast<std::uint16_t>(*v - j);
                    if (clock_k && *clock_k != k)
                        ++torn;
                    clock_k = k;
                }
                const auto lo = reg(TEMPERATURE_GROUP.address()), hi = reg(TEMPERATURE_GROUP.address() + 1);
                if (lo && hi && *hi != static_cast<std::uint16_t>(~*lo))
                    ++torn;
            }
            reads += i;
        });
    }
    for (auto& m : masters)
        m.join();
    stop = true;
    main_cycle.join();
    EXPECT_EQ(torn.load(), 0) << "in " << reads.load() << " reads, " << publications.load() << " publications";
    std::printf("%ld group reads against %llu publications\n", reads.load(),
                static_cast<unsigned long long>(publications.load()));
}

// Masters writing the clock setting, 40020-40027, in one request each, as
// fast as they can, against the main cycle taking it: whatever it takes is
// one request's setting whole, never a trigger before the time it came with.
// Request k writes k + j into register j; the main cycle's side goes on
// until it has seen the setting change many times (or, after 10 s, enough).
TEST_F(image, a_clock_setting_is_taken_as_one_request_wrote_it)
{
    fill(0);
    constexpr long CHANGES = 100'000;
    constexpr std::uint16_t AT = CLOCK_SETTING_GROUP.address();
    auto write_setting = [](std::uint32_t k) {
        std::array<std::uint8_t, REQ_DATA_AT + 2 * CLOCK_SETTING_GROUP.count> req = {
            1, 16, 0, AT, 0, CLOCK_SETTING_GROUP.count, 2 * CLOCK_SETTING_GROUP.count};
        for (unsigned j = 0; j < CLOCK_SETTING_GROUP.count; ++j) {
            req[REQ_DATA_AT + 2 * j] = static_cast<std::uint8_t>((k + j) >> 8);
            req[REQ_DATA_AT + 2 * j + 1] = static_cast<std::uint8_t>(k + j);
        }
        std::array<std::uint8_t, MODBUS_MAX_ACK> ack{};
        return modbus_data(req, ack);
    };
    ASSERT_EQ(write_setting(0), 6);
    std::atomic<bool> stop{false};
    std::vector<std::thread> masters;
    for (std::uint32_t m = 0; m < 2; ++m) {
        masters.emplace_back([&, m] {
            // A master's requests come apart, if only by a yield: written
            // back to back by two, a setting would be at it all the time.
            for (std::uint32_t k = m; !stop.load(std::memory_order_relaxed); k += 2) {
                ASSERT_EQ(write_setting(k), 6);
                std::this_thread::yield();
            }
        });
    }
    long taken = 0, changes = 0, none = 0, torn = 0;
    std::uint16_t last = 0;
    // On a busy host a master can be held up inside its request, and the
    // changes come slowly: after 10 s, a thousand of them will do, after a
    // minute any at all.
    const auto start = std::chrono::steady_clock::now();
    auto enough = [&] {
        const auto spent = std::chrono::steady_clock::now() - start;
        return changes >= CHANGES || (changes >= CHANGES / 100 && spent >= std::chrono::seconds(10)) ||
               (changes > 0 && spent >= std::chrono::seconds(60));
    };
    while (!enough()) {
        clock_setting_t s;
        if (!take_clock_setting(s)) {
            ++none;
            continue;
        }
        ++taken;
        changes += s.regs[0] != last ? 1 : 0;
        last = s.regs[0];
        for (unsigned j = 1; j < s.regs.size(); ++j)
            if (static_cast<std::uint16_t>(s.regs[j] - j) != s.regs[0])
                ++torn;
    }
    stop = true;
    for (auto& m : masters)
        m.join();
    EXPECT_EQ(torn, 0) << "in " << taken << " settings taken (" << none << " times with no trigger)";
    std::printf("%ld settings taken, %ld changes seen\n", taken, changes);
}

// A master writing settings back to back, each followed by a read of 40020,
// against a main cycle that takes them and clears the trigger: whenever the
// master reads 0 after writing setting k, the main cycle took k. A clear
// that fell between a request's write and the main cycle's take would wipe
// a setting unused and show the master a 0 all the same.
TEST_F(image, a_clock_setting_is_never_cleared_unused)
{
    fill(0);
    constexpr std::uint32_t SETTINGS = 65'535; // triggers 1..SETTINGS, each once
    constexpr long TAKES = 5'000;              // enough once the main cycle has taken as many
    constexpr std::uint16_t AT = CLOCK_SETTING_GROUP.address();
    std::vector<std::uint8_t> taken(SETTINGS + 1, 0), cleared_seen(SETTINGS + 1, 0);
    std::atomic<bool> stop{false};
    std::atomic<long> takes{0};
    std::thread main_cycle([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            clock_setting_t s;
            if (!take_clock_setting(s))
                continue;
            taken[s.regs[0]] = 1;
            takes.fetch_add(1, std::memory_order_relaxed);
            clear_clock_setting(s);
        }
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::uint32_t k = 1;
    long zeros = 0, takes_before = 0;
    for (; k <= SETTINGS && takes.load(std::memory_order_relaxed) < TAKES && std::chrono::steady_clock::now() < give_up;
         ++k) {
        std::array<std::uint8_t, REQ_DATA_AT + 2 * CLOCK_SETTING_GROUP.count> req = {
            1, 16, 0, AT, 0, CLOCK_SETTING_GROUP.count, 2 * CLOCK_SETTING_GROUP.count};
        req[REQ_DATA_AT] = static_cast<std::uint8_t>(k >> 8);
        req[REQ_DATA_AT + 1] = static_cast<std::uint8_t>(k);
        std::array<std::uint8_t, MODBUS_MAX_ACK> ack{};
        ASSERT_EQ(modbus_data(req, ack), 6);
        const std::uint8_t read[] = {1, 3, 0, AT, 0, 1};
        ASSERT_EQ(modbus_data(read, ack), 5);
        if (ack[3] == 0 && ack[4] == 0) {
            cleared_seen[k] = 1;
            ++zeros;
        }
        // A main cycle that has not been scheduled yet gets the processor.
        if (k % 256 == 0) {
            if (takes.load(std::memory_order_relaxed) == takes_before)
                std::this_thread::yield();
            takes_before = takes.load(std::memory_order_relaxed);
        }
    }
    stop = true;
    main_cycle.join();
    long lost = 0;
    for (std::uint32_t i = 1; i < k; ++i)
        lost += cleared_seen[i] && !taken[i] ? 1 : 0;
    EXPECT_EQ(lost, 0) << "of " << k - 1 << " settings, " << zeros << " read back as cleared";
    EXPECT_GT(takes.load(), 0);
    std::printf("%u settings written, %ld taken, %ld read back as cleared\n", k - 1, takes.load(), zeros);
}

// The published groups have one writer, the main cycle: a master's write
// into them is answered as ever and changes nothing there, while the rest
// of the same request is stored.
TEST_F(image, a_masters_write_into_a_published_group_leaves_it_alone)
{
    fill(0);
    const std::array<std::uint16_t, CLOCK_FIELDS> clock = {27, 1, 3, 0, 16, 5, 9};
    const std::array<std::uint16_t, 2> temperature = {0x1111, 0x2222};
    publish_regs(CLOCK_GROUP, clock);
    publish_regs(TEMPERATURE_GROUP, temperature);
    auto hold = [&](std::uint16_t address) { return get16(HOLDS + 2u * address); };
    auto published_intact = [&] {
        for (unsigned j = 0; j < CLOCK_FIELDS; ++j)
            if (hold(static_cast<std::uint16_t>(CLOCK_GROUP.address() + j)) != clock[j])
                return false;
        return hold(TEMPERATURE_GROUP.address()) == 0x1111 && hold(TEMPERATURE_GROUP.address() + 1) == 0x2222;
    };
    struct row {
        const char* what;
        std::uint16_t address, count;
    };
    const row rows[] = {
        {"fc16 over both groups and the setting", 0, 40},
        {"fc16 into the clock alone", CLOCK_GROUP.address(), CLOCK_FIELDS},
        {"fc6 onto the temperature", TEMPERATURE_GROUP.address(), 1},
        {"fc16 wrapping past 65535 onto them", 65530, 40},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fill(0);
        publish_regs(CLOCK_GROUP, clock);
        publish_regs(TEMPERATURE_GROUP, temperature);
        bytes req;
        if (r.count == 1) {
            req = {1, 6, static_cast<std::uint8_t>(r.address >> 8), static_cast<std::uint8_t>(r.address), 0xAB, 0xCD};
        } else {
            req = {1,
                   16,
                   static_cast<std::uint8_t>(r.address >> 8),
                   static_cast<std::uint8_t>(r.address),
                   0,
                   static_cast<std::uint8_t>(r.count),
                   static_cast<std::uint8_t>(2 * r.count)};
            for (unsigned i = 0; i < r.count; ++i)
                req.insert(req.end(), {0xAB, static_cast<std::uint8_t>(i)});
        }
        std::array<std::uint8_t, MODBUS_MAX_ACK> ack{};
        ASSERT_EQ(modbus_data(req, ack), 6);
        EXPECT_TRUE(std::equal(ack.begin(), ack.begin() + 6, req.begin()));
        EXPECT_TRUE(published_intact());
        // Everything else the request names is stored.
        for (unsigned i = 0; i < r.count; ++i) {
            const auto address = static_cast<std::uint16_t>(r.address + i);
            const bool in_group = static_cast<std::uint16_t>(address - CLOCK_GROUP.address()) < CLOCK_FIELDS ||
                                  static_cast<std::uint16_t>(address - TEMPERATURE_GROUP.address()) < 2;
            if (address < HOLD_AREA.count && !in_group) {
                EXPECT_EQ(hold(address), r.count == 1 ? 0xABCD : 0xAB00 | (i & 0xFF)) << "address " << address;
            }
        }
    }
}

// ---- PDU processor

// A small known image: coil and input bits, a few registers, and 0xFF past
// the end of the areas so that a read beyond a bound shows.
struct pdu : image {
    void SetUp() override
    {
        image::SetUp();
        fill(0);
        std::memset(block() + END, 0xFF, BLOCK - END);
        block()[COILS] = 0xA5, block()[COILS + 1] = 0x03;
        block()[STATES] = 0x3C, block()[STATES + 1] = 0xFF;
        put16(INPUTS, 0x0102), put16(INPUTS + 2 * 1023, 0x0A0B);
        put16(HOLDS, 0x1234), put16(HOLDS + 2, 0xABCD), put16(HOLDS + 2 * 9998, 0x5555);
    }
    // Answers from an exact-size heap copy, so that any read past the
    // request is an over-read the address sanitizer reports.
    bytes answer(const bytes& req)
    {
        bytes exact(req);
        std::array<std::uint8_t, MODBUS_MAX_ACK> ack;
        ack.fill(0xEE);
        const std::uint16_t n = modbus_data(std::span<const std::uint8_t>(exact.data(), exact.size()), ack);
        if (n == 0) {
            EXPECT_TRUE(std::all_of(ack.begin(), ack.end(), [](auto b) { return b == 0xEE; })) << "ack touched";
        }
        EXPECT_LE(n, MODBUS_MAX_ACK);
        return bytes(ack.begin(), ack.begin() + n);
    }
};

struct pdu_row {
    const char* what;
    bytes req;
    bytes resp;
    std::vector<std::pair<std::size_t, std::uint8_t>> changes; // block bytes written
};

TEST_F(pdu, requests_and_responses)
{
    const pdu_row rows[] = {
        {"fc1 quantity 0", {0x07, 1, 0, 0, 0, 0}, {0x07, 1, 0}, {}},
        {"fc1 quantity 9 masks the last byte", {1, 1, 0, 0, 0, 9}, {1, 1, 2, 0xA5, 0x01}, {}},
        {"fc1 at the last coil", {1, 1, 0x0F, 0xFF, 0, 2}, {1, 1, 1, 0x00}, {}},
        {"fc2 mid-byte", {1, 2, 0, 2, 0, 4}, {1, 2, 1, 0x0F}, {}},
        {"fc3 two registers", {1, 3, 0, 0, 0, 2}, {1, 3, 4, 0x12, 0x34, 0xAB, 0xCD}, {}},
        {"fc3 quantity 0", {1, 3, 0, 0, 0, 0}, {1, 3, 0}, {}},
        {"fc3 across the end", {1, 3, 0x27, 0x0E, 0, 2}, {1, 3, 4, 0x55, 0x55, 0, 0}, {}},
        {"fc3 above the area", {1, 3, 0x27, 0x0F, 0, 1}, {1, 3, 2, 0, 0}, {}},
        {"fc3 address wraps", {1, 3, 0xFF, 0xFF, 0, 2}, {1, 3, 4, 0, 0, 0x12, 0x34}, {}},
        {"fc4 across the end", {1, 4, 0x03, 0xFF, 0, 2}, {1, 4, 4, 0x0A, 0x0B, 0, 0}, {}},
        {"unit 0", {0, 4, 0, 0, 0, 1}, {0, 4, 2, 0x01, 0x02}, {}},
        {"unit 255", {0xFF, 3, 0, 1, 0, 1}, {0xFF, 3, 2, 0xAB, 0xCD}, {}},
        {"trailing bytes are not part of it", {1, 3, 0, 1, 0, 1, 9, 9}, {1, 3, 2, 0xAB, 0xCD}, {}},

        {"fc5 on", {1, 5, 0, 1, 0xFF, 0}, {1, 5, 0, 1, 0xFF, 0}, {{COILS, 0xA7}}},
        {"fc5 off", {1, 5, 0, 0, 0, 0}, {1, 5, 0, 0, 0, 0}, {{COILS, 0xA4}}},
        {"fc5 0x1234 refused", {1, 5, 0, 1, 0x12, 0x34}, {}, {}},
        {"fc5 0x00FF refused", {1, 5, 0, 1, 0x00, 0xFF}, {}, {}},
        {"fc5 outside", {1, 5, 0x10, 0x00, 0xFF, 0}, {1, 5, 0x10, 0x00, 0xFF, 0}, {}},
        {"fc6", {0x11, 6, 0, 2, 0xBE, 0xEF}, {0x11, 6, 0, 2, 0xBE, 0xEF}, {{HOLDS + 4, 0xEF}, {HOLDS + 5, 0xBE}}},
        {"fc6 outside", {1, 6, 0x27, 0x0F, 0xBE, 0xEF}, {1, 6, 0x27, 0x0F, 0xBE, 0xEF}, {}},
        {"fc15 ten coils over a byte edge",
         {1, 15, 0, 8, 0, 10, 2, 0x55, 0x02},
         {1, 15, 0, 8, 0, 10},
         {{COILS + 1, 0x55}, {COILS + 2, 0x02}}},
        {"fc15 byte count ignored", {1, 15, 0, 0, 0, 3, 9, 0x07}, {1, 15, 0, 0, 0, 3}, {{COILS, 0xA7}}},
        {"fc15 quantity 0", {1, 15, 0, 0, 0, 0, 0}, {1, 15, 0, 0, 0, 0}, {}},
        {"fc15 quantity 0 without byte count", {1, 15, 0, 3, 0, 0}, {1, 15, 0, 3, 0, 0}, {}},
        {"fc16 quantity 0", {1, 16, 0, 4, 0, 0, 0}, {1, 16, 0, 4, 0, 0}, {}},
        {"fc16 quantity 0 without byte count", {1, 16, 0, 4, 0, 0}, {1, 16, 0, 4, 0, 0}, {}},
        {"fc16 two registers",
         {1, 16, 0, 0, 0, 2, 4, 0x00, 0x0A, 0x01, 0x02},
         {1, 16, 0, 0, 0, 2},
         {{HOLDS, 0x0A}, {HOLDS + 1, 0x00}, {HOLDS + 2, 0x02}, {HOLDS + 3, 0x01}}},
        {"fc16 address wraps",
         {1, 16, 0xFF, 0xFF, 0, 2, 4, 0x11, 0x11, 0x22, 0x22},
         {1, 16, 0xFF, 0xFF, 0, 2},
         {{HOLDS, 0x22}, {HOLDS + 1, 0x22}}},
        {"fc16 across the end",
         {1, 16, 0x27, 0x0E, 0, 2, 4, 0x66, 0x77, 0x88, 0x99},
         {1, 16, 0x27, 0x0E, 0, 2},
         {{HOLDS + 2 * 9998, 0x77}, {HOLDS + 2 * 9998 + 1, 0x66}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        SetUp();
        bytes want = snapshot();
        for (auto [off, v] : r.changes)
            want[off] = v;
        EXPECT_EQ(answer(r.req), r.resp);
        EXPECT_EQ(snapshot(), want);
    }
}

// Multiple-coil writes go a word at a time: every start bit within a word,
// lengths around word and byte edges, and runs over the area's end and
// past 65535 give what writing bit by bit gives, and touch nothing else.
TEST_F(pdu, coil_writes_match_bit_by_bit_at_every_offset)
{
    const std::pair<std::uint16_t, std::uint16_t> runs[] = {
        {0, 1},   {0, 16},  {0, 17},  {3, 5},    {3, 13},     {3, 14},   {7, 9},     {8, 8},    {15, 1},   {15, 2},
        {15, 18}, {16, 32}, {17, 31}, {29, 800}, {100, 1968}, {4090, 6}, {4090, 10}, {4095, 1}, {4096, 8}, {65530, 20},
    };
    for (auto [addr, n] : runs) {
        SCOPED_TRACE(testing::Message() << "address " << addr << " quantity " << n);
        SetUp();
        bytes req = {1,
                     15,
                     static_cast<std::uint8_t>(addr >> 8),
                     static_cast<std::uint8_t>(addr),
                     static_cast<std::uint8_t>(n >> 8),
                     static_cast<std::uint8_t>(n),
                     static_cast<std::uint8_t>((n + 7) / 8)};
        for (unsigned i = 0; i < (n + 7u) / 8u; ++i)
            req.push_back(static_cast<std::uint8_t>(i * 73 + addr + 0x35));
        bytes want = snapshot();
        for (unsigned i = 0; i < n; ++i) {
            const auto coil = static_cast<std::uint16_t>(addr + i);
            if (coil >= 4096)
                continue;
            const bool on = (req[7 + i / 8] >> (i % 8)) & 1;
            std::uint8_t& b = want[COILS + coil / 8];
            b = static_cast<std::uint8_t>(on ? b | 1u << (coil % 8) : b & ~(1u << (coil % 8)));
        }
        EXPECT_EQ(answer(req), bytes(req.begin(), req.begin() + 6));
        EXPECT_EQ(snapshot(), want);
    }
}

// Bit reads go a word at a time: every start bit within a word, lengths
// around byte and word edges, runs that end at the area's end or run over
// it and past 65535 give what reading bit by bit gives.
TEST_F(pdu, bit_reads_match_bit_by_bit_at_every_offset)
{
    std::mt19937 rng(7);
    for (std::size_t i = COILS; i < INPUTS; ++i)
        block()[i] = static_cast<std::uint8_t>(rng());
    const std::uint16_t lengths[] = {0, 1, 2, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 47, 100, 2000, 2040};
    std::vector<std::uint16_t> starts;
    for (std::uint16_t a = 0; a < 34; ++a)
        starts.push_back(a);
    for (unsigned a : {1000, 4064, 4079, 4080, 4081, 4090, 4095, 4096, 65530, 65535})
        starts.push_back(static_cast<std::uint16_t>(a));
    for (std::uint8_t fc = 1; fc <= 2; ++fc) {
        for (std::uint16_t addr : starts) {
            for (std::uint16_t n : lengths) {
                SCOPED_TRACE(testing::Message() << "fc " << int(fc) << " address " << addr << " quantity " << n);
                bytes want = {1, fc, static_cast<std::uint8_t>((n + 7) / 8)};
                want.resize(3 + (n + 7) / 8u, 0);
                for (unsigned j = 0; j < n; ++j) {
                    const auto item = static_cast<std::uint16_t>(addr + j);
                    if (fc == 1 ? read_coil(item, 0) : read_state(item, 0))
                        want[3 + j / 8] = static_cast<std::uint8_t>(want[3 + j / 8] | 1u << (j % 8));
                }
                ASSERT_EQ(answer({1, fc, static_cast<std::uint8_t>(addr >> 8), static_cast<std::uint8_t>(addr),
                                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}),
                          want);
            }
        }
    }
}

TEST_F(pdu, unsupported_function_codes_give_nothing)
{
    for (int fc : {0, 7, 8, 11, 14, 17, 22, 23, 43, 0x81, 0x83, 0x89, 0x90, 0xFF}) {
        SCOPED_TRACE(fc);
        const bytes before = snapshot();
        EXPECT_EQ(answer({1, static_cast<std::uint8_t>(fc), 0, 0, 0, 1, 2, 0, 1}), bytes{});
        EXPECT_EQ(snapshot(), before);
    }
}

// The function code table, which the RTU framing and the role rules go by,
// is what the processor serves: every code it answers has a row; a request
// of the row's length is answered and one byte short of it is not; and the
// request reaches the row's area, changing it only when it is a write.
TEST_F(pdu, function_code_table_is_what_the_processor_serves)
{
    constexpr std::uint8_t qty = 3;
    for (unsigned code = 0; code < 256; ++code) {
        SCOPED_TRACE(testing::Message() << "fc " << code);
        const auto fc = static_cast<std::uint8_t>(code);
        const modbus_fc_t f = modbus_fc(fc);
        // Three items of all ones; value FF00 for the single writes.
        bytes req = {1, fc, 0, 0, static_cast<std::uint8_t>(f.single ? 0xFF : 0), f.single ? std::uint8_t{0} : qty};
        if (f.counted) {
            const std::size_t data = f.table == 0 ? 1 : 2u * qty;
            req.push_back(static_cast<std::uint8_t>(data));
            req.insert(req.end(), data, 0xFF);
        }
        SetUp();
        if (f.access == modbus_access_t::none) {
            EXPECT_EQ(answer(req), bytes{});
            EXPECT_EQ(modbus_request_length(req), 0u);
            continue;
        }
        ASSERT_EQ(modbus_request_length(req), req.size());
        const bytes before = snapshot();
        EXPECT_EQ(answer(bytes(req.begin(), req.end() - 1)), bytes{});
        const bytes got = answer(req);
        const reg_area_t a = f.table == 0   ? COIL_AREA
                             : f.table == 1 ? STATE_AREA
                             : f.table == 3 ? INPUT_AREA
                                            : HOLD_AREA;
        ASSERT_GE(got.size(), a.bits ? 4u : 5u);
        ASSERT_EQ(a.first / 10000, f.table);
        const bytes after = snapshot();
        if (f.access == modbus_access_t::read) {
            EXPECT_EQ(after, before);
            const unsigned first = a.bits ? got[3] & 1u : static_cast<unsigned>(got[3] << 8 | got[4]);
            EXPECT_EQ(first, read_reg_n(a.first));
        } else {
            EXPECT_EQ(read_reg_n(a.first), a.bits ? 1 : f.single ? 0xFF00 : 0xFFFF);
            for (std::size_t i = 0; i < BLOCK; ++i) {
                if (before[i] != after[i]) {
                    EXPECT_TRUE(i >= a.offset && i < a.end()) << "byte " << i << " outside the area";
                }
            }
        }
    }
}

TEST_F(pdu, read_quantities_are_served_at_the_limits)
{
    for (std::size_t i = 0; i < 512; ++i)
        block()[COILS + i] = static_cast<std::uint8_t>(i * 7 + 1);
    for (std::uint16_t i = 0; i < 1024; ++i)
        put16(INPUTS + 2u * i, static_cast<std::uint16_t>(0x4000 + i));
    for (std::uint16_t i = 0; i < 200; ++i)
        put16(HOLDS + 2u * i, static_cast<std::uint16_t>(0x8000 + i));

    struct row {
        std::uint8_t fc;
        std::uint16_t qty;
        std::size_t items; // served
    };
    // Up to 2048 bit items the limit would be 2048, but 2041 and more do
    // not fit the one-byte count: they are served as 2040.
    const row rows[] = {
        {1, 2039, 2039}, {1, 2040, 2040},  {1, 2041, 2040}, {1, 2047, 2040},  {1, 2048, 2040},
        {1, 2049, 2040}, {1, 65535, 2040}, {2, 2048, 2040}, {2, 65535, 2040}, {3, 126, 126},
        {3, 127, 127},   {3, 128, 127},    {3, 200, 127},   {3, 65535, 127},  {4, 200, 127},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "fc " << int(r.fc) << " quantity " << r.qty);
        const bytes got =
            answer({1, r.fc, 0, 0, static_cast<std::uint8_t>(r.qty >> 8), static_cast<std::uint8_t>(r.qty)});
        const bool bits = r.fc <= 2;
        const std::size_t count = bits ? (r.items + 7) / 8 : 2 * r.items;
        ASSERT_EQ(got.size(), 3 + count);
        EXPECT_EQ(got[2], count);
        bytes data(got.begin() + 3, got.end());
        bytes want;
        if (r.fc == 1) {
            want.assign(block() + COILS, block() + COILS + count);
            if (r.items % 8)
                want.back() &= static_cast<std::uint8_t>((1u << (r.items % 8)) - 1);
        } else if (r.fc == 2) {
            want.assign(count, 0);
            want[0] = 0x3C, want[1] = 0xFF;
        } else {
            for (std::size_t i = 0; i < r.items; ++i) {
                const auto v = static_cast<std::uint16_t>((r.fc == 3 ? 0x8000 : 0x4000) + i);
                want.push_back(static_cast<std::uint8_t>(v >> 8));
                want.push_back(static_cast<std::uint8_t>(v));
            }
        }
        EXPECT_EQ(data, want);
    }
}

// Every function code cut short at every length below what it needs gets
// no answer and changes nothing; at the full length it is answered.
TEST_F(pdu, short_requests_are_refused)
{
    const bytes full[] = {
        {1, 1, 0, 0, 0, 8},
        {1, 2, 0, 0, 0, 8},
        {1, 3, 0, 0, 0, 1},
        {1, 4, 0, 0, 0, 1},
        {1, 5, 0, 3, 0xFF, 0},
        {1, 6, 0, 3, 0x12, 0x34},
        {1, 15, 0, 8, 0, 10, 2, 0xFF, 0xFF},
        {1, 16, 0, 3, 0, 2, 4, 1, 2, 3, 4},
        {1, 15, 0, 0, 0, 0},
        {1, 16, 0, 0, 0, 0},
    };
    for (const auto& req : full) {
        for (std::size_t len = 0; len < req.size(); ++len) {
            SCOPED_TRACE(testing::Message() << "fc " << int(req[1]) << " length " << len);
            const bytes before = snapshot();
            EXPECT_EQ(answer(bytes(req.begin(), req.begin() + static_cast<long>(len))), bytes{});
            EXPECT_EQ(snapshot(), before);
        }
        SCOPED_TRACE(testing::Message() << "fc " << int(req[1]) << " complete");
        EXPECT_FALSE(answer(req).empty());
    }
}

TEST_F(pdu, quantities_beyond_the_received_data_are_refused)
{
    bytes fc15(1 + 1024, 0xFF), fc16(1024, 0x11);
    const std::pair<bytes, const char*> rows[] = {
        {{1, 15, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "fc15 quantity 65535"},
        {{1, 16, 0, 0, 0xFF, 0xFF, 0xFE, 1, 2, 3, 4}, "fc16 quantity 65535"},
        {{1, 16, 0, 0, 0x02, 0x00, 0x00}, "fc16 512 registers, none sent"},
    };
    for (const auto& [req, what] : rows) {
        SCOPED_TRACE(what);
        const bytes before = snapshot();
        EXPECT_EQ(answer(req), bytes{});
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(pdu, a_small_response_buffer_gets_nothing)
{
    const std::uint8_t req[] = {1, 3, 0, 0, 0, 1};
    std::array<std::uint8_t, MODBUS_MAX_ACK - 1> ack{};
    EXPECT_EQ(modbus_data(req, ack), 0);
}

// ---- CRC-16 and RTU framing

std::uint16_t crc_bitwise_swapped(const bytes& m)
{
    if (m.empty())
        return 0;
    std::uint16_t crc = 0xFFFF;
    for (auto b : m) {
        crc ^= b;
        for (int k = 0; k < 8; ++k)
            crc = crc & 1 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
    }
    return static_cast<std::uint16_t>(crc << 8 | crc >> 8);
}

TEST(crc16, worked_examples)
{
    const std::string digits = "123456789";
    const std::pair<bytes, std::uint16_t> rows[] = {
        {bytes(digits.begin(), digits.end()), 0x374B},
        {{0x01, 0x03, 0x00, 0x00, 0x00, 0x01}, 0x840A},
        {{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}, 0},
        {{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}, 0x7687},
        {{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87}, 0},
        {{0x01, 0x03, 0x02, 0x00, 0x2A}, 0x399B},
        {{0x00}, 0xBF40},
    };
    for (const auto& [msg, crc] : rows) {
        bytes exact(msg);
        EXPECT_EQ(CRC16(exact.data(), static_cast<std::uint16_t>(exact.size())), crc);
    }
    const std::uint8_t one = 1;
    EXPECT_EQ(CRC16(&one, 0), 0);
    EXPECT_EQ(CRC16(nullptr, 5), 0);
}

TEST(crc16, matches_the_bitwise_definition)
{
    std::mt19937 rng(1234);
    for (int i = 0; i < 500; ++i) {
        bytes m(rng() % 300 + 1);
        for (auto& b : m)
            b = static_cast<std::uint8_t>(rng());
        ASSERT_EQ(CRC16(m.data(), static_cast<std::uint16_t>(m.size())), crc_bitwise_swapped(m));
    }
}

struct rtu : pdu {
    bytes frame(bytes body)
    {
        const std::uint16_t crc = CRC16(body.data(), static_cast<std::uint16_t>(body.size()));
        body.push_back(static_cast<std::uint8_t>(crc >> 8));
        body.push_back(static_cast<std::uint8_t>(crc));
        return body;
    }
    bytes send(const bytes& f)
    {
        bytes exact(f);
        std::array<std::uint8_t, MODBUS_MAX_ACK_RTU> ack;
        ack.fill(0xEE);
        const std::uint16_t n = modbus_data_rtu(std::span<const std::uint8_t>(exact.data(), exact.size()), ack);
        if (n == 0) {
            EXPECT_TRUE(std::all_of(ack.begin(), ack.end(), [](auto b) { return b == 0xEE; })) << "ack touched";
        }
        return bytes(ack.begin(), ack.begin() + n);
    }
};

TEST_F(rtu, answers_carry_their_crc)
{
    put16(HOLDS, 0x002A);
    EXPECT_EQ(send({0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}),
              (bytes{0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x9B}));

    // The longest answer: 2040 coils, 258 bytes and the CRC.
    const bytes big = send(frame({0x05, 0x01, 0x00, 0x00, 0x08, 0x00}));
    ASSERT_EQ(big.size(), MODBUS_MAX_ACK_RTU - 1);
    EXPECT_EQ(CRC16(big.data(), static_cast<std::uint16_t>(big.size())), 0);

    const bytes w = send(frame({0x07, 0x10, 0x00, 0x01, 0x00, 0x01, 0x02, 0x12, 0x34}));
    EXPECT_EQ(w, frame({0x07, 0x10, 0x00, 0x01, 0x00, 0x01}));
    EXPECT_EQ(get16(HOLDS + 2), 0x1234);
}

TEST_F(rtu, nothing_is_sent)
{
    const std::pair<bytes, const char*> rows[] = {
        {{}, "empty"},
        {{0x01}, "one byte"},
        {{0x01, 0x03, 0x84}, "three bytes"},
        {frame({0x01, 0x03}), "no PDU"},
        {frame({0x01, 0x03, 0x00, 0x00, 0x00}), "one byte short"},
        {frame({0x01, 0x07, 0x00, 0x00, 0x00, 0x01}), "unsupported code"},
        {frame({0x01, 0x89, 0x00, 0x00, 0x00, 0x01}), "code 0x89"},
        {frame({0x01, 0x05, 0x00, 0x00, 0x12, 0x34}), "bad coil value"},
        // The CRC bytes must not be taken for the missing data.
        {frame({0x01, 0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 0x12, 0x34, 0x56}), "fc16 short by one"},
        {frame({0x01, 0x0F, 0x00, 0x00, 0x00, 0x18, 0x03, 0xFF, 0xFF}), "fc15 short by one"},
    };
    for (const auto& [f, what] : rows) {
        SCOPED_TRACE(what);
        const bytes before = snapshot();
        EXPECT_EQ(send(f), bytes{});
        EXPECT_EQ(snapshot(), before);
    }
    const bytes f = frame({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
    std::array<std::uint8_t, MODBUS_MAX_ACK_RTU - 1> small{};
    EXPECT_EQ(modbus_data_rtu(f, small), 0);
}

} // namespace
