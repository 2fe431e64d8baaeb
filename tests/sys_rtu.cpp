// The RTU server on the paced RS-485 lines: line faults met by an outside
// master on each of the four lines, bytes no master would send, and all four
// lines at once. The round trips of every function code are in
// sys_round_trips.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "support/rtu_line.hpp"

namespace {

class RtuLines : public testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite()
    {
        board = new test_board();
        ASSERT_TRUE(wait_lines_open(*board)) << board->console();
    }
    static void TearDownTestSuite()
    {
        delete board;
        board = nullptr;
    }
    void SetUp() override
    {
        ctx = rtu_master(*board, GetParam());
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override
    {
        modbus_close(ctx);
        modbus_free(ctx);
    }
    // Each line works on its own registers.
    int base() const { return 200 + 300 * GetParam(); }
    std::string read_line() const { return "recv rs485-" + std::to_string(GetParam()) + ":"; }

    static test_board* board;
    modbus_t* ctx = nullptr;
};

test_board* RtuLines::board = nullptr;

TEST_P(RtuLines, OneBitChangedGetsNoReplyNorLine)
{
    // A read request takes 8 bytes, a write of one register 11: the console
    // says "recv rs485-N:8" or ":11". A busy host can split a request on the
    // line, and the pieces get lines of their own lengths (and no reply).
    auto lines = [&](int length) { return board->console_count(read_line() + std::to_string(length) + "\n"); };
    std::uint16_t v = 0;
    const std::size_t served_before = lines(8);
    ASSERT_EQ(with_resend(ctx, [&] { return modbus_read_registers(ctx, base(), 1, &v); }), 1);
    // The gateway prints its "recv" line just after the answer, and the
    // console reaches the file through vboard: count once it is there.
    ASSERT_TRUE(wait_until([&] { return lines(8) > served_before; }, 10s));
    const std::string line = std::to_string(GetParam());
    ASSERT_EQ(board->vboard({"line", line, "corrupt"}), 0);
    const std::size_t reads_before = lines(8), writes_before = lines(11);
    EXPECT_EQ(modbus_read_registers(ctx, base(), 1, &v), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    ASSERT_EQ(board->vboard({"line", line, "ok"}), 0);
    // The line and the server are as good as before. The write's line comes
    // after any the corrupted read had: once it is there, none was.
    modbus_flush(ctx);
    EXPECT_EQ(with_resend(ctx, [&] { return modbus_write_registers(ctx, base(), 1, &v); }), 1)
        << modbus_strerror(errno);
    ASSERT_TRUE(wait_until([&] { return lines(11) > writes_before; }, 10s));
    EXPECT_EQ(lines(8), reads_before);
}

// Every request meets noise and a silence before it. A busy host can close
// that silence, as a late reader on the board would, and the request is then
// lost with the noise: the master sends it again, into fresh noise.
TEST_P(RtuLines, NoiseBetweenFramesIsSurvived)
{
    const std::string line = std::to_string(GetParam());
    ASSERT_EQ(board->vboard({"line", line, "noise"}), 0);
    // Noise goes before every request here, and a gateway that a busy host
    // keeps from reading for the silence after it takes both as one frame,
    // rightly lost: the master tries up to 5 times.
    for (int i = 0; i < 5; ++i) {
        const auto value = static_cast<std::uint16_t>(i);
        ASSERT_EQ(with_resend(
                      ctx, [&] { return modbus_write_register(ctx, base() + 2, value); }, 5),
                  1)
            << i << " " << modbus_strerror(errno);
        std::uint16_t v = 0xFFFF;
        ASSERT_EQ(with_resend(
                      ctx, [&] { return modbus_read_registers(ctx, base() + 2, 1, &v); }, 5),
                  1)
            << i << " " << modbus_strerror(errno);
        EXPECT_EQ(v, i);
    }
    ASSERT_EQ(board->vboard({"line", line, "ok"}), 0);
}

INSTANTIATE_TEST_SUITE_P(EachLine, RtuLines, testing::Values(1, 2, 3, 4),
                         [](const testing::TestParamInfo<int>& p) { return "rs485_" + std::to_string(p.param); });

// Bytes no master would send, through a raw port on line 1.
class RtuRaw : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        board = new test_board();
        ASSERT_TRUE(wait_lines_open(*board, 1)) << board->console();
    }
    static void TearDownTestSuite()
    {
        delete board;
        board = nullptr;
    }
    static test_board* board;
};

test_board* RtuRaw::board = nullptr;

const std::vector<std::uint8_t> READ_40001 = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};

// Sends a frame that gets no reply until the console counts it as one read of
// its length on line 1. A loaded host can open a gap inside a frame on the
// virtual line, as a real line's gap would split it, so it goes again, up
// to 8 sends (a busy host once split both of two). A line that comes late
// still counts, during a later send's wait.
bool send_until_counted(test_board& b, raw_line& l, const std::vector<std::uint8_t>& frame)
{
    const std::string line = "recv rs485-1:" + std::to_string(frame.size()) + "\n";
    for (int sent = 1; sent <= 8; ++sent) {
        const std::size_t before = b.console_count(line);
        l.send(frame);
        if (wait_until([&] { return b.console_count(line) > before; }, sent < 8 ? 5s : 30s))
            return true;
    }
    return false;
}

// Sends a request and reads its reply of n bytes, sending it again while
// the whole reply did not come, at most 3 times in all: the line may have
// split the request, as above.
std::vector<std::uint8_t> exchange(raw_line& l, const std::vector<std::uint8_t>& request, std::size_t n)
{
    std::vector<std::uint8_t> reply;
    for (int attempt = 0; attempt < 3 && reply.size() < n; ++attempt) {
        l.send(request);
        reply = l.receive(n, 5s);
    }
    return reply;
}

TEST_F(RtuRaw, ReplyAndReadLine)
{
    raw_line l(*board, 1);
    ASSERT_TRUE(l.ok());
    const std::size_t lines_before = board->console_count("recv rs485-1:8\n");
    std::vector<std::uint8_t> reply = exchange(l, READ_40001, 7);
    ASSERT_EQ(reply.size(), 7u);
    EXPECT_EQ(reply, with_crc({0x01, 0x03, 0x02, reply[3], reply[4]}));
    EXPECT_TRUE(wait_until([&] { return board->console_count("recv rs485-1:8\n") == lines_before + 1; }, 30s));
}

TEST_F(RtuRaw, RequestInPiecesWithinTheCharacterTiming)
{
    raw_line l(*board, 1);
    ASSERT_TRUE(l.ok());
    // 3 bytes, then the rest about a character time after they are through.
    // A busy host may wake this thread far later than that: a gap of 20 ms
    // or more is a request cut in two, which is rightly lost, and does not
    // count as a try; three that do count are made.
    int on_time = 0;
    std::vector<std::uint8_t> reply;
    for (int sent = 0; sent < 30 && on_time < 3 && reply.size() < 7; ++sent) {
        const auto start = std::chrono::steady_clock::now();
        l.send({READ_40001.begin(), READ_40001.begin() + 3});
        std::this_thread::sleep_for(std::chrono::microseconds(3300));
        l.send({READ_40001.begin() + 3, READ_40001.end()});
        const bool late = std::chrono::steady_clock::now() - start >= 20ms;
        on_time += late ? 0 : 1;
        reply = l.receive(7, late ? 1s : 5s);
    }
    EXPECT_EQ(reply.size(), 7u) << on_time << " of the sends in pieces were on time";
}

TEST_F(RtuRaw, ShortFramesAndUnsupportedCodes)
{
    raw_line l(*board, 1);
    ASSERT_TRUE(l.ok());
    // A short frame ends at the silence and is only counted.
    EXPECT_TRUE(send_until_counted(*board, l, {0x01, 0x03, 0x00}));
    EXPECT_TRUE(l.receive(1, 100ms).empty());
    // A right CRC on a function code nobody serves: a line, no reply.
    EXPECT_TRUE(send_until_counted(*board, l, with_crc({0x01, 0x2B, 0x0E, 0x01, 0x00})));
    EXPECT_TRUE(l.receive(1, 100ms).empty());
    // Two requests back to back, without a silence: both answered.
    std::vector<std::uint8_t> two = READ_40001;
    two.insert(two.end(), READ_40001.begin(), READ_40001.end());
    EXPECT_EQ(exchange(l, two, 14).size(), 14u);
}

TEST_F(RtuRaw, DroppedByteGetsNoReply)
{
    raw_line l(*board, 1);
    ASSERT_TRUE(l.ok());
    ASSERT_EQ(board->vboard({"line", "1", "drop"}), 0);
    l.send(READ_40001);
    EXPECT_TRUE(l.receive(1, 300ms).empty());
    ASSERT_EQ(board->vboard({"line", "1", "ok"}), 0);
    EXPECT_EQ(exchange(l, READ_40001, 7).size(), 7u);
}

TEST_F(RtuRaw, OverlongGarbageIsDiscardedToTheSilence)
{
    raw_line l(*board, 1);
    ASSERT_TRUE(l.ok());
    std::vector<std::uint8_t> junk(600);
    for (std::size_t i = 0; i < junk.size(); ++i)
        junk[i] = static_cast<std::uint8_t>(i * 37 + 11);
    // Ends with a whole request, which belongs to the overlong frame.
    junk.insert(junk.end(), READ_40001.begin(), READ_40001.end());
    l.send(junk);
    // At 9600 baud the junk alone takes 640 ms on the line. A busy host can
    // open a gap inside it, past which the rest is a frame of its own that
    // may end in the whole request: then that request, and nothing else, is
    // answered.
    const std::vector<std::uint8_t> late = l.receive(7, 1200ms);
    const std::vector<std::uint8_t> answer = exchange(l, READ_40001, 7);
    EXPECT_EQ(answer.size(), 7u);
    EXPECT_TRUE(late.empty() || late == answer) << late.size() << " bytes after the junk";
}

// The longest write request the function code allows, 127 registers in
// 263 bytes, is served over RS-485 as over TCP.
TEST_F(RtuRaw, LongestWriteRequestIsServed)
{
    raw_line l(*board, 1);
    ASSERT_TRUE(l.ok());
    std::vector<std::uint8_t> w = {0x01, 0x10, 0x01, 0x00, 0x00, 127, 254};
    for (std::uint16_t i = 0; i < 127; ++i) {
        w.push_back(static_cast<std::uint8_t>(0xA0 + (i >> 8)));
        w.push_back(static_cast<std::uint8_t>(i));
    }
    EXPECT_EQ(exchange(l, with_crc(w), 8), with_crc({0x01, 0x10, 0x01, 0x00, 0x00, 127}));
    // The last two of them read back.
    EXPECT_EQ(exchange(l, with_crc({0x01, 0x03, 0x01, 0x7D, 0x00, 0x02}), 9),
              with_crc({0x01, 0x03, 0x04, 0xA0, 125, 0xA0, 126}));
}

// A master that writes faster than 9600 baud carries is held back, as its
// serial port would hold it: the line takes a bounded amount ahead of the
// wire, nothing piles up in vboard, and once the master stops and flushes
// its port (as raw_line does on opening) the line serves at once.
TEST_F(RtuRaw, FastWriterIsHeldBack)
{
    const fs::path port = board->root() / "bus/rs485-1";
    int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    // Two seconds of writing flat out carry about 2 KB on the wire; taken
    // without a bound they were megabytes. A starved writer can only take less.
    constexpr std::size_t TAKEN_AT_MOST = 1 << 20;
    const std::vector<std::uint8_t> junk(4096, 0xFF);
    std::size_t taken = 0;
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (taken < 8 * TAKEN_AT_MOST && std::chrono::steady_clock::now() < until) {
        ssize_t n = write(fd, junk.data(), junk.size());
        if (n > 0) {
            taken += static_cast<std::size_t>(n);
            continue;
        }
        ASSERT_TRUE(n < 0 && errno == EAGAIN) << std::strerror(errno);
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 100);
    }
    close(fd);
    EXPECT_LT(taken, TAKEN_AT_MOST) << "bytes a master got taken in 2 s";
    raw_line l(*board, 1);
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(exchange(l, READ_40001, 7).size(), 7u) << "the line after the flood";
}

// All four lines busy at the same time.
TEST(RtuFourLines, ServedAtOnce)
{
    test_board board;
    ASSERT_TRUE(wait_lines_open(board)) << board.console();
    std::array<int, 4> good{};
    std::vector<std::thread> masters;
    for (int n = 1; n <= 4; ++n)
        masters.emplace_back([&, n] {
            modbus_t* ctx = rtu_master(board, n);
            if (ctx == nullptr)
                return;
            for (int i = 0; i < 10; ++i) {
                std::uint16_t w[8], r[8] = {};
                for (int k = 0; k < 8; ++k)
                    w[k] = static_cast<std::uint16_t>(n * 100 + i * 8 + k);
                if (with_resend(ctx, [&] { return modbus_write_registers(ctx, 1000 + n * 10, 8, w); }) == 8 &&
                    with_resend(ctx, [&] { return modbus_read_registers(ctx, 1000 + n * 10, 8, r); }) == 8 &&
                    std::equal(w, w + 8, r))
                    ++good[static_cast<std::size_t>(n - 1)];
            }
            modbus_close(ctx);
            modbus_free(ctx);
        });
    for (auto& t : masters)
        t.join();
    EXPECT_EQ(good, (std::array<int, 4>{10, 10, 10, 10}));
}

} // namespace
