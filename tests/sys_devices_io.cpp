// Digital inputs and outputs, the temperature sensor and the radio's reset
// line, on a running virtual board, seen by a Modbus TCP master.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

#include "support/board_fixture.hpp"

namespace {

std::uint32_t pio_word(const test_board& b, off_t off)
{
    return file_u32(b.root() / "dev/pio", off);
}

off_t level(unsigned group, unsigned pin)
{
    return pio_level_at(group, pin);
}

off_t writes(unsigned group, unsigned pin)
{
    return PIO_WRITES_AT + level(group, pin);
}

struct master {
    modbus_t* ctx;
    explicit master(const test_board& b) : ctx(b.tcp_master()) { }
    ~master()
    {
        if (ctx) {
            modbus_close(ctx);
            modbus_free(ctx);
        }
    }
    // Inputs 1-4 as discrete inputs 10001-10004 and holding 40001-40004.
    bool inputs_are(const std::array<std::uint8_t, 4>& want) const
    {
        std::array<std::uint8_t, 4> bits{};
        std::array<std::uint16_t, 4> words{};
        if (modbus_read_input_bits(ctx, STATE_AREA.address(REF_INPUTS), 4, bits.data()) != 4 ||
            modbus_read_registers(ctx, HOLD_AREA.address(REF_INPUT_WORDS), 4, words.data()) != 4)
            return false;
        for (unsigned i = 0; i < 4; ++i)
            if (bits[i] != want[i] || words[i] != want[i])
                return false;
        return true;
    }
    // 40031 and 40032 as read in one request.
    std::optional<std::array<std::uint16_t, 2>> temperature_words() const
    {
        std::array<std::uint16_t, 2> r{};
        if (modbus_read_registers(ctx, HOLD_AREA.address(REF_TEMPERATURE), 2, r.data()) != 2)
            return std::nullopt;
        return r;
    }
    // 40031 holds the low half of the float's pattern, 40032 the high half.
    std::optional<float> temperature() const
    {
        auto r = temperature_words();
        if (!r)
            return std::nullopt;
        std::uint32_t bits = (*r)[0] | (static_cast<std::uint32_t>((*r)[1]) << 16);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
};

// No reading: the quiet NaN 0x7FC00000, low-order word first.
constexpr std::array<std::uint16_t, 2> NO_READING = {0x0000, 0x7FC0};
const char* const SENSOR_STOPPED = "temperature sensor not answering, 40031-40032 read NaN\n";
const char* const SENSOR_AGAIN = "temperature sensor answering again\n";

} // namespace

TEST(DigitalIo, InputsOutputsAndTheResetLine)
{
    board_options opts;
    opts.prepare = [](const fs::path& root) {
        fram_put(root / "dev/fram", 2, 1);
        fram_put(root / "dev/fram", 4, 1);
    };
    test_board b(opts);
    ASSERT_TRUE(b.wait_tcp_ready());

    // The outputs took the coils the FRAM held, and the radio was reset
    // once: low, then high.
    for (unsigned p = 0; p < 4; ++p)
        EXPECT_EQ(pio_word(b, level(1, p)), p == 1 || p == 3 ? 1u : 0u) << "output " << p + 1;
    EXPECT_TRUE(wait_until([&] { return pio_word(b, writes(2, 0)) == 2; }, 30s));
    EXPECT_EQ(pio_word(b, level(2, 0)), 1u);

    master m(b);
    ASSERT_NE(m.ctx, nullptr);
    const std::array<std::array<std::uint8_t, 4>, 3> patterns = {{{1, 0, 1, 0}, {0, 1, 0, 1}, {0, 0, 0, 0}}};
    for (const auto& pat : patterns) {
        for (unsigned i = 0; i < 4; ++i)
            ASSERT_EQ(b.vboard({"set-input", std::to_string(i + 1), std::to_string(pat[i])}), 0);
        EXPECT_TRUE(wait_until([&] { return m.inputs_are(pat); }, 30s)) << +pat[0] << +pat[1] << +pat[2] << +pat[3];
    }

    // A master's coil drives its output line, both ways.
    for (int on : {1, 0}) {
        ASSERT_EQ(modbus_write_bit(m.ctx, 2, on), 1);
        EXPECT_TRUE(wait_until([&] { return pio_word(b, level(1, 2)) == static_cast<unsigned>(on); }, 30s))
            << "coil 3 = " << on;
    }
    ASSERT_EQ(modbus_write_bit(m.ctx, 1, 0), 1);
    EXPECT_TRUE(wait_until([&] { return pio_word(b, level(1, 1)) == 0; }, 30s));

    EXPECT_EQ(pio_word(b, writes(2, 0)), 2u) << "the reset line is pulsed only at start";
}

TEST(DigitalIo, WithoutThePioDevice)
{
    board_options opts;
    opts.without = {"pio"};
    opts.prepare = [](const fs::path& root) {
        fram_put(root / "dev/fram", REF_INPUT_WORDS, 1);
        fram_put(root / "dev/fram", REF_INPUT_WORDS + 3, 1);
    };
    test_board b(opts);
    ASSERT_TRUE(b.wait_tcp_ready());
    // Reported by the inputs, the outputs and the radio's reset.
    EXPECT_TRUE(wait_until([&] { return b.console_count("open device failed.\n") == 3; }, 10s)) << b.console();
    master m(b);
    ASSERT_NE(m.ctx, nullptr);
    EXPECT_TRUE(wait_until([&] { return m.inputs_are({0, 0, 0, 0}); }, 30s));
}

TEST(Temperature, PublishedAsAFloat)
{
    test_board b;
    ASSERT_TRUE(b.wait_tcp_ready());
    master m(b);
    ASSERT_NE(m.ctx, nullptr);
    EXPECT_TRUE(wait_until([&] { return m.temperature() == 25.0f; }, 30s)) << "the simulator's default";

    struct row {
        const char* set;
        float read;
    };
    // The sensor's register holds sixteenths of a degree, from -128 up.
    const row rows[] = {
        {"-25.0", -25.0f}, {"21.3", 21.3125f}, {"-0.0625", -0.0625f}, {"-128", -128.0f}, {"127.9375", 127.9375f}};
    for (const row& r : rows) {
        ASSERT_EQ(b.vboard({"set-temp", r.set}), 0);
        EXPECT_TRUE(wait_until([&] { return m.temperature() == r.read; }, 30s))
            << r.set << " read " << m.temperature().value_or(-999.0f);
    }
    // vboard refuses what the register cannot hold; the emulator, given it
    // in its file all the same, reports the end of the range.
    ASSERT_NE(b.vboard({"set-temp", "-200"}), 0);
    std::ofstream(b.root() / "sim/temperature") << "-200\n";
    EXPECT_TRUE(wait_until([&] { return m.temperature() == -128.0f; }, 30s));
}

TEST(Temperature, DeadSensorReadsNaNAndTheCycleGoesOn)
{
    test_board b;
    ASSERT_TRUE(b.wait_tcp_ready());
    master m(b);
    ASSERT_NE(m.ctx, nullptr);
    ASSERT_TRUE(wait_until([&] { return m.temperature() == 25.0f; }, 30s));
    std::uint8_t input = 0;
    for (const char* mode : {"fail", "silent"}) {
        SCOPED_TRACE(mode);
        const std::size_t stopped = b.console_count(SENSOR_STOPPED), again = b.console_count(SENSOR_AGAIN);
        ASSERT_EQ(b.vboard({"set-temp", mode}), 0);
        EXPECT_TRUE(wait_until([&] { return m.temperature_words() == NO_READING; }, 30s)) << b.console();
        EXPECT_TRUE(wait_until([&] { return b.console_count(SENSOR_STOPPED) == stopped + 1; }, 30s)) << b.console();
        // The main cycle goes on as ever: it feeds the watchdog, and the
        // inputs follow.
        const std::uint32_t fed = watchdog_feeds(b);
        EXPECT_TRUE(wait_progress([&] { return watchdog_feeds(b); }, fed + 20, 5s)) << "the main cycle stalled";
        input ^= 1;
        ASSERT_EQ(b.vboard({"set-input", "1", std::to_string(input)}), 0);
        EXPECT_TRUE(wait_until([&] { return m.inputs_are({input, 0, 0, 0}); }, 30s));
        EXPECT_EQ(m.temperature_words(), NO_READING);

        ASSERT_EQ(b.vboard({"set-temp", "21.5"}), 0);
        EXPECT_TRUE(wait_until([&] { return m.temperature() == 21.5f; }, 30s)) << b.console();
        EXPECT_TRUE(wait_until([&] { return b.console_count(SENSOR_AGAIN) == again + 1; }, 30s)) << b.console();
        EXPECT_EQ(b.console_count(SENSOR_STOPPED), stopped + 1) << "one line, not one a pass";
        EXPECT_EQ(read_text(b.root() / "watchdog_restarts", "0"), "0") << "the watchdog had to restart the gateway";
    }
}

TEST(Temperature, MissingSensorReadsNaN)
{
    board_options opts;
    opts.without = {"i2c-0"};
    opts.prepare = [](const fs::path& root) {
        fram_put(root / "dev/fram", REF_TEMPERATURE, 0x1234);
        fram_put(root / "dev/fram", REF_TEMPERATURE + 1, 0x4321);
    };
    test_board b(opts);
    ASSERT_TRUE(b.wait_tcp_ready());
    master m(b);
    ASSERT_NE(m.ctx, nullptr);
    EXPECT_TRUE(wait_until([&] { return m.temperature_words() == NO_READING; }, 30s));
    EXPECT_TRUE(b.wait_console("open/dev/i2c-0failed/n")) << b.console();
    // Never a sensor, so none that stopped answering.
    EXPECT_EQ(b.console_count(SENSOR_STOPPED), 0u) << b.console();
}
