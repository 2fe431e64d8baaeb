// Radio API frames, and the supervisor's exchanges with a scripted module on
// a socket pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "drivers/board.hpp"
#include "drivers/io_driver.hpp"
#include "support/board_fixture.hpp"
#include "task/zb_proto.hpp"
#include "task/zb_task.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

// The checksum is 0xFF minus the low byte of the sum of the frame data. Here 08+01+41+50+01 = 9B,
// and FF-9B = 64; in the reply below, 88+01+41+50+00 = 11A, whose low byte 1A gives E5.
const bytes AP1_FRAME = {0x7E, 0x00, 0x05, 0x08, 0x01, 0x41, 0x50, 0x01, 0x64};
const bytes AP_REPLY = {0x7E, 0x00, 0x05, 0x88, 0x01, 0x41, 0x50, 0x00, 0xE5};

bytes str(const std::string& s)
{
    return {s.begin(), s.end()};
}

// A frame with a correct checksum around the given frame data.
bytes frame(const bytes& data)
{
    // Four bytes surround the data: the start byte, two length bytes and the checksum.
    bytes f(data.size() + 4);
    f[0] = 0x7E;
    // The length goes out high byte first and counts the frame data alone: five bytes of data give
    // 00 05, 256 bytes give 01 00.
    f[1] = static_cast<std::uint8_t>(data.size() >> 8);
    f[2] = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), f.begin() + 3);
    f.back() = ARC(data.data(), static_cast<std::uint16_t>(data.size()));
    return f;
}

} // namespace

TEST(ZbProto, Checksum)
{
    // With no data the sum is 0, so the result is 0xFF, and the null pointer must not be read.
    EXPECT_EQ(ARC(nullptr, 0), 0xFF);
    const bytes data = {0x08, 0x01, 0x41, 0x50, 0x01};
    EXPECT_EQ(ARC(data.data(), 5), 0x64);
    // Data plus a right checksum sums to 0xFF in its low byte, so running the same function over
    // both gives 0. That lets a receiver check a frame without picking the checksum out.
    EXPECT_EQ(ARC(&AP_REPLY[3], 6), 0) << "over data and checksum";
}

TEST(ZbProto, BuildsAtCommandFrames)
{
    std::array<std::uint8_t, 256> tx{};
    const bytes ap1 = {'A', 'P', 0x01};
    // Three command bytes, plus type and identifier, plus the four framing bytes make 9, which is
    // the return value.
    ASSERT_EQ(zb_tx_AT(ap1, tx), 9);
    EXPECT_EQ(bytes(tx.begin(), tx.begin() + 9), AP1_FRAME);
    EXPECT_EQ(zb_rx(std::span(tx).first(9)), ZB_AT_COMMAND);

    std::array<std::uint8_t, 300> big{};
    const bytes cmd254(254, 'x');
    // 254 command bytes and the two bytes before them make 256 bytes of frame data, the first size
    // that needs the high length byte. With the framing the total is 260.
    ASSERT_EQ(zb_tx_AT(cmd254, big), 260);
    EXPECT_EQ(big[1], 0x01);
    EXPECT_EQ(big[2], 0x00);
    EXPECT_EQ(zb_rx(std::span(big).first(260)), ZB_AT_COMMAND);

    // No room, or more than a length byte can carry: nothing is built.
    EXPECT_EQ(zb_tx_AT(ap1, std::span(tx).first(8)), 0);
    // 256 command bytes would make a frame of 262 bytes, which fits in the 300 of the buffer, so
    // this refusal comes from the command's length and not from lack of room.
    EXPECT_EQ(zb_tx_AT(bytes(256, 'x'), big), 0);
}

TEST(ZbProto, RefusesBrokenFrames)
{
    EXPECT_EQ(zb_rx(AP_REPLY), ZB_AT_RESPONSE);
    // Starts at the first byte of frame data and runs through the checksum. Flipping one bit
    // changes the sum by one, so a single altered byte has to be noticed wherever it sits.
    for (std::size_t i = 3; i < AP_REPLY.size(); ++i) {
        bytes f = AP_REPLY;
        f[i] ^= 0x01;
        EXPECT_EQ(zb_rx(f), 0) << "byte " << i;
    }
    // The start byte is outside the checksum, so it needs a test of its own.
    bytes wrong_start = AP_REPLY;
    wrong_start[0] = 0x7F;
    EXPECT_EQ(zb_rx(wrong_start), 0);
    // 0xFF is the right checksum for no data, so nothing but the rule on length 0 can refuse this
    // frame.
    EXPECT_EQ(zb_rx(bytes{0x7E, 0x00, 0x00, 0xFF, 0xFF}), 0) << "length 0";
    EXPECT_EQ(zb_rx(bytes{}), 0);
    EXPECT_EQ(zb_rx(bytes{0x7E, 0x00}), 0);
    // Type 0 cannot be told from a refusal.
    EXPECT_EQ(zb_rx(frame({0x00, 0x01})), 0);
}

TEST(ZbProto, LengthMustLieWithinTheBytesReceived)
{
    // The whole frame sits in the buffer, but only part of it was received.
    std::array<std::uint8_t, 256> buf{};
    std::copy(AP_REPLY.begin(), AP_REPLY.end(), buf.begin());
    EXPECT_EQ(zb_rx(std::span(buf).first(AP_REPLY.size())), ZB_AT_RESPONSE);
    // The ninth byte is still in buf and would make the checksum right. The frame must be judged
    // by the size of the span, not by what lies behind it.
    EXPECT_EQ(zb_rx(std::span(buf).first(AP_REPLY.size() - 1)), 0);

    // A length reaching past the buffer, whose bytes would sum right.
    buf.fill(0);
    buf[0] = 0x7E;
    buf[1] = 0x01;
    buf[2] = 0x10; // 272 bytes of frame data
    buf[3] = 0xFF;
    EXPECT_EQ(zb_rx(buf), 0);
    // A length of 65535 plus the four framing bytes is 65539, which wraps to 3 in 16 bits. A
    // bounds check done in 16-bit arithmetic would let this frame through.
    buf[1] = 0xFF;
    buf[2] = 0xFF;
    EXPECT_EQ(zb_rx(buf), 0);
}

TEST(ZbReplies, ApiTestAnswer)
{
    struct row {
        bytes reply;
        std::uint8_t ok;
        const char* what;
    };
    const row rows[] = {
        {AP_REPLY, 1, "accepted"},
        {frame({0x88, 0x07, 'A', 'P', 0x00, 0x01}), 1, "other identifier, with data"},
        {frame({0x88, 0x01, 'A', 'P', 0x01}), 0, "status 1"},
        {frame({0x88, 0x01, 'A', 'I', 0x00}), 0, "other command"},
        {frame({0x08, 0x01, 'A', 'P', 0x00}), 0, "not a response"},
        {frame({0x88, 0x01, 'A', 'P'}), 0, "no status in the frame"},
        {bytes(AP_REPLY.begin(), AP_REPLY.end() - 1), 0, "cut short"},
    };
    for (const row& r : rows)
        EXPECT_EQ(zb_api_reply_ok(r.reply), r.ok) << r.what;
    // The status must be part of the frame, not a byte behind it.
    bytes behind = frame({0x88, 0x01, 'A', 'P'});
    // The appended zero brings the buffer to nine bytes, the size of a good reply, while the
    // length field still says four bytes of data. The number of bytes received is therefore no
    // proof that a status is there.
    behind.push_back(0x00);
    EXPECT_EQ(zb_api_reply_ok(behind), 0);
}

TEST(ZbReplies, WhenAReplyIsWhole)
{
    struct row {
        bytes got;
        const char* ack; // null: an API frame
        // 1 means that waiting for more is pointless, not that the reply is good: "ERROR\r" and
        // bytes that begin no frame count as whole too.
        std::uint8_t whole;
    };
    const row rows[] = {
        {{}, nullptr, 0},
        {{0x7E, 0x00}, nullptr, 0},
        {bytes(AP_REPLY.begin(), AP_REPLY.end() - 1), nullptr, 0},
        {AP_REPLY, nullptr, 1},
        {str("OK\r"), nullptr, 1},        // no frame begins so
        {{0x7E, 0x00, 0x00}, nullptr, 1}, // length 0 is refused as it is
        {str("OK"), "OK\r", 0},
        {str("OK\rOK\r"), "OK\rOK\rOK\rOK\r", 0},
        {str("OK\rOK\rOK\rOK\r"), "OK\rOK\rOK\rOK\r", 1},
        {str("ERROR\r"), "OK\rOK\rOK\rOK\r", 1}, // decided by its first line
        {str("OK\rERR"), "OK\rOK\r", 0},
    };
    for (const row& r : rows) {
        const std::uint8_t whole = r.ack ? zb_text_complete(r.got, r.ack) : zb_frame_complete(r.got);
        EXPECT_EQ(whole, r.whole) << testing::PrintToString(r.got) << (r.ack ? " as text" : " as a frame");
    }
}

TEST(ZbReplies, Acknowledgements)
{
    struct row {
        // A std::string rather than a char pointer, so that a row can hold a zero byte in the
        // middle; that row gives its length explicitly because a plain literal would end at the
        // zero.
        std::string reply;
        const char* ack;
        std::uint8_t ok;
    };
    const row rows[] = {
        {"OK\r", "OK\r", 1},
        {"OK\rmore", "OK\r", 1},
        {"OK", "OK\r", 0},
        {"ERROR\r", "OK\r", 0},
        {"OK\rOK\rOK\rOK\r", "OK\rOK\rOK\rOK\r", 1},
        {"OK\rOK\rOK\rOK\rxx", "OK\rOK\rOK\rOK\r", 1},
        {"OK\rOK\r", "OK\rOK\rOK\rOK\r", 0},
        {std::string("O\0\r", 3), "OK\r", 0},
    };
    // The acknowledgement has to stand at the very start of the reply, complete with its last
    // carriage return; whatever follows it is ignored.
    for (const row& r : rows)
        EXPECT_EQ(zb_ack_match(str(r.reply), r.ack), r.ok) << r.reply;
}

namespace {

// The module's end of the radio port: records every chunk the supervisor
// sends and answers each with the next scripted answer (empty: silence),
// given in pieces, each after its own pause.
struct piece {
    std::chrono::milliseconds after;
    bytes data;
};
using answer = std::vector<piece>;

struct scripted_module {
    // gw is handed to the code under test, module is used by the thread. The object owns both and
    // closes them in its destructor.
    int gw = -1, module = -1;
    // The thread reads answers and delay without the lock, so both must be set before start().
    std::vector<answer> answers;
    std::chrono::milliseconds delay{0}; // before each answer
    // Guarded by lock, since the thread appends while the test may be reading; tests get a copy
    // through chunks().
    std::vector<bytes> sent;
    std::mutex lock;
    std::atomic<bool> done{false};
    std::thread thread;

    explicit scripted_module(const std::vector<bytes>& r = {})
    {
        // An empty entry still uses up one turn of the script but writes nothing. Other entries
        // become a single piece without a pause.
        for (const bytes& b : r)
            answers.push_back(b.empty() ? answer{} : answer{{0ms, b}});
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        gw = sv[0];
        module = sv[1];
    }
    // Delegates first, so the socket pair exists before the script is put in place.
    explicit scripted_module(std::vector<answer> a) : scripted_module() { answers = std::move(a); }
    // A module that is never started leaves its input unread and stays silent, which is how the
    // tests get a quiet one.
    void start()
    {
        thread = std::thread([this] {
            std::size_t next = 0;
            while (!done) {
                pollfd p = {module, POLLIN, 0};
                // Wakes at least every 20 ms to look at done, so the destructor's join does not
                // hang on an idle line.
                if (poll(&p, 1, 20) <= 0)
                    continue;
                std::array<std::uint8_t, 512> buf{};
                ssize_t n = read(module, buf.data(), buf.size());
                if (n <= 0)
                    return;
                {
                    std::lock_guard g(lock);
                    // Recorded before the answer is written: once a caller holds the answer, the
                    // chunk that caused it is already in sent.
                    sent.emplace_back(buf.begin(), buf.begin() + n);
                }
                // One read takes one answer, whatever the chunk contains. When the script has run
                // out, chunks are still recorded but get no reply.
                if (next < answers.size()) {
                    const answer& a = answers[next++];
                    std::this_thread::sleep_for(delay);
                    for (const piece& part : a) {
                        std::this_thread::sleep_for(part.after);
                        EXPECT_EQ(write(module, part.data.data(), part.data.size()),
                                  static_cast<ssize_t>(part.data.size()));
                    }
                }
            }
        });
    }
    std::vector<bytes> chunks()
    {
        std::lock_guard g(lock);
        return sent;
    }
    ~scripted_module()
    {
        // The thread must have ended before the descriptors are closed, or it could poll or read a
        // descriptor that is no longer its own.
        done = true;
        if (thread.joinable())
            thread.join();
        close(gw);
        close(module);
    }
};

// b cut into pieces of n bytes, each after the pause given.
answer in_pieces(const bytes& b, std::size_t n, std::chrono::milliseconds after)
{
    // Nine bytes with n = 8 give eight bytes at once and the last one after the pause. n must be
    // above 0, or the loop would never advance.
    answer a;
    for (std::size_t i = 0; i < b.size(); i += n)
        a.push_back({i == 0 ? 0ms : after, bytes(b.begin() + static_cast<std::ptrdiff_t>(i),
                                                 b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), i + n)))});
    return a;
}

std::string captured_stdout()
{
    // Pushes out what stdio still buffers, so the result holds all that was printed since
    // CaptureStdout().
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

} // namespace

TEST(ZbExchange, SendAndReceiveLines)
{
    scripted_module m({AP_REPLY});
    m.start();
    std::array<std::uint8_t, 256> rx{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(write_read_buf(m.gw, AP1_FRAME, rx, 1000), AP_REPLY.size());
    // Bytes are logged in hex without leading zeros, each followed by a space, so 0x05 shows as "5
    // ".
    EXPECT_EQ(captured_stdout(), "send:7e 0 5 8 1 41 50 1 64 \nrecv:7e 0 5 88 1 41 50 0 e5 \n");
    EXPECT_EQ(bytes(rx.begin(), rx.begin() + 9), AP_REPLY);
}

TEST(ZbExchange, ReadIsBoundedAndSilenceIsNoReply)
{
    scripted_module m({bytes(300, 'x')});
    m.start();
    std::array<std::uint8_t, 32> rx{};
    // A known filler beyond the 16 bytes offered, so that a write past the span would show in
    // rx[16].
    rx.fill(0xAA);
    EXPECT_EQ(write_read_buf(m.gw, str("+++"), std::span(rx).first(16), 1000), 16);
    EXPECT_EQ(rx[16], 0xAA) << "nothing past the limit";

    scripted_module quiet;
    testing::internal::CaptureStdout();
    EXPECT_EQ(write_read_buf(quiet.gw, str("+++"), rx, 20), 0);
    // A send line but no recv line: silence is not logged as an empty reply.
    EXPECT_EQ(captured_stdout(), "send:2b 2b 2b \n");

    // Ready but nothing to read: the far end has gone.
    scripted_module gone;
    // Ends only the module's sending side. The request can still be written, while the gateway's
    // end sees end of file.
    shutdown(gone.module, SHUT_WR);
    EXPECT_EQ(write_read_buf(gone.gw, str("+++"), rx, 1000), 0);
}

TEST(ZbExchange, LateReplies)
{
    // Waits of 200 ms: a reply after 300 ms is taken by the second wait.
    scripted_module m({str("OK\r")});
    m.delay = 300ms;
    m.start();
    std::array<std::uint8_t, 64> rx{};
    EXPECT_EQ(write_read_buf(m.gw, str("+++"), rx, 1000, "OK\r"), 3);

    // One that comes once the exchange has given up (sent here, after it
    // returned, rather than after a delay that a busy host could stretch
    // the waits past) is thrown away before the next exchange writes, which
    // then gets its own answer.
    scripted_module late(std::vector<answer>{{}, {{50ms, str("OK\r")}}});
    late.start();
    EXPECT_EQ(write_read_buf(late.gw, str("+++"), rx, 200, "OK\r"), 0);
    const bytes late_reply = str("LATE\r");
    ASSERT_EQ(write(late.module, late_reply.data(), late_reply.size()), static_cast<ssize_t>(late_reply.size()));
    ASSERT_TRUE(wait_until(
        [&] {
            pollfd p = {late.gw, POLLIN, 0};
            return poll(&p, 1, 0) > 0;
        },
        30s));
    testing::internal::CaptureStdout();
    EXPECT_EQ(write_read_buf(late.gw, str("ATCN\r"), rx, 1000, "OK\r"), 3);
    EXPECT_EQ(captured_stdout(), "send:41 54 43 4e d \nrecv:4f 4b d \n");
    EXPECT_EQ(late.chunks(), (std::vector<bytes>{str("+++"), str("ATCN\r")}));
}

TEST(ZbExchange, ReplyInPiecesIsCollectedWhole)
{
    const bytes okok = str("OK\rOK\rOK\rOK\r");
    struct row {
        answer reply;
        const char* ack; // null: an API frame
        bytes whole;
        const char* what;
    };
    // The 900 ms pause stays below the 1000 ms passed to the exchange, and the four bytes before
    // it include the length field, so the reader can know that more is due.
    const row rows[] = {
        {in_pieces(AP_REPLY, 8, 5ms), nullptr, AP_REPLY, "8 + 1"},
        {in_pieces(AP_REPLY, 1, 2ms), nullptr, AP_REPLY, "byte by byte"},
        {{{0ms, {AP_REPLY.begin(), AP_REPLY.begin() + 4}}, {900ms, {AP_REPLY.begin() + 4, AP_REPLY.end()}}},
         nullptr,
         AP_REPLY,
         "900 ms pause inside"},
        {in_pieces(okok, 1, 2ms), "OK\rOK\rOK\rOK\r", okok, "four lines byte by byte"},
        {in_pieces(str("OK\rOK\rOK\rOK\rOK\r"), 8, 5ms), "OK\r", str("OK\r"), "done at the lines asked for"},
    };
    for (const row& r : rows) {
        scripted_module m(std::vector<answer>{r.reply});
        m.start();
        std::array<std::uint8_t, 256> rx{};
        testing::internal::CaptureStdout();
        const std::uint16_t n = write_read_buf(m.gw, AP1_FRAME, rx, 1000, r.ack);
        // Ends the capture before the checks, because a failed ASSERT_GE leaves the test at once.
        const std::string out = captured_stdout();
        // More than the needed bytes may come in: in the last row the first piece holds eight
        // bytes where "OK\r" needs three. Reading stops there, but the surplus is counted in n.
        ASSERT_GE(n, r.whole.size()) << r.what;
        EXPECT_EQ(bytes(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(r.whole.size())), r.whole) << r.what;
        // One line for the whole reply, every byte received in it.
        EXPECT_EQ(out.find("recv:"), out.rfind("recv:")) << r.what << "\n" << out;
        // One space follows each logged byte in both lines, so a nine-byte reply to the nine-byte
        // request gives 18 spaces.
        EXPECT_EQ(std::count(out.begin(), out.end(), ' '), static_cast<std::ptrdiff_t>(AP1_FRAME.size() + n))
            << r.what << "\n"
            << out;
    }
}

TEST(ZbExchange, AcknowledgedExchange)
{
    // A reply that fills the whole buffer still leaves room for the zero
    // stored behind it.
    bytes full = str("OK\r");
    // The reply starts with the acknowledgement and is padded with filler to 400 bytes, so it
    // still has to match.
    full.resize(400, 'z');
    scripted_module m({full, str("ERR\r")});
    m.start();
    EXPECT_EQ(write_read_data(m.gw, str("+++"), "OK\r", 1000), 1);
    std::array<std::uint8_t, 256> drain{};
    // Takes off what the first exchange left unread; MSG_DONTWAIT ends the loop as soon as the
    // socket is empty.
    while (recv(m.gw, drain.data(), drain.size(), MSG_DONTWAIT) > 0) {
    }
    EXPECT_EQ(write_read_data(m.gw, str("ATCN\r"), "OK\r", 1000), 0);

    scripted_module quiet;
    // A result of 1 therefore does not prove that the module has answered.
    EXPECT_EQ(write_read_data(quiet.gw, str("+++"), "OK\r", 20), 1) << "silence acknowledges";
}

namespace {

// An empty handler is needed because an ignored signal would not interrupt a system call, and the
// default action of SIGUSR1 would end the process.
void no_op(int)
{
}

} // namespace

TEST(ZbExchange, InterruptedWriteGoesOutWhole)
{
    scripted_module m;
    // Fill the line so that the next write blocks.
    int flags = fcntl(m.gw, F_GETFL);
    // Non-blocking while filling, so that a full socket ends the loop with an error instead of
    // hanging it. Blocking mode is restored afterwards, since the write under test has to block.
    fcntl(m.gw, F_SETFL, flags | O_NONBLOCK);
    std::array<std::uint8_t, 4096> fill{};
    std::size_t filled = 0;
    for (ssize_t n; (n = write(m.gw, fill.data(), fill.size())) > 0;)
        filled += static_cast<std::size_t>(n);
    fcntl(m.gw, F_SETFL, flags);

    struct sigaction sa = {};
    sa.sa_handler = no_op; // no SA_RESTART: the blocked write returns early
    struct sigaction old = {};
    sigaction(SIGUSR1, &sa, &old);
    // The signal has to reach the thread that is blocked in the write, so it is aimed at this one;
    // one sent to the process could be taken by another thread.
    const pthread_t writer = pthread_self();
    bytes got;
    std::thread reader([&] {
        // Gives the write time to block, then signals it, and starts to drain only 50 ms later, so
        // the interruption comes while the line is still full.
        std::this_thread::sleep_for(100ms);
        pthread_kill(writer, SIGUSR1);
        std::this_thread::sleep_for(50ms);
        std::array<std::uint8_t, 4096> buf{};
        while (got.size() < filled + AP1_FRAME.size()) {
            pollfd p = {m.module, POLLIN, 0};
            // Gives up after a second without data, so lost bytes make the size check fail rather
            // than hang the test.
            if (poll(&p, 1, 1000) <= 0)
                break;
            ssize_t n = read(m.module, buf.data(), buf.size());
            if (n <= 0)
                break;
            got.insert(got.end(), buf.begin(), buf.begin() + n);
        }
    });
    std::array<std::uint8_t, 16> rx{};
    // The result is 0 because nobody answers; what matters here is what the reader collects.
    EXPECT_EQ(write_read_buf(m.gw, AP1_FRAME, rx, 20), 0);
    reader.join();
    sigaction(SIGUSR1, &old, nullptr);
    // The exact total shows that no byte was lost or sent twice. It also has to hold before the
    // next line steps back nine bytes from the end.
    ASSERT_EQ(got.size(), filled + AP1_FRAME.size());
    EXPECT_EQ(bytes(got.end() - 9, got.end()), AP1_FRAME);
}

namespace {

std::atomic<unsigned> signals_taken{0};

void count_signal(int)
{
    signals_taken.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

// The main cycle's heartbeat signal can land on the radio's thread, the
// more often the busier the host: it must not end a wait. With a module that
// never answers, an exchange signalled all along still waits both its
// waits to their end; one that a signal ended would return at the first
// signals. A slow host only lengthens the exchange, so nothing here races
// against the wait's end.
TEST(ZbExchange, SignalsDoNotShortenTheWait)
{
    struct sigaction sa = {};
    sa.sa_handler = count_signal; // no SA_RESTART, and poll never restarts anyway
    struct sigaction old = {};
    sigaction(SIGUSR1, &sa, &old);
    const pthread_t exchanging = pthread_self();
    constexpr int WAIT_MS = 200;
    unsigned landed = 0;
    // A host too busy to run the signalling thread during the exchange
    // proves nothing: the exchange is tried again then.
    for (int attempt = 0; attempt < 5 && landed == 0; ++attempt) {
        scripted_module quiet;
        quiet.start();
        std::atomic<bool> exchanging_now{true};
        std::thread heartbeat([&] {
            while (exchanging_now) {
                pthread_kill(exchanging, SIGUSR1);
                std::this_thread::sleep_for(1ms);
            }
        });
        std::array<std::uint8_t, 64> rx{};
        const unsigned before = signals_taken.load();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(write_read_buf(quiet.gw, str("+++"), rx, WAIT_MS, "OK\r"), 0);
        const auto took = std::chrono::steady_clock::now() - start;
        landed = signals_taken.load() - before;
        exchanging_now = false;
        heartbeat.join();
        // Each wait is timed in whole milliseconds, and may so end up to
        // one short.
        EXPECT_GE(took, std::chrono::milliseconds(2 * WAIT_MS - 2)) << landed << " signals ended the wait early";
    }
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_GT(landed, 0u) << "no signal reached the exchange";
}

TEST(ZbSupervisor, ApiTest)
{
    const bytes bad_status = frame({0x88, 0x01, 'A', 'P', 0x01});
    const bytes other_cmd = frame({0x88, 0x01, 'A', 'I', 0x00});
    struct row {
        std::vector<bytes> replies;
        std::uint8_t result;
        // Chunks the module received, which is the number of times the request was sent: one good
        // answer ends the test, two bad ones make it fail.
        std::size_t attempts;
        const char* what;
    };
    const row rows[] = {
        {{AP_REPLY}, 1, 1, "answered"},
        {{bad_status, AP_REPLY}, 1, 2, "second attempt answered"},
        {{bad_status, bad_status}, 0, 2, "status 1"},
        {{other_cmd, other_cmd}, 0, 2, "other command"},
    };
    for (const row& r : rows) {
        scripted_module m(r.replies);
        m.start();
        EXPECT_EQ(zb_api_test(m.gw), r.result) << r.what;
        auto sent = m.chunks();
        EXPECT_EQ(sent.size(), r.attempts) << r.what;
        for (const bytes& s : sent)
            EXPECT_EQ(s, AP1_FRAME);
    }
}

TEST(ZbSupervisor, AtInitialisation)
{
    const bytes at_init = str("ATRE\rATAP1\rATZS2\rATWR\r");
    struct row {
        std::vector<bytes> replies;
        std::uint8_t result;
        std::vector<bytes> sent;
        const char* what;
    };
    const row rows[] = {
        {{str("OK\r"), str("OK\rOK\rOK\rOK\r"), str("OK\r")}, 1, {str("+++"), at_init, str("ATCN\r")}, "acknowledged"},
        {{str("ERROR\r")}, 0, {str("+++")}, "wrong answer to +++"},
        // Once the escape is taken, command mode is left whatever the
        // settings' answer.
        {{str("OK\r"), str("OK\rOK\r"), str("OK\r")}, 0, {str("+++"), at_init, str("ATCN\r")}, "two of four"},
        // A module already in command mode: the escape goes unanswered and
        // spoils the first command.
        {{bytes{}, str("ERROR\rOK\rOK\rOK\r"), str("OK\r")},
         0,
         {str("+++"), at_init, str("ATCN\r")},
         "left in command mode"},
        {{str("OK\r"), str("OK\rOK\rOK\rOK\r"), str("NO\r")}, 0, {str("+++"), at_init, str("ATCN\r")}, "ATCN refused"},
    };
    for (const row& r : rows) {
        scripted_module m(r.replies);
        m.start();
        EXPECT_EQ(Zb_AT_Init(m.gw), r.result) << r.what;
        EXPECT_EQ(m.chunks(), r.sent) << r.what;
    }
}

TEST(ZbSupervisor, ModuleAnsweringInPieces)
{
    // As the board's UART hands bytes over: 8 at most, then the rest.
    scripted_module api(std::vector<answer>{in_pieces(AP_REPLY, 8, 5ms)});
    api.start();
    EXPECT_EQ(zb_api_test(api.gw), 1);
    // A reader that took the first eight bytes for the whole reply would find it broken and ask
    // again, giving two chunks.
    EXPECT_EQ(api.chunks().size(), 1u) << "answered at the first attempt";

    const bytes at_init = str("ATRE\rATAP1\rATZS2\rATWR\r");
    // Eight bytes of the second answer are "OK\rOK\rOK", so the cut falls inside the third line
    // and its carriage return comes with the next piece.
    scripted_module at(std::vector<answer>{in_pieces(str("OK\r"), 1, 2ms), in_pieces(str("OK\rOK\rOK\rOK\r"), 8, 5ms),
                                           in_pieces(str("OK\r"), 2, 5ms)});
    at.start();
    EXPECT_EQ(Zb_AT_Init(at.gw), 1);
    EXPECT_EQ(at.chunks(), (std::vector<bytes>{str("+++"), at_init, str("ATCN\r")}));
}

TEST(ZbSupervisor, ResetPulse)
{
    std::string t = (fs::temp_directory_path() / "zb-unit-XXXXXX").string();
    // mkdtemp() fills in the X characters in place, so it needs the writable string t.
    fs::path root = mkdtemp(t.data());
    fs::create_directories(root / "dev");
    std::ofstream(root / "dev/pio").close();
    // Growing the empty file fills it with zeros, so the write counter read below starts from
    // nothing.
    fs::resize_file(root / "dev/pio", PIO_FILE_SIZE);
    // Set before board_init() runs, and removed at the end so that later tests do not inherit the
    // temporary directory.
    setenv("GATEWAY_ROOT", root.c_str(), 1);
    ASSERT_TRUE(board_init());

    ASSERT_EQ(io_open(), 1); // start-up keeps the device open
    zb_reset();
    int fd = open((root / "dev/pio").c_str(), O_RDONLY);
    std::array<unsigned char, 4> level{}, writes{};
    const auto reset = static_cast<off_t>(pio_level_at(PIO_RADIO_RESET.group, PIO_RADIO_RESET.pin));
    EXPECT_EQ(pread(fd, level.data(), 4, reset), 4);
    // The count of writes to a pin lies at the pin's own offset, moved by PIO_WRITES_AT.
    EXPECT_EQ(pread(fd, writes.data(), 4, PIO_WRITES_AT + reset), 4);
    close(fd);
    EXPECT_EQ(level[0], 1) << "left high";
    // The level alone would look the same if the line had simply been set high; the second write
    // is the evidence of a pulse.
    EXPECT_EQ(writes[0], 2) << "low, then high";
    pio_t probe = {{2, 1, 0}, 0};
    // Writing still works after zb_reset(), so its own close did not shut the device that
    // io_open() above had opened.
    EXPECT_EQ(io_write(&probe, 0), 1) << "the supervisor's close leaves start-up's use";
    io_close();

    unsetenv("GATEWAY_ROOT");
    fs::remove_all(root);
}
