// RTU frame delimiter with an injected clock: silence, early end on a whole
// request with a right CRC, overlong frames.
#include <gtest/gtest.h>

#include <vector>

#include "support/rtu_crc.hpp"
#include "task/rtu_frame.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

const bytes READ = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
constexpr std::uint32_t SILENCE = 3646; // 3.5 characters of 10 bits at 9600 baud

struct delimiter {
    rtu_rx_t rx;
    std::vector<bytes> frames;
    delimiter() { rtu_rx_init(rx, SILENCE); }

    // Feeds bytes one at a time, step_us apart, starting at t.
    void trickle(const bytes& b, std::int64_t t, std::int64_t step_us)
    {
        for (std::uint8_t c : b) {
            feed({c}, t);
            t += step_us;
        }
    }
    void feed(const bytes& b, std::int64_t t)
    {
        std::span<const std::uint8_t> rest(b);
        while (!rest.empty()) {
            std::size_t used = rtu_rx_feed(rx, rest, t);
            ASSERT_GT(used, 0u);
            rest = rest.subspan(used);
            if (rx.ready)
                frames.emplace_back(rtu_rx_frame(rx).begin(), rtu_rx_frame(rx).end());
        }
    }
    bool expire(std::int64_t t)
    {
        if (!rtu_rx_expire(rx, t))
            return false;
        frames.emplace_back(rtu_rx_frame(rx).begin(), rtu_rx_frame(rx).end());
        return true;
    }
};

TEST(RtuFrame, SilenceFollowsTheLine)
{
    EXPECT_EQ(rtu_silence_us(9600, 10), 3646u);
    EXPECT_EQ(rtu_silence_us(9600, 11), 4011u);
    EXPECT_EQ(rtu_silence_us(1200, 10), 29167u);
    EXPECT_EQ(rtu_silence_us(19200, 10), 1823u);
    EXPECT_EQ(rtu_silence_us(38400, 10), 1750u);
    EXPECT_EQ(rtu_silence_us(115200, 11), 1750u);
}

TEST(RtuFrame, WholeRequestsEndAtTheirLastByte)
{
    struct row {
        const char* what;
        bytes frame;
    };
    const row rows[] = {
        {"read holding", READ},
        {"write single coil", with_crc({0x11, 0x05, 0x00, 0xAC, 0xFF, 0x00})},
        {"write registers", with_crc({0x22, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02})},
        {"write coils", with_crc({0x01, 0x0F, 0x00, 0x13, 0x00, 0x0A, 0x02, 0xCD, 0x01})},
        {"write no registers", with_crc({0x01, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00})},
    };
    for (const row& r : rows) {
        delimiter d;
        // One byte per character time at 9600, as the line delivers them.
        d.trickle(r.frame, 1000, 1042);
        ASSERT_EQ(d.frames.size(), 1u) << r.what;
        EXPECT_EQ(d.frames[0], r.frame) << r.what;
        EXPECT_EQ(rtu_rx_deadline(d.rx), -1) << r.what;
        EXPECT_FALSE(d.expire(1'000'000)) << r.what;
    }
}

TEST(RtuFrame, OtherFramesEndAtTheSilence)
{
    struct row {
        const char* what;
        bytes frame;
        bool held; // a request short of its length
    };
    const row rows[] = {
        {"one bit changed", {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0B}, false},
        {"unsupported function", with_crc({0x01, 0x2B, 0x0E, 0x01, 0x00}), false},
        {"least frame", {0x01, 0x2B, 0x0E, 0x01}, false},
        {"single byte", {0x55}, true},
        {"longer than its function code", with_crc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00}), false},
        {"short read", {0x01, 0x03, 0x00}, true},
        {"short write, no count yet", {0x01, 0x10, 0x00, 0x01}, true},
        {"byte count beyond the bytes", with_crc({0x01, 0x10, 0x00, 0x01, 0x00, 0x01, 0x04, 0x00, 0x07}), true},
    };
    for (const row& r : rows) {
        delimiter d;
        d.trickle(r.frame, 0, 1000);
        const std::int64_t last = static_cast<std::int64_t>(r.frame.size() - 1) * 1000;
        const std::int64_t end = last + (r.held ? RTU_HOLD_US : SILENCE);
        EXPECT_TRUE(d.frames.empty()) << r.what;
        if (r.held) {
            EXPECT_FALSE(d.expire(last + SILENCE)) << r.what;
        }
        EXPECT_EQ(rtu_rx_deadline(d.rx), end) << r.what;
        EXPECT_FALSE(d.expire(end - 1)) << r.what;
        EXPECT_TRUE(d.expire(end)) << r.what;
        ASSERT_EQ(d.frames.size(), 1u) << r.what;
        EXPECT_EQ(d.frames[0], r.frame) << r.what;
        EXPECT_EQ(rtu_rx_deadline(d.rx), -1) << r.what;
    }
}

TEST(RtuFrame, GapsAndPieces)
{
    // A piece, a pause shorter than the silence, the rest: one frame.
    delimiter d;
    d.feed({READ.begin(), READ.begin() + 3}, 0);
    EXPECT_FALSE(d.expire(SILENCE - 1));
    d.feed({READ.begin() + 3, READ.end()}, SILENCE - 1);
    ASSERT_EQ(d.frames.size(), 1u);
    EXPECT_EQ(d.frames[0], READ);

    // Pauses past the silence, inside a request: held, and served when the
    // rest comes within the hold.
    delimiter h;
    h.feed({READ.begin(), READ.begin() + 3}, 0);
    EXPECT_FALSE(h.expire(SILENCE));
    h.feed({READ.begin() + 3, READ.begin() + 5}, RTU_HOLD_US - 1);
    EXPECT_FALSE(h.expire(2 * RTU_HOLD_US - 2));
    h.feed({READ.begin() + 5, READ.end()}, 2 * RTU_HOLD_US - 2);
    ASSERT_EQ(h.frames.size(), 1u);
    EXPECT_EQ(h.frames[0], READ);

    // Past the hold the piece is a frame of its own, and so is the rest.
    delimiter e;
    e.feed({READ.begin(), READ.begin() + 3}, 0);
    EXPECT_FALSE(e.expire(SILENCE));
    EXPECT_TRUE(e.expire(RTU_HOLD_US));
    e.feed({READ.begin() + 3, READ.end()}, RTU_HOLD_US + 10);
    EXPECT_TRUE(e.expire(RTU_HOLD_US + 10 + SILENCE));
    ASSERT_EQ(e.frames.size(), 2u);
    EXPECT_EQ(e.frames[0].size(), 3u);
    EXPECT_EQ(e.frames[1].size(), 5u);

    // A late look at the line after bytes came on: they continue the frame,
    // since the line was not seen quiet.
    delimiter f;
    f.feed({READ.begin(), READ.begin() + 4}, 0);
    f.feed({READ.begin() + 4, READ.end()}, 50 * SILENCE);
    ASSERT_EQ(f.frames.size(), 1u);
    EXPECT_EQ(f.frames[0], READ);
}

TEST(RtuFrame, HeldBytesGiveWayToARequestOfItsOwn)
{
    const bytes write = with_crc({0x01, 0x06, 0x00, 0x01, 0x00, 0x03});
    const bytes write16 = with_crc({0x01, 0x10, 0x00, 0x01, 0x00, 0x01, 0x02, 0x00, 0x07});
    struct row {
        const char* what;
        bytes held;
        bytes next;
    };
    const row rows[] = {
        {"next ends first", {0x01, 0x10, 0x00, 0x01, 0x00, 0x0A, 0x14, 0x00}, READ},
        {"held one reaches its length first", {0x01, 0x03, 0x00, 0x00, 0x00}, write16},
        {"same length", {0x01, 0x03, 0x00}, write},
    };
    for (const row& r : rows) {
        delimiter d;
        d.feed(r.held, 0);
        EXPECT_FALSE(d.expire(SILENCE)) << r.what;
        d.trickle(r.next, SILENCE + 100, 100);
        ASSERT_EQ(d.frames.size(), 1u) << r.what;
        EXPECT_EQ(d.frames[0], r.next) << r.what;
        EXPECT_EQ(rtu_rx_deadline(d.rx), -1) << r.what;
    }

    // Neither whole, and still short together: held again, and at the end
    // of that hold the bytes after the first are the frame.
    delimiter n;
    n.feed({0x01, 0x03, 0x00}, 0);
    EXPECT_FALSE(n.expire(SILENCE));
    n.feed({0x07, 0x2B, 0x01}, SILENCE + 100);
    EXPECT_FALSE(n.expire(2 * SILENCE + 100));
    EXPECT_FALSE(n.expire(SILENCE + 99 + RTU_HOLD_US));
    EXPECT_TRUE(n.expire(SILENCE + 100 + RTU_HOLD_US));
    ASSERT_EQ(n.frames.size(), 1u);
    EXPECT_EQ(n.frames[0], (bytes{0x07, 0x2B, 0x01}));

    // The request after a hold comes in pieces itself, a gap between them:
    // held again, the frame is still the request that began after the first
    // hold, not its last piece.
    delimiter p;
    p.feed({0x01, 0x03, 0x00, 0x00}, 0);
    EXPECT_FALSE(p.expire(SILENCE));
    p.feed({READ.begin(), READ.begin() + 3}, SILENCE + 100);
    EXPECT_FALSE(p.expire(2 * SILENCE + 100));
    p.feed({READ.begin() + 3, READ.end()}, 3 * SILENCE);
    ASSERT_EQ(p.frames.size(), 1u);
    EXPECT_EQ(p.frames[0], READ);

    // A request whose byte count disagrees with its quantity, held at a gap
    // inside it: at the silence its right CRC makes all of it the frame,
    // whether its length says more bytes (quantity 0 without a byte count)
    // or fewer (a byte count too small for the bits) than came.
    const bytes no_count = with_crc({0x01, 0x0F, 0x00, 0x00, 0x00, 0x00});
    const bytes small_count = with_crc({0x01, 0x0F, 0x00, 0x00, 0x00, 0x10, 0x01, 0xFF, 0xFF});
    for (const bytes& r : {no_count, small_count}) {
        delimiter c;
        c.feed({r.begin(), r.begin() + 4}, 0);
        EXPECT_FALSE(c.expire(SILENCE));
        c.feed({r.begin() + 4, r.end()}, SILENCE + 100);
        c.expire(2 * SILENCE + 100);
        c.expire(SILENCE + 100 + RTU_HOLD_US);
        ASSERT_EQ(c.frames.size(), 1u);
        EXPECT_EQ(c.frames[0], r);
    }
}

TEST(RtuFrame, SeveralFramesInOneChunk)
{
    bytes chunk = READ;
    const bytes write = with_crc({0x01, 0x06, 0x00, 0x01, 0x00, 0x03});
    chunk.insert(chunk.end(), write.begin(), write.end());
    chunk.push_back(0x01); // start of a third
    delimiter d;
    d.feed(chunk, 100);
    ASSERT_EQ(d.frames.size(), 2u);
    EXPECT_EQ(d.frames[0], READ);
    EXPECT_EQ(d.frames[1], write);
    EXPECT_EQ(rtu_rx_deadline(d.rx), 100 + SILENCE);
    EXPECT_FALSE(d.expire(100 + SILENCE));
    EXPECT_TRUE(d.expire(100 + RTU_HOLD_US));
    EXPECT_EQ(d.frames.back(), bytes{0x01});
    EXPECT_EQ(rtu_rx_feed(d.rx, {}, 0), 0u);
}

TEST(RtuFrame, LongestFramesAndBeyond)
{
    // RTU_MAX_FRAME bytes is still a frame.
    delimiter d;
    bytes full(RTU_MAX_FRAME, 0x42);
    d.feed(full, 0);
    EXPECT_TRUE(d.expire(SILENCE));
    ASSERT_EQ(d.frames.size(), 1u);
    EXPECT_EQ(d.frames[0].size(), RTU_MAX_FRAME);

    // Beyond it, everything up to the silence goes, even a whole request at
    // its end; the line then works as before.
    delimiter e;
    bytes junk(RTU_MAX_FRAME + 44, 0x42);
    junk.insert(junk.end(), READ.begin(), READ.end());
    e.feed(junk, 0);
    e.feed(READ, 10);
    EXPECT_TRUE(e.frames.empty());
    EXPECT_FALSE(e.expire(10 + SILENCE));
    EXPECT_TRUE(e.frames.empty());
    e.feed(READ, 20 + SILENCE);
    ASSERT_EQ(e.frames.size(), 1u);
    EXPECT_EQ(e.frames[0], READ);

    // The longest write request: 127 registers, 263 bytes.
    bytes w = {0x01, 0x10, 0x00, 0x00, 0x00, 127, 254};
    w.resize(7 + 254, 0x5A);
    w = with_crc(w);
    ASSERT_EQ(w.size(), 263u);
    delimiter f;
    f.trickle(w, 0, 87);
    ASSERT_EQ(f.frames.size(), 1u);
    EXPECT_EQ(f.frames[0], w);
}

} // namespace
