// The Modbus TCP server on the virtual board, as masters see it: every
// function code through an independent master over IPv4 and IPv6, and the
// MBAP framing byte for byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <set>
#include <thread>

#include "support/board_fixture.hpp"
#include "sys_tcp_raw.hpp"

namespace {

// Discrete inputs are set in the image directly: masters cannot write them.
void put_state(const fs::path& fram, unsigned index, bool on)
{
    int fd = open(fram.c_str(), O_RDWR);
    std::uint8_t w[2] = {};
    off_t off = STATE_AREA.offset + (index / 16) * 2;
    pread(fd, w, 2, off);
    unsigned word = w[0] | (w[1] << 8);
    word = on ? word | (1u << (index % 16)) : word & ~(1u << (index % 16));
    w[0] = std::uint8_t(word);
    w[1] = std::uint8_t(word >> 8);
    pwrite(fd, w, 2, off);
    close(fd);
}

const std::uint8_t STATES[10] = {1, 0, 1, 1, 0, 0, 0, 1, 0, 1};

class TcpServer : public testing::Test {
protected:
    static inline std::unique_ptr<test_board> board;

    static void SetUpTestSuite()
    {
        board_options o;
        // The wildcard socket of the board, for IPv4 and IPv6 masters alike.
        o.args = {"--listen", "any"};
        o.prepare = [](const fs::path& root) {
            fs::path fram = root / "dev/fram";
            fram_put(fram, 30101, 0x1111);
            fram_put(fram, 30102, 0x2222);
            fram_put(fram, 30103, 0x3333);
            // The worked example: holding registers 40108-40110.
            fram_put(fram, 40108, 0x022B);
            fram_put(fram, 40109, 0x0000);
            fram_put(fram, 40110, 0x0064);
            for (unsigned i = 0; i < 10; ++i)
                put_state(fram, 100 + i, STATES[i] != 0);
        };
        board = std::make_unique<test_board>(o);
        ASSERT_TRUE(board->wait_tcp_ready());
    }
    static void TearDownTestSuite() { board.reset(); }

    static modbus_t* master(const char* host)
    {
        modbus_t* m = modbus_new_tcp_pi(host, std::to_string(board->tcp_port()).c_str());
        if (m == nullptr)
            return nullptr;
        modbus_set_response_timeout(m, 2, 0);
        if (modbus_connect(m) != 0) {
            modbus_free(m);
            return nullptr;
        }
        return m;
    }
};

} // namespace

TEST_F(TcpServer, EveryFunctionCodeRoundTripsOverIpv4AndIpv6)
{
    std::uint16_t base = 0;
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        modbus_t* m = master(host);
        ASSERT_NE(m, nullptr);
        base = static_cast<std::uint16_t>(base + 300);

        // 5 and 1: write single coil, read coils.
        ASSERT_EQ(modbus_write_bit(m, base, 1), 1);
        ASSERT_EQ(modbus_write_bit(m, base + 2, 1), 1);
        ASSERT_EQ(modbus_write_bit(m, base + 2, 0), 1);
        std::uint8_t bits[16] = {};
        ASSERT_EQ(modbus_read_bits(m, base, 3, bits), 3);
        EXPECT_EQ(bits[0], 1);
        EXPECT_EQ(bits[1], 0);
        EXPECT_EQ(bits[2], 0);
        EXPECT_EQ(board->reg(base + 1u), 1);

        // 15: write multiple coils, across a byte boundary.
        const std::uint8_t pattern[11] = {1, 1, 0, 1, 0, 0, 1, 0, 1, 1, 1};
        ASSERT_EQ(modbus_write_bits(m, base + 10, 11, pattern), 11);
        ASSERT_EQ(modbus_read_bits(m, base + 10, 11, bits), 11);
        for (unsigned i = 0; i < 11; ++i) {
            EXPECT_EQ(bits[i], pattern[i]) << i;
            EXPECT_EQ(board->reg(base + 11u + i), pattern[i]) << i;
        }

        // 6, 16 and 3: holding registers.
        ASSERT_EQ(modbus_write_register(m, base, 0xBEEF), 1);
        const std::uint16_t values[5] = {1, 0x8000, 0xFFFF, 0x1234, 0};
        ASSERT_EQ(modbus_write_registers(m, base + 1, 5, values), 5);
        std::uint16_t regs[6] = {};
        ASSERT_EQ(modbus_read_registers(m, base, 6, regs), 6);
        EXPECT_EQ(regs[0], 0xBEEF);
        for (unsigned i = 0; i < 5; ++i) {
            EXPECT_EQ(regs[i + 1], values[i]) << i;
            EXPECT_EQ(board->reg(HOLD_AREA.first + 1 + base + i), values[i]) << i;
        }

        // 4 and 2: input registers and discrete inputs, as the image holds them.
        ASSERT_EQ(modbus_read_input_registers(m, 100, 3, regs), 3);
        EXPECT_EQ(regs[0], 0x1111);
        EXPECT_EQ(regs[1], 0x2222);
        EXPECT_EQ(regs[2], 0x3333);
        ASSERT_EQ(modbus_read_input_bits(m, 100, 10, bits), 10);
        for (unsigned i = 0; i < 10; ++i)
            EXPECT_EQ(bits[i], STATES[i]) << i;

        modbus_close(m);
        modbus_free(m);
    }
}

TEST_F(TcpServer, QuantityLimits)
{
    modbus_t* m = master("127.0.0.1");
    ASSERT_NE(m, nullptr);
    // The largest requests a standard master sends are served in full.
    std::vector<std::uint16_t> regs(125);
    EXPECT_EQ(modbus_read_registers(m, 0, 125, regs.data()), 125);
    EXPECT_EQ(modbus_read_input_registers(m, 0, 125, regs.data()), 125);
    std::vector<std::uint8_t> bits(2000);
    EXPECT_EQ(modbus_read_bits(m, 0, 2000, bits.data()), 2000);
    EXPECT_EQ(modbus_read_input_bits(m, 0, 2000, bits.data()), 2000);
    std::vector<std::uint16_t> many(123, 0x5A5A);
    EXPECT_EQ(modbus_write_registers(m, 1000, 123, many.data()), 123);
    EXPECT_EQ(board->reg(41123), 0x5A5A);
    modbus_close(m);
    modbus_free(m);

    // Beyond them the server answers at its own limits, with a length field
    // that matches what follows.
    raw_master r(board->tcp_port());
    ASSERT_TRUE(r.ok());
    struct row {
        std::uint8_t fc;
        std::uint16_t quantity;
        std::uint8_t byte_count;
    };
    for (row q : {row{3, 200, 254}, row{4, 128, 254}, row{1, 2040, 255}, row{2, 2040, 255}}) {
        ASSERT_TRUE(r.put(mbap(9, {0x01, q.fc, 0, 0, std::uint8_t(q.quantity >> 8), std::uint8_t(q.quantity)})));
        bytes head = r.get(9);
        ASSERT_EQ(head.size(), 9u) << int(q.fc);
        EXPECT_EQ(head[8], q.byte_count) << int(q.fc);
        EXPECT_EQ((head[4] << 8 | head[5]), 3 + q.byte_count) << int(q.fc);
        EXPECT_EQ(r.get(q.byte_count).size(), q.byte_count);
    }
}

TEST_F(TcpServer, MbapFramesByteForByte)
{
    struct row {
        const char* what;
        bytes request, reply;
    };
    const row rows[] = {
        {"worked example", mbap(1, {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}),
         mbap(1, {0x11, 0x03, 0x06, 0x02, 0x2B, 0x00, 0x00, 0x00, 0x64})},
        {"protocol identifier copied", mbap(0xABCD, {0x11, 0x03, 0x00, 0x6B, 0x00, 0x01}, 0x1234),
         mbap(0xABCD, {0x11, 0x03, 0x02, 0x02, 0x2B}, 0x1234)},
        {"unit 0", mbap(2, {0x00, 0x03, 0x00, 0x6B, 0x00, 0x01}), mbap(2, {0x00, 0x03, 0x02, 0x02, 0x2B})},
        {"unit 255", mbap(3, {0xFF, 0x03, 0x00, 0x6B, 0x00, 0x01}), mbap(3, {0xFF, 0x03, 0x02, 0x02, 0x2B})},
        {"unsupported function code", mbap(4, {0x01, 43, 0x0E, 0x01, 0x00}, 7), mbap(4, {}, 7)},
        {"bad write-single-coil value", mbap(5, {0x01, 0x05, 0x00, 0x00, 0x12, 0x34}), mbap(5, {})},
    };
    raw_master r(board->tcp_port());
    ASSERT_TRUE(r.ok());
    for (const row& c : rows) {
        ASSERT_TRUE(r.put(c.request)) << c.what;
        EXPECT_EQ(r.get(c.reply.size()), c.reply) << c.what;
    }
    // Nothing came beyond the replies: the next reply follows at once.
    ASSERT_TRUE(r.put(rows[0].request));
    EXPECT_EQ(r.get(rows[0].reply.size()), rows[0].reply);
}

TEST_F(TcpServer, TwoFramesInOneSegmentAnsweredInOneReply)
{
    raw_master r(board->tcp_port());
    ASSERT_TRUE(r.ok());
    bytes both = mbap(1, {0x11, 0x03, 0x00, 0x6B, 0x00, 0x01}) + mbap(2, {0x11, 0x06, 0x00, 0x64, 0x00, 0x2A});
    ASSERT_TRUE(r.put(both));
    EXPECT_EQ(r.get_some(), mbap(1, {0x11, 0x03, 0x02, 0x02, 0x2B}) + mbap(2, {0x11, 0x06, 0x00, 0x64, 0x00, 0x2A}));
    EXPECT_EQ(board->reg(40101), 0x2A);
}

TEST_F(TcpServer, RequestOneByteAtATime)
{
    raw_master r(board->tcp_port());
    ASSERT_TRUE(r.ok());
    bytes req = mbap(0x0102, {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03});
    for (std::size_t i = 0; i + 1 < req.size(); ++i) {
        ASSERT_TRUE(r.put({req[i]}));
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(r.get_some(100ms).empty()) << "answered before the frame was whole";
    ASSERT_TRUE(r.put({req.back()}));
    EXPECT_EQ(r.get(15), mbap(0x0102, {0x11, 0x03, 0x06, 0x02, 0x2B, 0x00, 0x00, 0x00, 0x64}));
}

TEST_F(TcpServer, LengthNoRequestCanHaveClosesOnlyThatConnection)
{
    raw_master other(board->tcp_port());
    ASSERT_TRUE(other.ok());
    for (std::uint16_t len : {std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{0xFFFF}}) {
        raw_master r(board->tcp_port());
        ASSERT_TRUE(r.ok());
        ASSERT_TRUE(r.put({0, 1, 0, 0, std::uint8_t(len >> 8), std::uint8_t(len), 0x11, 0x03, 0, 0, 0, 1}));
        EXPECT_TRUE(r.closed_by_peer()) << len;
    }
    bytes req = mbap(6, {0x11, 0x03, 0x00, 0x6B, 0x00, 0x01});
    ASSERT_TRUE(other.put(req));
    EXPECT_EQ(other.get(11), mbap(6, {0x11, 0x03, 0x02, 0x02, 0x2B}));
}

TEST_F(TcpServer, ClosedAndResetConnectionsGiveBackTheirDescriptors)
{
    // The gateway's sockets by inode. Sockets only: the main cycle opens
    // files for a moment every pass, and an emulator running the gateway
    // keeps descriptors of its own. Connections of earlier tests may still
    // be closing, so the check is on the sockets that this test's masters
    // brought, not on a total.
    fs::path fds = fs::path("/proc") / std::to_string(board->gateway_pid()) / "fd";
    auto sockets = [&] {
        std::set<std::string> s;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(fds, ec)) {
            std::string target = fs::read_symlink(e.path(), ec).string();
            if (target.rfind("socket:", 0) == 0)
                s.insert(target);
        }
        return s;
    };
    const auto before = sockets();
    auto new_ones = [&] {
        std::size_t n = 0;
        for (const auto& s : sockets())
            n += before.count(s) == 0;
        return n;
    };
    {
        std::vector<raw_master> masters;
        for (int i = 0; i < 20; ++i) {
            masters.emplace_back(board->tcp_port());
            ASSERT_TRUE(masters.back().put(mbap(1, {0x01, 0x03, 0, 0, 0, 1})));
            ASSERT_EQ(masters.back().get(11).size(), 11u);
        }
        EXPECT_GE(new_ones(), 20u);
        // Half leave with a reset instead of an orderly close.
        for (int i = 0; i < 20; i += 2) {
            linger l{1, 0};
            setsockopt(masters[i].fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
    }
    EXPECT_TRUE(wait_until([&] { return new_ones() == 0; }, 10s)) << new_ones() << " still open";
}
