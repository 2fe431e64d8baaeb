// Modbus TCP framing of one connection: frames split and joined across
// receives, the output bound, lost framing, pending output.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/modbus.hpp"
#include "task/tcp_conn.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

// An MBAP frame with its length field filled in.
bytes frame(std::uint16_t tid, std::uint16_t pid, bytes unit_and_pdu)
{
    auto len = static_cast<std::uint16_t>(unit_and_pdu.size());
    // Byte by byte into a frame of its final size: g++ 12 at -O3 takes the
    // library's copies here for out-of-bounds ones (-Warray-bounds,
    // -Wstringop-overflow), a known false report.
    bytes f = {std::uint8_t(tid >> 8), std::uint8_t(tid),      std::uint8_t(pid >> 8),
               std::uint8_t(pid),      std::uint8_t(len >> 8), std::uint8_t(len)};
    f.resize(6 + unit_and_pdu.size());
    for (std::size_t i = 0; i < unit_and_pdu.size(); ++i)
        f[6 + i] = unit_and_pdu[i];
    return f;
}

bytes join(std::initializer_list<bytes> parts)
{
    bytes all;
    for (const bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A connection whose socket takes everything: collects the output and the
// size of every round of it.
struct wire {
    std::unique_ptr<tcp_conn_t> c = std::make_unique<tcp_conn_t>();
    bytes out;
    std::vector<std::size_t> rounds;
    wire() { tcp_conn_reset(*c); }

    void drain()
    {
        for (auto p = tcp_tx_pending(*c); !p.empty(); p = tcp_tx_pending(*c)) {
            rounds.push_back(p.size());
            out.insert(out.end(), p.begin(), p.end());
            tcp_sent(*c, p.size());
        }
    }
    // Returns the bytes the connection would not take (after lost framing).
    std::size_t feed(const bytes& in)
    {
        std::size_t at = 0;
        while (at < in.size()) {
            std::size_t n = tcp_feed(*c, std::span(in).subspan(at));
            at += n;
            drain();
            if (n == 0)
                break;
        }
        return in.size() - at;
    }
};

class TcpFraming : public testing::Test {
protected:
    std::vector<std::uint16_t> fram = std::vector<std::uint16_t>(65536);
    void SetUp() override { modbus_init(fram.data()); }
};

const bytes READ3 = frame(1, 0, {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03});
const bytes READ3_ACK = frame(1, 0, {0x11, 0x03, 0x06, 0, 0, 0, 0, 0, 0});
const bytes WRITE6 = frame(2, 0x1234, {0xFF, 0x06, 0x00, 0x01, 0xBE, 0xEF});
const bytes WRITE6_ACK = WRITE6;

} // namespace

TEST_F(TcpFraming, EverySplitOfTwoFramesGivesBothRepliesInOrder)
{
    const bytes stream = join({READ3, WRITE6});
    const bytes expected = join({READ3_ACK, WRITE6_ACK});
    {
        wire w;
        w.feed(stream);
        EXPECT_EQ(w.out, expected);
        EXPECT_EQ(w.rounds.size(), 1u) << "both replies in one send";
    }
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        wire w;
        w.feed(bytes(stream.begin(), stream.begin() + cut));
        w.feed(bytes(stream.begin() + cut, stream.end()));
        EXPECT_EQ(w.out, expected) << "cut at " << cut;
    }
    // One byte at a time: each reply as soon as its frame is whole.
    wire w;
    for (std::size_t k = 0; k < stream.size(); ++k) {
        w.feed({stream[k]});
        std::size_t answered = k + 1 < READ3.size() ? 0 : k + 1 < stream.size() ? READ3_ACK.size() : expected.size();
        EXPECT_EQ(w.out.size(), answered) << "after byte " << k;
    }
    EXPECT_EQ(w.out, expected);
}

TEST_F(TcpFraming, HeaderOnlyAnswers)
{
    struct row {
        const char* what;
        bytes request, reply;
    };
    const row rows[] = {
        {"unsupported function code", frame(0x0A0B, 0x1234, {0x01, 43, 0x0E, 0x01, 0x00}), frame(0x0A0B, 0x1234, {})},
        {"bad write-single-coil value", frame(7, 0, {0x01, 0x05, 0x00, 0x00, 0x12, 0x34}), frame(7, 0, {})},
        {"frame too short for its function code", frame(8, 0, {0x01, 0x03}), frame(8, 0, {})},
    };
    for (const row& r : rows) {
        wire w;
        w.feed(join({r.request, READ3}));
        EXPECT_EQ(w.out, join({r.reply, READ3_ACK})) << r.what;
        EXPECT_EQ(r.reply.size(), 6u);
    }
}

// A request of a served code cut before its address and quantity end never
// reaches the answerer that stands in for the processor (port 802's role check): the
// framing answers it with the header alone. Whole requests, and codes not
// served (the answerer's to judge), do reach it.
TEST_F(TcpFraming, ShortRequestsNeverReachTheAnswerer)
{
    struct row {
        const char* what;
        bytes request;
        bool reaches;
    };
    const row rows[] = {
        {"unit and code alone", {0x01, 0x03}, false},
        {"read without its quantity's low byte", {0x01, 0x03, 0x00, 0x00, 0x00}, false},
        {"multiple write without its quantity's low byte", {0x01, 0x10, 0x00, 0x00, 0x00}, false},
        {"multiple write without its byte count", {0x01, 0x10, 0x00, 0x00, 0x00, 0x00}, true},
        {"single write, whole", {0x01, 0x06, 0x00, 0x00, 0x00, 0x01}, true},
        {"multiple write up to its byte count", {0x01, 0x10, 0x00, 0x00, 0x00, 0x01, 0x02}, true},
        {"code not served", {0x01, 0x2B}, true},
    };
    // Refuses everything it is asked, with a one-byte answer, and counts.
    static int asked;
    const pdu_answer_t refuse = [](const void*, std::span<const std::uint8_t> command, std::span<std::uint8_t> ack) {
        ++asked;
        ack[0] = command[0];
        return std::uint16_t{1};
    };
    for (const row& r : rows) {
        asked = 0;
        const bytes in = frame(9, 0, r.request);
        bytes out(TCP_OUT_SIZE);
        const modbus_ack_t a = make_modbus_ack(in, out, refuse);
        EXPECT_EQ(a.consumed, in.size()) << r.what;
        EXPECT_EQ(asked, r.reaches ? 1 : 0) << r.what;
        out.resize(a.produced);
        EXPECT_EQ(out, frame(9, 0, r.reaches ? bytes{0x01} : bytes{})) << r.what;
    }
}

TEST_F(TcpFraming, UnitIdentifiersAreCopied)
{
    for (int u : {0x00, 0x01, 0xFF}) {
        auto unit = static_cast<std::uint8_t>(u);
        wire w;
        w.feed(frame(3, 0, {unit, 0x03, 0x00, 0x00, 0x00, 0x01}));
        EXPECT_EQ(w.out, frame(3, 0, {unit, 0x03, 0x02, 0x00, 0x00})) << int(unit);
    }
}

TEST_F(TcpFraming, LengthNoRequestCanHaveClosesAfterTheFramesBefore)
{
    for (int len : {0, 1, MBAP_LEN_MAX + 1, 0xFFFF}) {
        wire w;
        bytes bad = {0, 9, 0, 0, std::uint8_t(len >> 8), std::uint8_t(len), 0x01, 0x03, 0, 0, 0, 1};
        std::size_t left = w.feed(join({READ3, bad, WRITE6}));
        EXPECT_EQ(w.out, READ3_ACK) << len;
        EXPECT_TRUE(w.c->broken) << len;
        EXPECT_TRUE(tcp_rx_room(*w.c).empty()) << len;
        EXPECT_EQ(tcp_feed(*w.c, READ3), 0u);
        EXPECT_LE(left, bad.size() + WRITE6.size());
    }
    // The longest request there is still is one.
    bytes regs(MBAP_LEN_MAX - 7, 0);
    bytes pdu = {0x01, 0x10, 0x00, 0x00, 0x01, 0xF8, 0xF0};
    pdu.insert(pdu.end(), regs.begin(), regs.end());
    ASSERT_EQ(pdu.size(), MBAP_LEN_MAX);
    wire w;
    w.feed(join({frame(4, 0, pdu), READ3}));
    EXPECT_FALSE(w.c->broken);
    EXPECT_EQ(w.out, join({frame(4, 0, {0x01, 0x10, 0x00, 0x00, 0x01, 0xF8}), READ3_ACK}));
}

TEST_F(TcpFraming, RepliesBeyondTheOutputBufferComeInLaterRoundsNoneDropped)
{
    // 85 reads of 125 registers in one receive ask for 85 x 259 bytes.
    bytes stream, expected;
    bytes values(250, 0);
    for (std::uint16_t t = 0; t < 85; ++t) {
        stream = join({stream, frame(t, 0, {0x01, 0x03, 0x00, 0x00, 0x00, 125})});
        bytes ack = {0x01, 0x03, 250};
        ack.insert(ack.end(), values.begin(), values.end());
        expected = join({expected, frame(t, 0, ack)});
    }
    ASSERT_LE(stream.size(), TCP_BUF_SIZE);
    wire w;
    EXPECT_EQ(tcp_feed(*w.c, stream), stream.size());
    w.drain();
    EXPECT_EQ(w.out, expected);
    for (std::size_t r : w.rounds)
        EXPECT_LE(r, TCP_BUF_SIZE);
}

TEST_F(TcpFraming, PendingOutputStopsReadingUntilSent)
{
    wire w;
    EXPECT_EQ(tcp_feed(*w.c, join({READ3, WRITE6})), READ3.size() + WRITE6.size());
    EXPECT_TRUE(tcp_rx_room(*w.c).empty());
    EXPECT_EQ(tcp_feed(*w.c, READ3), 0u);
    // A short send leaves exactly the rest.
    tcp_sent(*w.c, 5);
    auto rest = tcp_tx_pending(*w.c);
    const bytes both = join({READ3_ACK, WRITE6_ACK});
    EXPECT_EQ(bytes(rest.begin(), rest.end()), bytes(both.begin() + 5, both.end()));
    EXPECT_TRUE(tcp_rx_room(*w.c).empty());
    tcp_sent(*w.c, rest.size());
    EXPECT_TRUE(tcp_tx_pending(*w.c).empty());
    EXPECT_EQ(tcp_rx_room(*w.c).size(), TCP_BUF_SIZE);
    // The write reached the image.
    w.feed(frame(5, 0, {0x01, 0x03, 0x00, 0x01, 0x00, 0x01}));
    EXPECT_EQ(w.out, frame(5, 0, {0x01, 0x03, 0x02, 0xBE, 0xEF}));
}

namespace {

// The input side alone, answered into a shared output buffer as the TCP
// server does: 84 pipelined reads of 125 registers in one receive come out
// in rounds of whole replies, in order, none lost; a bad length after them
// ends the input for good.
TEST_F(TcpFraming, SharedOutputRoundsKeepOrderUpToLostFraming)
{
    bytes stream, expected;
    bytes ack = {0x01, 0x03, 250};
    ack.resize(3 + 250, 0);
    for (std::uint16_t t = 0; t < 84; ++t) {
        stream = join({stream, frame(t, 0, {0x01, 0x03, 0x00, 0x00, 0x00, 125})});
        expected = join({expected, frame(t, 0, ack)});
    }
    bytes bad = frame(99, 0, {0x01, 0x03});
    bad[5] = 1; // length 1: no request is that short
    stream = join({stream, bad});
    ASSERT_LE(stream.size(), TCP_BUF_SIZE);

    auto rx = std::make_unique<tcp_rx_t>();
    tcp_rx_reset(*rx);
    std::span<std::uint8_t> room = tcp_rx_room(*rx);
    ASSERT_EQ(room.size(), TCP_BUF_SIZE);
    std::copy(stream.begin(), stream.end(), room.begin());
    rx->len = static_cast<std::uint16_t>(stream.size());

    std::vector<std::uint8_t> shared(TCP_OUT_SIZE);
    bytes out;
    std::size_t rounds = 0;
    for (std::size_t n = tcp_rx_answer(*rx, shared); n != 0; n = tcp_rx_answer(*rx, shared)) {
        ASSERT_LE(n, TCP_OUT_SIZE);
        out.insert(out.end(), shared.begin(), shared.begin() + static_cast<long>(n));
        ++rounds;
    }
    EXPECT_EQ(out, expected);
    EXPECT_EQ(rounds, (84 + 14) / 15u); // 15 of the longest replies fit a round
    EXPECT_TRUE(rx->broken);
    EXPECT_TRUE(tcp_rx_room(*rx).empty());
    EXPECT_EQ(tcp_rx_answer(*rx, shared), 0u);
}

} // namespace
