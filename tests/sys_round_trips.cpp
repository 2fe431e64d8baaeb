// One battery of round trips by an independent master (libmodbus), written
// once and run over every transport: Modbus TCP over IPv4 and IPv6, and RTU
// on each of the four RS-485 lines. Every transport works on its own coils
// and registers of one board, and each write is checked in the image too.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "support/rtu_line.hpp"

namespace {

struct transport {
    const char* name;
    const char* host; // TCP: the address the master connects to
    int line;         // RTU: the RS-485 line; 0 for TCP
    int base;         // its coils and holding registers start here
};

// Failures name the transport, not its bytes.
void PrintTo(const transport& t, std::ostream* os)
{
    *os << t.name;
}

const transport TRANSPORTS[] = {
    {"tcp_ipv4", "127.0.0.1", 0, 500}, {"tcp_ipv6", "::1", 0, 1000},  {"rs485_1", nullptr, 1, 1500},
    {"rs485_2", nullptr, 2, 2000},     {"rs485_3", nullptr, 3, 2500}, {"rs485_4", nullptr, 4, 3000},
};

// Input registers and discrete inputs from address 100 on are set in the
// image before start: masters cannot write them.
constexpr int INPUTS_AT = 100;
constexpr std::uint16_t INPUTS[3] = {0x1111, 0x2222, 0x3333};
constexpr std::uint8_t STATES[10] = {1, 0, 1, 1, 0, 0, 0, 1, 0, 1};

class RoundTrips : public testing::TestWithParam<transport> {
protected:
    static void SetUpTestSuite()
    {
        board_options o;
        // The wildcard socket of the board, for IPv4 and IPv6 masters alike.
        o.args = {"--listen", "any"};
        o.prepare = [](const fs::path& root) {
            const fs::path fram = root / "dev/fram";
            for (unsigned i = 0; i < 3; ++i)
                fram_put(fram, INPUT_AREA.first + INPUTS_AT + i, INPUTS[i]);
            for (unsigned i = 0; i < 10; ++i)
                fram_put(fram, STATE_AREA.first + INPUTS_AT + i, STATES[i]);
        };
        board = std::make_unique<test_board>(o);
        ASSERT_TRUE(board->wait_tcp_ready()) << board->console();
        ASSERT_TRUE(wait_lines_open(*board)) << board->console();
    }
    static void TearDownTestSuite() { board.reset(); }

    void SetUp() override
    {
        const transport& t = GetParam();
        m = t.line != 0 ? rtu_master(*board, t.line) : board->tcp_master(t.host);
        ASSERT_NE(m, nullptr);
    }
    void TearDown() override
    {
        if (m == nullptr)
            return;
        modbus_close(m);
        modbus_free(m);
    }
    int base() const { return GetParam().base; }
    // One request of the master, sent again when it got no answer at all,
    // as a master does whose request a line gap lost (a busy host can split
    // a request on the virtual line).
    int ask(const std::function<int()>& request) const { return with_resend(m, request); }
    // A coil's and a holding register's reference number, from its address.
    static unsigned coil(int address) { return COIL_AREA.first + static_cast<unsigned>(address); }
    static unsigned holding(int address) { return HOLD_AREA.first + static_cast<unsigned>(address); }

    static inline std::unique_ptr<test_board> board;
    modbus_t* m = nullptr;
};

// 5 and 1: write single coil, read coils.
TEST_P(RoundTrips, SingleCoils)
{
    const int a = base();
    ASSERT_EQ(ask([&] { return modbus_write_bit(m, a, 1); }), 1) << modbus_strerror(errno);
    ASSERT_EQ(ask([&] { return modbus_write_bit(m, a + 2, 1); }), 1) << modbus_strerror(errno);
    ASSERT_EQ(ask([&] { return modbus_write_bit(m, a + 2, 0); }), 1) << modbus_strerror(errno);
    std::uint8_t bits[3] = {9, 9, 9};
    ASSERT_EQ(ask([&] { return modbus_read_bits(m, a, 3, bits); }), 3) << modbus_strerror(errno);
    EXPECT_EQ(bits[0], 1);
    EXPECT_EQ(bits[1], 0);
    EXPECT_EQ(bits[2], 0);
    EXPECT_EQ(board->reg(coil(a)), 1);
    EXPECT_EQ(board->reg(coil(a + 2)), 0);
}

// 15, then 5 over one of them, read back with 1.
TEST_P(RoundTrips, MultipleCoils)
{
    std::vector<std::uint8_t> every_third(37);
    for (std::size_t i = 0; i < every_third.size(); ++i)
        every_third[i] = (i % 3 == 0) ? 1 : 0;
    struct row {
        const char* what;
        int offset;
        std::vector<std::uint8_t> bits;
    };
    const row rows[] = {
        {"11 across a byte boundary", 10, {1, 1, 0, 1, 0, 0, 1, 0, 1, 1, 1}},
        {"37 over five bytes", 40, every_third},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const int a = base() + r.offset;
        const int n = static_cast<int>(r.bits.size());
        std::vector<std::uint8_t> want = r.bits;
        ASSERT_EQ(ask([&] { return modbus_write_bits(m, a, n, want.data()); }), n) << modbus_strerror(errno);
        want[1] = !want[1];
        ASSERT_EQ(ask([&] { return modbus_write_bit(m, a + 1, want[1]); }), 1) << modbus_strerror(errno);
        std::vector<std::uint8_t> back(want.size(), 9);
        ASSERT_EQ(ask([&] { return modbus_read_bits(m, a, n, back.data()); }), n) << modbus_strerror(errno);
        EXPECT_EQ(back, want);
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(board->reg(coil(a + i)), want[static_cast<std::size_t>(i)]) << i;
    }
}

// 6, 16 and 3: one register, then registers after it, read back with the
// one beyond them, which nothing wrote.
TEST_P(RoundTrips, HoldingRegisters)
{
    struct row {
        const char* what;
        int offset;
        int count; // written with 16
    };
    const row rows[] = {
        {"a few", 0, 5},
        {"the longest requests: 123 written, 125 read", 100, 123},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const int a = base() + r.offset;
        std::vector<std::uint16_t> out = {1, 0x8000, 0xFFFF, 0x1234, 0};
        for (int i = 5; i < r.count; ++i)
            out.push_back(static_cast<std::uint16_t>(base() * 10 + i));
        out.resize(static_cast<std::size_t>(r.count));
        ASSERT_EQ(ask([&] { return modbus_write_register(m, a, 0xBEEF); }), 1) << modbus_strerror(errno);
        ASSERT_EQ(ask([&] { return modbus_write_registers(m, a + 1, r.count, out.data()); }), r.count)
            << modbus_strerror(errno);
        std::vector<std::uint16_t> in(out.size() + 2, 0xA5A5);
        const int n = static_cast<int>(in.size());
        ASSERT_EQ(ask([&] { return modbus_read_registers(m, a, n, in.data()); }), n) << modbus_strerror(errno);
        EXPECT_EQ(in[0], 0xBEEF);
        EXPECT_EQ(board->reg(holding(a)), 0xBEEF);
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(in[i + 1], out[i]) << i;
            EXPECT_EQ(board->reg(holding(a + 1 + static_cast<int>(i))), out[i]) << i;
        }
        EXPECT_EQ(in.back(), 0);
    }
}

// 4 and 2: input registers and discrete inputs, as the image holds them.
TEST_P(RoundTrips, InputsAsTheImageHoldsThem)
{
    std::uint16_t regs[3] = {};
    ASSERT_EQ(ask([&] { return modbus_read_input_registers(m, INPUTS_AT, 3, regs); }), 3) << modbus_strerror(errno);
    for (unsigned i = 0; i < 3; ++i)
        EXPECT_EQ(regs[i], INPUTS[i]) << i;
    std::uint8_t bits[10] = {};
    ASSERT_EQ(ask([&] { return modbus_read_input_bits(m, INPUTS_AT, 10, bits); }), 10) << modbus_strerror(errno);
    for (unsigned i = 0; i < 10; ++i)
        EXPECT_EQ(bits[i], STATES[i]) << i;
}

// Any station or unit address is served. libmodbus takes an RTU reply only
// from the station it asked; the unit byte of a TCP reply is checked byte
// for byte in sys_tcp_server.
TEST_P(RoundTrips, StationAddressEchoed)
{
    for (int station : {0x22, 0xF7}) {
        ASSERT_EQ(modbus_set_slave(m, station), 0);
        std::uint16_t v;
        EXPECT_EQ(ask([&] { return modbus_read_registers(m, 0, 1, &v); }), 1)
            << station << " " << modbus_strerror(errno);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryTransport, RoundTrips, testing::ValuesIn(TRANSPORTS),
                         [](const testing::TestParamInfo<transport>& p) { return std::string(p.param.name); });

} // namespace
