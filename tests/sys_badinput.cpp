// Bad input, one table for both transports: every request has its defined
// outcome (an answer, or none: the length-0 header over TCP, silence on a
// line), and the gateway answers the next good request right after it. Then
// what only one transport can get wrong: MBAP fields and segments over TCP,
// stray bytes, bad CRCs and cut frames on the RS-485 lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <thread>
#include <unistd.h>

#include "support/load.hpp"
#include "support/rtu_line.hpp"
#include "sys_tcp_raw.hpp"

namespace {

// The image the table reads: holding registers and input registers from
// protocol address 100 hold 0x4000 + address and 0x3000 + address (input
// registers 0-3 too); coils 20-2059 are set where the address is a multiple
// of 3, discrete inputs from 100 on where it is a multiple of 5. Coils
// 2060-2124 and holding registers 3200-3249 take the small writes, a share
// for each transport; the long writes put the same values from any of them,
// each on registers of its own (the transports go through the table at
// their own pace, so one's next write must not land on what another checks).
std::uint16_t hold_at(unsigned a)
{
    return static_cast<std::uint16_t>(0x4000 + a);
}
std::uint16_t input_at(unsigned a)
{
    return static_cast<std::uint16_t>(0x3000 + a);
}
bool coil_at(unsigned a)
{
    return a >= 20 && a < 2060 && a % 3 == 0;
}
bool state_at(unsigned a)
{
    return a >= 100 && a < STATE_AREA.count && a % 5 == 0;
}

void prepare_image(const fs::path& root)
{
    const fs::path fram = root / "dev/fram";
    for (unsigned a = 100; a < 400; ++a) {
        fram_put(fram, HOLD_AREA.first + a, hold_at(a));
        fram_put(fram, INPUT_AREA.first + a, input_at(a));
    }
    for (unsigned a = 0; a < 4; ++a)
        fram_put(fram, INPUT_AREA.first + a, input_at(a));
    // Both bit areas, byte by byte (bit n is bit n%8 of byte n/8).
    std::vector<std::uint8_t> coils(COIL_AREA.bytes()), states(STATE_AREA.bytes());
    for (unsigned a = 0; a < COIL_AREA.count; ++a) {
        coils[a / 8] = static_cast<std::uint8_t>(coils[a / 8] | (coil_at(a) << (a % 8)));
        states[a / 8] = static_cast<std::uint8_t>(states[a / 8] | (state_at(a) << (a % 8)));
    }
    int fd = open(fram.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, coils.data(), coils.size(), COIL_AREA.offset), ssize_t(coils.size()));
    ASSERT_EQ(pwrite(fd, states.data(), states.size(), STATE_AREA.offset), ssize_t(states.size()));
    close(fd);
}

bytes be(std::uint16_t v)
{
    return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

bytes req(std::uint8_t fc, std::uint16_t addr, std::uint16_t n, bytes tail = {}, std::uint8_t unit = 1)
{
    return bytes{unit, fc} + be(addr) + be(n) + tail;
}

// The answer of a read served for n items from addr (n already limited).
bytes bits_answer(std::uint8_t fc, std::uint16_t addr, unsigned n, const std::function<bool(unsigned)>& at)
{
    bytes a = {1, fc, static_cast<std::uint8_t>((n + 7) / 8)};
    a.resize(3 + (n + 7) / 8);
    for (unsigned j = 0; j < n; ++j)
        if (at(static_cast<std::uint16_t>(addr + j)))
            a[3 + j / 8] = static_cast<std::uint8_t>(a[3 + j / 8] | 1u << (j % 8));
    return a;
}

bytes regs_answer(std::uint8_t fc, std::uint16_t addr, unsigned n, const std::function<std::uint16_t(unsigned)>& at)
{
    bytes a = {1, fc, static_cast<std::uint8_t>(2 * n)};
    for (unsigned i = 0; i < n; ++i)
        a = a + be(at(static_cast<std::uint16_t>(addr + i)));
    return a;
}

bytes echo(const bytes& request)
{
    return bytes(request.begin(), request.begin() + 6);
}

bytes data_bytes(std::size_t n, std::uint8_t fill)
{
    return bytes(n, fill);
}

std::uint16_t hold_or_zero(unsigned a)
{
    return a >= 100 && a < 400 ? hold_at(a) : 0;
}
std::uint16_t input_or_zero(unsigned a)
{
    return (a >= 100 && a < 400) || a < 4 ? input_at(a) : 0;
}

struct case_t {
    const char* name;
    bytes request;                               // unit byte on, as the PDU processor sees it
    bytes answer;                                // empty: none
    std::function<bool(const test_board&)> then; // what the image must show after it
    bool tcp_only = false;                       // a frame no RS-485 line can carry
};

// The table for transport k (0 TCP, 1-4 the lines).
std::vector<case_t> battery(unsigned k)
{
    const auto c0 = static_cast<std::uint16_t>(2060 + 13 * k); // this transport's coils
    const auto r0 = static_cast<std::uint16_t>(3200 + 10 * k); // and holding registers
    auto coil = [](unsigned a) { return [a](const test_board& b) { return b.reg(1 + a); }; };
    auto hold = [](unsigned a) { return [a](const test_board& b) { return b.reg(HOLD_AREA.first + a); }; };
    auto is = [](auto get, std::uint16_t v) { return [get, v](const test_board& b) { return get(b) == v; }; };

    const bytes fc15_q1969 = req(15, 2127, 1969, bytes{247} + data_bytes(247, 0xFF));
    const bytes fc16_q123 = req(16, 3000, 123, bytes{246} + data_bytes(246, 0x22));
    const bytes fc16_q124 = req(16, 3500, 124, bytes{248} + data_bytes(248, 0x11));
    const bytes fc16_q127 = req(16, 3300, 127, bytes{254} + data_bytes(254, 0x33));
    const bytes fc15_small_count = req(15, c0, 9, bytes{1, 0xAA, 0x01});
    const bytes fc16_odd_count = req(16, r0, 2, bytes{3, 0x12, 0x34, 0x56, 0x78});
    const bytes fc15_wraps = req(15, 65535, 2, bytes{1, 0x02});
    return {
        // Quantity 0, and the limit plus one, for every function code.
        {"read coils, quantity 0", req(1, 20, 0), {1, 1, 0}, {}},
        {"read coils, 2000", req(1, 20, 2000), bits_answer(1, 20, 2000, coil_at), {}},
        {"read coils, 2001", req(1, 20, 2001), bits_answer(1, 20, 2001, coil_at), {}},
        {"read coils, 2041: as many as a one-byte count carries",
         req(1, 20, 2041),
         bits_answer(1, 20, 2040, coil_at),
         {}},
        {"read coils, 65535", req(1, 20, 65535), bits_answer(1, 20, 2040, coil_at), {}},
        {"read discrete inputs, quantity 0", req(2, 100, 0), {1, 2, 0}, {}},
        {"read discrete inputs, 2001", req(2, 100, 2001), bits_answer(2, 100, 2001, state_at), {}},
        {"read holding registers, quantity 0", req(3, 100, 0), {1, 3, 0}, {}},
        {"read holding registers, 126", req(3, 100, 126), regs_answer(3, 100, 126, hold_or_zero), {}},
        {"read holding registers, 128: served as 127", req(3, 100, 128), regs_answer(3, 100, 127, hold_or_zero), {}},
        {"read input registers, quantity 0", req(4, 100, 0), {1, 4, 0}, {}},
        {"read input registers, 128: served as 127", req(4, 100, 128), regs_answer(4, 100, 127, input_or_zero), {}},
        {"write coils, quantity 0", req(15, c0, 0, {0}), echo(req(15, c0, 0)), {}},
        {"write coils, quantity 0 without byte count", req(15, c0, 0), echo(req(15, c0, 0)), {}},
        {"write coils, 1969", fc15_q1969, echo(fc15_q1969),
         [](const test_board& b) { return b.reg(1 + 2127) == 1 && b.reg(1 + 4095) == 1; }},
        {"write registers, quantity 0", req(16, r0, 0, {0}), echo(req(16, r0, 0)), {}},
        {"write registers, quantity 0 without byte count", req(16, r0, 0), echo(req(16, r0, 0)), {}},
        {"write registers, 123", fc16_q123, echo(fc16_q123),
         [](const test_board& b) {
             return b.reg(HOLD_AREA.first + 3000) == 0x2222 && b.reg(HOLD_AREA.first + 3122) == 0x2222;
         }},
        {"write registers, 124", fc16_q124, echo(fc16_q124),
         [](const test_board& b) {
             return b.reg(HOLD_AREA.first + 3500) == 0x1111 && b.reg(HOLD_AREA.first + 3623) == 0x1111;
         }},
        {"write registers, 127: the most a byte count carries", fc16_q127, echo(fc16_q127), is(hold(3426), 0x3333)},
        // Byte counts that disagree with the quantity: the quantity counts.
        {"write coils, byte count too small for the bits", fc15_small_count, echo(fc15_small_count),
         [=](const test_board& b) { return b.reg(1 + c0) == 0 && b.reg(2u + c0) == 1 && b.reg(9u + c0) == 1; }},
        {"write registers, byte count not twice the registers", fc16_odd_count, echo(fc16_odd_count),
         [=](const test_board& b) {
             return b.reg(HOLD_AREA.first + r0) == 0x1234 && b.reg(HOLD_AREA.first + 1 + r0) == 0x5678;
         }},
        {"write coils, data shorter than the quantity", req(15, c0 + 9, 16, {2, 0xFF}), {}, is(coil(c0 + 9u), 0)},
        {"write registers, data shorter than the quantity",
         req(16, r0 + 2, 2, {4, 0x12, 0x34}),
         {},
         is(hold(r0 + 2u), 0)},
        // Shorter than the function code needs.
        {"read holding registers without quantity", bytes{1, 3, 0, 100}, {}, {}},
        {"read coils, quantity cut", bytes{1, 1, 0, 100, 0}, {}, {}},
        {"write single coil, value cut", bytes{1, 5} + be(c0 + 11) + bytes{0xFF}, {}, is(coil(c0 + 11u), 0)},
        {"write coils without byte count", req(15, c0 + 11, 8), {}, is(coil(c0 + 11u), 0)},
        // Address plus quantity past 65535 wraps to the start of the area.
        {"read input registers at 65530, 10", req(4, 65530, 10), regs_answer(4, 65530, 10, input_or_zero), {}},
        {"write coils at 65535, 2: the second is coil 1", fc15_wraps, echo(fc15_wraps), is(coil(0), 1)},
        // Values and codes nothing serves.
        {"write single coil 0x1234", req(5, c0 + 12, 0x1234), {}, is(coil(c0 + 12u), 0)},
        {"write single coil 0xFF00", req(5, c0 + 12, 0xFF00), echo(req(5, c0 + 12, 0xFF00)), is(coil(c0 + 12u), 1)},
        {"function code 0", req(0, 0, 1), {}, {}},
        {"function code 7", req(7, 0, 1), {}, {}},
        {"function code 43", req(43, 0, 1), {}, {}},
        {"function code 0x83, an exception's", req(0x83, 0, 1), {}, {}},
        {"function code 0x89", req(0x89, 0, 1), {}, {}},
        {"unit 0", req(3, 100, 1, {}, 0), {0, 3, 2, 0x40, 0x64}, {}},
        {"unit 255", req(3, 100, 1, {}, 255), {255, 3, 2, 0x40, 0x64}, {}},
    };
}

const bytes GOOD = req(3, 101, 2);
const bytes GOOD_ANSWER = {1, 3, 4, 0x40, 0x65, 0x40, 0x66};

} // namespace

class BadInput : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        board_options o;
        o.prepare = prepare_image;
        board = new test_board(o);
        ASSERT_TRUE(board->wait_tcp_ready()) << board->console();
        for (int n = 1; n <= 4; ++n)
            ASSERT_TRUE(board->wait_console("rs485-" + std::to_string(n) + " open device successful."));
    }
    static void TearDownTestSuite()
    {
        for (const auto& report : sanitizer_reports(board->console()))
            ADD_FAILURE() << report;
        delete board;
        board = nullptr;
    }
    static test_board* board;
};
test_board* BadInput::board = nullptr;

// Over TCP, one connection through the whole table.
TEST_F(BadInput, TableOverTcp)
{
    raw_master m(board->tcp_port());
    ASSERT_TRUE(m.ok());
    std::uint16_t tid = 0x100;
    for (const case_t& c : battery(0)) {
        SCOPED_TRACE(c.name);
        bytes want =
            c.answer.empty() ? bytes{std::uint8_t(tid >> 8), std::uint8_t(tid), 0, 0, 0, 0} : mbap(tid, c.answer);
        ASSERT_TRUE(m.put(mbap(tid, c.request)));
        EXPECT_EQ(m.get(want.size()), want);
        ++tid;
        ASSERT_TRUE(m.put(mbap(tid, GOOD)));
        EXPECT_EQ(m.get(6 + GOOD_ANSWER.size()), mbap(tid, GOOD_ANSWER)) << "the good request after it";
        ++tid;
        if (c.then) {
            EXPECT_TRUE(c.then(*board));
        }
    }
}

// On every RS-485 line at once, a line to each thread.
TEST_F(BadInput, TableOnEachLine)
{
    std::vector<std::string> faults[4];
    std::vector<std::thread> lines;
    for (int n = 1; n <= 4; ++n)
        lines.emplace_back([n, &faults] {
            raw_line line(*board, n);
            auto& out = faults[n - 1];
            if (!line.ok()) {
                out.push_back("cannot open the line");
                return;
            }
            for (const case_t& c : battery(static_cast<unsigned>(n))) {
                if (c.tcp_only)
                    continue;
                line.send(with_crc(c.request));
                if (c.answer.empty()) {
                    bytes got = line.receive(1, 400ms);
                    if (!got.empty())
                        out.push_back(std::string(c.name) + ": answered where nothing is due");
                } else {
                    bytes want = with_crc(c.answer);
                    bytes got = line.receive(want.size(), 5000ms);
                    // A loaded host can hold a frame's bytes up past a
                    // silence, which loses the frame as a gap on a real line
                    // would: a request that got no answer at all is sent
                    // again, up to three times in all. A wrong answer is
                    // never sent again.
                    for (int again = 0; again < 2 && got.empty(); ++again) {
                        line.send(with_crc(c.request));
                        got = line.receive(want.size(), 5000ms);
                    }
                    if (got != want)
                        out.push_back(std::string(c.name) + ": " + std::to_string(got.size()) +
                                      " bytes, not the answer due");
                }
                line.send(with_crc(GOOD));
                bytes good = line.receive(GOOD_ANSWER.size() + 2, 5000ms);
                for (int again = 0; again < 2 && good.empty(); ++again) {
                    line.send(with_crc(GOOD));
                    good = line.receive(GOOD_ANSWER.size() + 2, 5000ms);
                }
                if (good != with_crc(GOOD_ANSWER))
                    out.push_back(std::string(c.name) + ": the good request after it went unanswered");
                if (c.then && !c.then(*board))
                    out.push_back(std::string(c.name) + ": not in the image");
            }
        });
    for (auto& t : lines)
        t.join();
    for (int n = 0; n < 4; ++n)
        for (const auto& f : faults[n])
            ADD_FAILURE() << "line " << n + 1 << ": " << f;
}

namespace {

// A read of two registers (the good request) with its length field set to
// len and padding up to it: the PDU processor takes what it needs.
bytes padded_good(std::uint16_t tid, std::uint16_t len)
{
    bytes body = GOOD;
    body.resize(std::max<std::size_t>(len, GOOD.size()), 0xEE);
    bytes f = mbap(tid, body);
    f[4] = static_cast<std::uint8_t>(len >> 8);
    f[5] = static_cast<std::uint8_t>(len);
    return f;
}

// Byte strings one after another (reserving first keeps g++ 12 from a
// false out-of-bounds warning on short vectors).
bytes cat(std::initializer_list<bytes> parts)
{
    bytes all;
    std::size_t n = 0;
    for (const bytes& p : parts)
        n += p.size();
    all.reserve(n);
    for (const bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

struct tcp_case_t {
    const char* name;
    bytes sent;
    bytes reply; // exact, before anything else
    bool closes; // then the connection is closed
};

} // namespace

TEST_F(BadInput, MbapFieldsAndSegments)
{
    const bytes header0 = {0x00, 0x07, 0x00, 0x00, 0x00, 0x00};
    const std::vector<tcp_case_t> cases = {
        {"length 0", padded_good(7, 0), {}, true},
        {"length 1", padded_good(7, 1), {}, true},
        {"length 2: unit and function code only", bytes{0, 7, 0, 0, 0, 2, 1, 3}, header0, false},
        {"length 253", padded_good(7, 253), mbap(7, GOOD_ANSWER), false},
        {"length 254", padded_good(7, 254), mbap(7, GOOD_ANSWER), false},
        {"length 255", padded_good(7, 255), mbap(7, GOOD_ANSWER), false},
        {"length 1018, the longest that fits", padded_good(7, 1018), mbap(7, GOOD_ANSWER), false},
        {"length 1019", padded_good(7, 1019), {}, true},
        {"length 65535", padded_good(7, 65535), {}, true},
        {"protocol identifier 0x1234", mbap(7, GOOD, 0x1234), mbap(7, GOOD_ANSWER, 0x1234), false},
        {"protocol identifier 0xFFFF", mbap(7, GOOD, 0xFFFF), mbap(7, GOOD_ANSWER, 0xFFFF), false},
        {"unknown function code, then a good frame, in one segment",
         cat({bytes{0, 7, 0, 0, 0, 5, 1, 43, 0x0E, 1, 0}, mbap(8, GOOD)}), cat({header0, mbap(8, GOOD_ANSWER)}), false},
        {"a good frame, then a length no request has, in one segment", mbap(7, GOOD) + padded_good(8, 0),
         mbap(7, GOOD_ANSWER), true},
    };
    for (const tcp_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        raw_master m(board->tcp_port());
        ASSERT_TRUE(m.ok());
        ASSERT_TRUE(m.put(c.sent));
        if (!c.reply.empty()) {
            EXPECT_EQ(m.get(c.reply.size()), c.reply);
        }
        if (c.closes) {
            EXPECT_TRUE(m.closed_by_peer());
        } else {
            ASSERT_TRUE(m.put(mbap(9, GOOD)));
            EXPECT_EQ(m.get(6 + GOOD_ANSWER.size()), mbap(9, GOOD_ANSWER)) << "the good request after it";
        }
        raw_master next(board->tcp_port());
        ASSERT_TRUE(next.put(mbap(10, GOOD)));
        EXPECT_EQ(next.get(6 + GOOD_ANSWER.size()), mbap(10, GOOD_ANSWER)) << "a new master after it";
    }
}

TEST_F(BadInput, FrameStoppedPartWayWhileOthersAreServed)
{
    raw_master slow(board->tcp_port()), other(board->tcp_port());
    const bytes frame = mbap(0x55, GOOD);
    ASSERT_TRUE(slow.put(bytes(frame.begin(), frame.begin() + 7)));
    // Across a heartbeat tick or two, the other master is served meanwhile.
    for (std::uint16_t t = 0; t < 20; ++t) {
        ASSERT_TRUE(other.put(mbap(t, GOOD)));
        ASSERT_EQ(other.get(6 + GOOD_ANSWER.size()), mbap(t, GOOD_ANSWER)) << t;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(slow.get_some(100ms).empty()) << "half a frame was answered";
    ASSERT_TRUE(slow.put(bytes(frame.begin() + 7, frame.end())));
    EXPECT_EQ(slow.get(6 + GOOD_ANSWER.size()), mbap(0x55, GOOD_ANSWER));
}

namespace {

struct line_case_t {
    const char* name;
    std::vector<bytes> pieces; // written one after another, gap apart on the line
    std::chrono::milliseconds gap;
    bytes reply; // what comes back for all of it
};

} // namespace

TEST_F(BadInput, StrayBytesBadCrcsAndCutFramesOnEachLine)
{
    const bytes good = with_crc(GOOD), answer = with_crc(GOOD_ANSWER);
    bytes bad_crc = good;
    bad_crc.back() ^= 0x01;
    const bytes cut(good.begin(), good.begin() + 4);
    const std::vector<line_case_t> cases = {
        {"a stray byte, then a good frame", {{0x55}, good}, 100ms, answer},
        {"a wrong CRC, then a good frame", {bad_crc, good}, 100ms, answer},
        {"a frame cut after 4 bytes, then a good frame", {cut, good}, 100ms, answer},
        {"a frame cut after 4 bytes, then soon a good frame", {cut, good}, 20ms, answer},
        {"600 bytes of noise, then a good frame", {bytes(600, 0xAA), good}, 100ms, answer},
        {"two good frames back to back", {good + good}, 0ms, answer + answer},
        {"a stray byte glued to a frame: nothing", {bytes{0x55} + good}, 0ms, {}},
    };
    std::vector<std::string> faults[4];
    std::vector<std::thread> lines;
    for (int n = 1; n <= 4; ++n)
        lines.emplace_back([&, n] {
            raw_line line(*board, n);
            auto& out = faults[n - 1];
            for (const line_case_t& c : cases) {
                // A case that is due an answer and got none at all is sent
                // again, pieces, gaps and all, as a master sends its request
                // again: a busy host can close the silence between the junk
                // and the good frame, as a late reader would on the board,
                // and the frame is then lost with the junk. Such a send, the
                // good frame never a frame of its own on the console, does
                // not count as a try; three that count are made, out of 12
                // sends at most. A wrong answer is a fault at once.
                const std::string good_alone =
                    "recv rs485-" + std::to_string(n) + ":" + std::to_string(good.size()) + "\n";
                bytes got;
                bool split = false; // the last send was split by the line
                for (int tries = 0, sent = 0; tries < 3 && sent < 12; ++sent) {
                    const std::size_t alone_before = board->console_count(good_alone);
                    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
                        line.send(c.pieces[i]);
                        // The line takes 10 bit times a byte at 9600 baud.
                        if (i + 1 < c.pieces.size())
                            std::this_thread::sleep_for(c.gap + std::chrono::microseconds(c.pieces[i].size() * 1042));
                    }
                    if (c.reply.empty()) {
                        got = line.receive(1, 500ms);
                        // The other way round: the tty layer held the stray
                        // byte's neighbour up on a busy host, a silence came
                        // between them, and the frame was served alone (its
                        // line on the console). Such a send is drained and
                        // made again; a glued one must get nothing.
                        if (!got.empty() &&
                            wait_until([&] { return board->console_count(good_alone) > alone_before; }, 5s)) {
                            (void)line.receive(answer.size() - got.size(), 5000ms);
                            got.clear();
                            split = true;
                            continue;
                        }
                        split = false;
                        break;
                    }
                    got = line.receive(c.reply.size(), 5000ms);
                    if (!got.empty())
                        break;
                    tries += board->console_count(good_alone) > alone_before ? 1 : 0;
                }
                if (split)
                    out.push_back(std::string(c.name) + ": the line split every send");
                else if (got != c.reply)
                    out.push_back(std::string(c.name) + ": " + std::to_string(got.size()) + " bytes back, not " +
                                  std::to_string(c.reply.size()));
                line.send(good);
                bytes after = line.receive(answer.size(), 5000ms);
                if (after.empty()) {
                    line.send(good);
                    after = line.receive(answer.size(), 5000ms);
                }
                if (after != answer)
                    out.push_back(std::string(c.name) + ": the good request after it went unanswered");
            }
        });
    for (auto& t : lines)
        t.join();
    for (int n = 0; n < 4; ++n)
        for (const auto& f : faults[n])
            ADD_FAILURE() << "line " << n + 1 << ": " << f;
}
