// The TLS port's transport, one call at a time: a slot whose set-up finds
// no memory gives back what it took, is never reset or used while its
// context is freed, and is set up anew by its next open, while the other
// slots' sessions carry on. The clients are Python's ssl, in processes of
// their own, each on one end of a socket pair.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <span>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "drivers/board.hpp"
#include "support/board_fixture.hpp"
#include "task/tcp_engine.hpp"
#include "task/tls_clock.hpp"
#include "task/tls_pool.hpp"
#include "task/tls_setup.hpp"
#include "task/tls_task.hpp"
#include "vboard.hpp"

namespace {

// Completes a handshake with the operator's certificate, sends "ping" and
// ends with status 0 when "pong" comes back.
constexpr const char* CLIENT = R"(
import socket, ssl, sys
tls = sys.argv[1]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.load_verify_locations(tls + "/ca.crt")
ctx.load_cert_chain(tls + "/clients/operator.crt", tls + "/clients/operator.key")
with ctx.wrap_socket(socket.socket(fileno=3)) as s:
    s.sendall(b"ping")
    got = b""
    while len(got) < 4:
        more = s.recv(4 - len(got))
        if not more:
            break
        got += more
sys.exit(0 if got == b"pong" else 1)
)";

constexpr auto WAIT = 60s;

class client {
public:
    explicit client(const fs::path& tls)
    {
        std::array<int, 2> sv{};
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv.data()), 0);
        pid_ = fork();
        if (pid_ == 0) {
            // Its end as descriptor 3, whichever the pair's two were.
            const int end = fcntl(sv[1], F_DUPFD, 10);
            close(sv[0]);
            close(sv[1]);
            dup2(end, 3);
            close(end);
            exec_args({"python3", "-c", CLIENT, tls.string()});
        }
        close(sv[1]);
        fd_ = sv[0];
    }
    ~client()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(fd_);
    }
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    int fd() const { return fd_; }
    // Its exit status once it has ended; -1 when it has not within WAIT.
    int status()
    {
        int st = 0;
        if (!wait_until([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, WAIT))
            return -1;
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

void await(int fd, short events)
{
    pollfd p{fd, events, 0};
    (void)poll(&p, 1, 100);
}

// Slot i's handshake, stepped as the engine steps it.
handshake_t handshake(engine_t& e, std::size_t i)
{
    const auto until = std::chrono::steady_clock::now() + WAIT;
    int state = 0;
    rank_t rank{};
    while (std::chrono::steady_clock::now() < until) {
        const handshake_t h = e.transport->handshake(i, state, rank);
        if (h != handshake_t::want_read && h != handshake_t::want_write)
            return h;
        await(e.slots[i].fd, h == handshake_t::want_read ? POLLIN : POLLOUT);
    }
    return handshake_t::failed;
}

// The client's "ping" on slot i, answered with "pong".
bool ping_pong(engine_t& e, std::size_t i)
{
    const auto until = std::chrono::steady_clock::now() + WAIT;
    std::array<std::uint8_t, 16> got{};
    std::size_t n = 0;
    while (n < 4 && std::chrono::steady_clock::now() < until) {
        const ssize_t k = e.transport->recv(i, std::span(got).subspan(n));
        if (k < 0 && k != ENGINE_WANT_WRITE)
            return false;
        if (k > 0)
            n += static_cast<std::size_t>(k);
        else
            await(e.slots[i].fd, k == 0 ? POLLIN : POLLOUT);
    }
    if (n != 4 || std::memcmp(got.data(), "ping", 4) != 0)
        return false;
    constexpr std::array<std::uint8_t, 4> PONG = {'p', 'o', 'n', 'g'};
    while (std::chrono::steady_clock::now() < until) {
        const ssize_t k = e.transport->send(i, PONG);
        if (k == 4)
            return true;
        if (k != 0)
            return false;
        await(e.slots[i].fd, POLLOUT);
    }
    return false;
}

// A board directory with the virtual board's test credentials, and the TLS
// server's set-up read from it.
class TlsTransport : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string t = (fs::temp_directory_path() / "tls-unit-XXXXXX").string();
        root_ = mkdtemp(t.data());
        fs::create_directories(root_ / "dev");
        setenv("GATEWAY_ROOT", root_.c_str(), 1);
        ASSERT_TRUE(board_init());
        tls_make_credentials(root_.string(),
                             [](const std::string& note) { std::fprintf(stderr, "%s\n", note.c_str()); });
        tls_clock_start();
        ASSERT_TRUE(tls_setup());
    }
    static void TearDownTestSuite()
    {
        unsetenv("GATEWAY_ROOT");
        fs::remove_all(root_);
    }
    static fs::path tls() { return root_ / "etc/gateway/tls"; }

private:
    static inline fs::path root_;
};

TEST_F(TlsTransport, SlotWhoseSetUpFailedIsLeftAloneUntilSetUpAnew)
{
    engine_t& e = tls_engine();
    const engine_transport_t& t = *e.transport;
    constexpr std::size_t FAILING = 0;
    constexpr std::size_t NEIGHBOUR = 1;
    constexpr std::size_t MEASURED = 2;

    // A session authenticated before the failures, and used after them.
    client neighbour(tls());
    e.slots[NEIGHBOUR].fd = neighbour.fd();
    ASSERT_TRUE(t.open(NEIGHBOUR));
    ASSERT_EQ(handshake(e, NEIGHBOUR), handshake_t::done);

    // What a slot's set-up takes of its quota: any less room, and it fails.
    ASSERT_TRUE(t.open(MEASURED));
    const std::size_t cost = tls_pool_charged(MEASURED);
    ASSERT_GT(cost, 1024u);
    ASSERT_LT(cost, TLS_POOL_QUOTA);

    // The set-up fails at its first request and at each later one, after
    // some of it was had: every room short of what it takes, in steps
    // finer than any of its requests.
    for (std::size_t left = 0; left + 256 <= cost; left += 256) {
        SCOPED_TRACE("room left in the quota: " + std::to_string(left));
        tls_pool_charge(FAILING);
        void* spent = gw_tls_calloc(1, TLS_POOL_QUOTA - left - 16); // one unit's header
        tls_pool_charge(TLS_POOL_SERVER);
        ASSERT_NE(spent, nullptr);
        ASSERT_EQ(tls_pool_charged(FAILING), TLS_POOL_QUOTA - left);
        const std::size_t in_use = tls_pool_stats().in_use;
        e.slots[FAILING].fd = -1;

        EXPECT_FALSE(t.open(FAILING));
        // What the set-up had taken is given back.
        EXPECT_EQ(tls_pool_charged(FAILING), TLS_POOL_QUOTA - left);
        EXPECT_EQ(tls_pool_stats().in_use, in_use);
        // The engine does not close a slot it could not open; should a close
        // come anyway, the freed context is neither reset nor touched.
        t.close(FAILING, true);
        t.close(FAILING, false);
        EXPECT_EQ(tls_pool_stats().in_use, in_use);
        gw_tls_free(spent);
    }

    // The neighbour's session went on through all of it.
    EXPECT_TRUE(ping_pong(e, NEIGHBOUR));
    EXPECT_EQ(neighbour.status(), 0);
    t.close(NEIGHBOUR, true);

    // With room again, the slot's next open sets it up anew, for a whole
    // session and a reset for the client after.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("client " + std::to_string(round + 1) + " after the failures");
        client next(tls());
        e.slots[FAILING].fd = next.fd();
        ASSERT_TRUE(t.open(FAILING));
        EXPECT_GE(tls_pool_charged(FAILING), cost / 2);
        ASSERT_EQ(handshake(e, FAILING), handshake_t::done);
        EXPECT_TRUE(ping_pong(e, FAILING));
        EXPECT_EQ(next.status(), 0);
        t.close(FAILING, true);
    }
    t.close(MEASURED, false);
}

} // namespace
