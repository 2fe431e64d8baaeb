// The radio module's side of the link: arbitrary frames and replies.
//  - zb_rx and the supervisor's reply checks on exactly the bytes received,
//    against a plain reading of the frame format;
//  - zb_tx_AT into output room of any size;
//  - one supervisor pass (API test, then the AT initialisation when the test
//    fails) against a module that answers each exchange, once it is sent,
//    with one reply of any length: the test's result, the steps taken and
//    what was sent must follow from the replies.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <span>
#include <string>
#include <vector>

#include "task/zb_proto.hpp"
#include "task/zb_task.hpp"

namespace {

using bytes_t = std::vector<std::uint8_t>;

// The module: the far end of the supervisor's port. It answers each
// exchange the moment the supervisor waits for the answer (poll, below),
// with the next of its replies, so that no reply is there before the
// exchange wrote, and a wait for more than a reply holds ends at once, as a
// real one ends by its time-out.
struct module_t {
    int port = -1, far = -1;
    const std::vector<bytes_t>* replies = nullptr;
    std::size_t given = 0;
    std::vector<bytes_t> heard;
};
module_t module;

void module_answers()
{
    std::array<std::uint8_t, 512> buf{};
    for (ssize_t n; (n = recv(module.far, buf.data(), buf.size(), MSG_DONTWAIT)) > 0;) {
        module.heard.emplace_back(buf.begin(), buf.begin() + n);
        if (module.given < module.replies->size()) {
            const bytes_t& r = (*module.replies)[module.given++];
            (void)send(module.far, r.data(), r.size(), 0);
        }
    }
}

} // namespace

// The supervisor's pauses between steps only slow the fuzzer down.
extern "C" int usleep(useconds_t)
{
    return 0;
}

// The supervisor's waits: the module answers first, then whatever is there
// is there at once; nothing more comes later.
extern "C" int poll(pollfd* fds, nfds_t n, int)
{
    if (module.replies != nullptr)
        module_answers();
    const timespec now{};
    return ppoll(fds, n, &now, nullptr);
}

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// Frame type of an intact frame that lies wholly within b, else 0.
unsigned frame_type(std::span<const std::uint8_t> b)
{
    if (b.size() < 4 || b[0] != 0x7E)
        return 0;
    const std::size_t len = b[1] << 8 | b[2];
    if (len == 0 || b.size() < len + 4)
        return 0;
    unsigned sum = 0;
    for (std::size_t i = 3; i < len + 4; ++i)
        sum += b[i];
    return (sum & 0xFF) == 0xFF ? b[3] : 0;
}

// An answer to "AP" with status 0; command and status must lie in the frame.
bool api_ok(std::span<const std::uint8_t> b)
{
    return frame_type(b) == 0x88 && (b[1] << 8 | b[2]) >= 5 && b[5] == 'A' && b[6] == 'P' && b[7] == 0;
}

bool begins(std::span<const std::uint8_t> b, const char* ack)
{
    const std::size_t n = std::strlen(ack);
    return b.size() >= n && std::memcmp(b.data(), ack, n) == 0;
}

std::unique_ptr<std::uint8_t[]> exact(std::span<const std::uint8_t> b)
{
    auto p = std::make_unique<std::uint8_t[]>(b.size());
    std::copy(b.begin(), b.end(), p.get());
    return p;
}

void frame_checks(std::span<const std::uint8_t> in)
{
    auto p = exact(in);
    const std::span<const std::uint8_t> rx(p.get(), in.size());
    check(zb_rx(rx) == frame_type(in));
    check(zb_api_reply_ok(rx) == (api_ok(in) ? 1 : 0));
    for (const char* ack : {"OK\r", "OK\rOK\rOK\rOK\r"})
        check(zb_ack_match(rx, ack) == (begins(in, ack) ? 1 : 0));
}

void build_checks(std::span<const std::uint8_t> cmd, std::size_t room)
{
    auto c = exact(cmd);
    auto tx = std::make_unique<std::uint8_t[]>(room);
    const std::uint16_t n = zb_tx_AT(std::span<const std::uint8_t>(c.get(), cmd.size()), std::span(tx.get(), room));
    if (cmd.size() <= 255 && room >= cmd.size() + 6) {
        check(n == cmd.size() + 6);
        const std::span<const std::uint8_t> f(tx.get(), n);
        check(frame_type(f) == 0x08 && zb_rx(f) == 0x08 && f[4] == 0x01);
        check(std::equal(cmd.begin(), cmd.end(), f.begin() + 5));
    } else {
        check(n == 0);
    }
}

const bytes_t TEST_FRAME = {0x7E, 0x00, 0x05, 0x08, 0x01, 'A', 'P', 0x01, 0x64};

bytes_t text(const char* s)
{
    return bytes_t(s, s + std::strlen(s));
}

// One pass of the supervisor against a module that gives replies[i] to the
// i-th exchange. A read takes at most what the receive buffer holds, so a
// longer reply arrives cut short: the peer socket keeps message bounds.
void pass_checks(const std::vector<bytes_t>& replies)
{
    int sv[2];
    check(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) == 0);
    module = module_t{sv[0], sv[1], &replies, 0, {}};

    // What the supervisor must do, read from the replies.
    std::vector<bytes_t> want_sent;
    std::size_t i = 0;
    auto reply = [&](std::size_t limit) {
        const bytes_t& r = replies[i++];
        return std::span<const std::uint8_t>(r.data(), std::min(r.size(), limit));
    };
    bool want_test = false;
    for (int attempt = 0; attempt < 2 && !want_test; ++attempt) {
        want_sent.push_back(TEST_FRAME);
        want_test = api_ok(reply(256));
    }
    bool want_init = false;
    if (!want_test) {
        want_sent.push_back(text("+++"));
        if (begins(reply(255), "OK\r")) {
            // Once in command mode, it is left with ATCN whatever the
            // settings' answer.
            want_sent.push_back(text("ATRE\rATAP1\rATZS2\rATWR\r"));
            const bool set = begins(reply(255), "OK\rOK\rOK\rOK\r");
            want_sent.push_back(text("ATCN\r"));
            const bool left = begins(reply(255), "OK\r");
            want_init = set && left;
        }
    }

    const std::uint8_t test = zb_api_test(sv[0]);
    check(test == (want_test ? 1 : 0));
    if (!test)
        check(Zb_AT_Init(sv[0]) == (want_init ? 1 : 0));

    // Each exchange sent its bytes in one piece and took its one reply whole.
    module_answers();
    module.replies = nullptr;
    check(module.heard == want_sent);
    check(module.given == i);
    std::array<std::uint8_t, 512> buf{};
    check(recv(sv[0], buf.data(), buf.size(), MSG_DONTWAIT) < 0);
    close(sv[0]);
    close(sv[1]);
}

} // namespace

// Input: one selector byte, then the bytes. Selector bit 0 set: a supervisor
// pass, the bytes split into five replies by the length bytes in front of
// each (a reply is never empty: an empty one reads as silence, which only a
// real time-out can give). Otherwise the bytes are a received frame, and a
// command for zb_tx_AT with the selector's upper bits picking the room.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = [] { // the supervisor prints every exchange
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        return null >= 0;
    }();
    (void)quiet;
    if (size == 0)
        return 0;
    const std::uint8_t sel = data[0];
    const std::span<const std::uint8_t> in(data + 1, size - 1);

    if (!(sel & 1)) {
        frame_checks(in);
        build_checks(in.first(std::min<std::size_t>(in.size(), 300)), static_cast<std::size_t>(sel >> 1) * 3);
        return 0;
    }

    std::vector<bytes_t> replies;
    std::size_t at = 0;
    while (replies.size() < 5) {
        std::size_t len = at < in.size() ? in[at++] : 0;
        if (len == 0)
            len = 256 + (at < in.size() ? in[at++] : 0); // a long one
        len = std::min(len, in.size() - at);
        bytes_t r(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + len));
        at += len;
        if (r.empty())
            r.push_back(0);
        replies.push_back(std::move(r));
    }
    pass_checks(replies);
    return 0;
}
