// The Modbus TCP server against slow, vanished and numerous masters, and its
// start-up on a busy port and on a kernel without IPv6.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <memory>
#include <set>
#include <sstream>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>

#include "drivers/board.hpp"
#include "support/board_fixture.hpp"
#include "sys_tcp_raw.hpp"
#include "task/modbus_task.hpp"

namespace {

const bytes READ1 = mbap(1, {0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
constexpr std::size_t READ1_ACK = 11;

[[maybe_unused]] testing::Environment* const fd_env = testing::AddGlobalTestEnvironment(new raised_fd_limit);

bool exchange(const raw_master& m, std::uint16_t tid = 1)
{
    bytes req = mbap(tid, {0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
    if (!m.put(req))
        return false;
    bytes got = m.get(READ1_ACK);
    return got.size() == READ1_ACK && got[0] == req[0] && got[1] == req[1];
}

// The sockets a process holds, by inode.
std::set<std::string> sockets_of(pid_t pid)
{
    std::set<std::string> s;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
        std::string target = fs::read_symlink(e.path(), ec).string();
        if (target.rfind("socket:", 0) == 0)
            s.insert(target);
    }
    return s;
}

// Sends pipelined reads without reading a reply until far more is owed than
// socket buffers hold, or the requests stop going out. Returns the bytes sent.
std::size_t stop_reading(const raw_master& m, std::size_t frames)
{
    bytes stream;
    for (std::size_t t = 0; t < frames; ++t) {
        bytes f = mbap(static_cast<std::uint16_t>(t), {0x01, 0x03, 0x00, 0x00, 0x00, 125});
        stream.insert(stream.end(), f.begin(), f.end());
    }
    std::size_t sent = 0;
    auto quiet_since = std::chrono::steady_clock::now();
    while (sent < stream.size() && std::chrono::steady_clock::now() - quiet_since < 300ms) {
        ssize_t n = send(m.fd, stream.data() + sent, stream.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            quiet_since = std::chrono::steady_clock::now();
        } else {
            std::this_thread::sleep_for(5ms);
        }
    }
    return sent;
}

// The keepalive timer of the established socket whose local port is port,
// as ss shows it ("19sec,0)"), empty when it has none.
std::string probe_timer(std::uint16_t port)
{
    const std::string cmd = "ss -tnoH state established '( sport = :" + std::to_string(port) + " )'";
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    std::string out;
    std::array<char, 512> buf{};
    while (p && std::fgets(buf.data(), buf.size(), p.get()) != nullptr)
        out += buf.data();
    const std::size_t at = out.find("timer:(keepalive,");
    return at == std::string::npos ? std::string() : out.substr(at + 17);
}

// Leaves the gateway no descriptor to open beyond its standard three;
// normal is its limit before, to give back.
void starve_descriptors(pid_t gw, rlimit& normal)
{
    ASSERT_EQ(prlimit(gw, RLIMIT_NOFILE, nullptr, &normal), 0);
    rlimit none = normal;
    none.rlim_cur = 3;
    ASSERT_EQ(prlimit(gw, RLIMIT_NOFILE, &none, nullptr), 0);
}

} // namespace

TEST(TcpRobust, MasterThatNeverReadsDoesNotHoldUpAnother)
{
    test_board b;
    ASSERT_TRUE(b.wait_tcp_ready());
    raw_master stuck(b.tcp_port(), false, 4096);
    ASSERT_TRUE(stuck.ok());

    // Reads of 125 registers: loopback buffers grow to several megabytes,
    // so 26 MB of replies are owed when all requests go out.
    constexpr std::size_t FRAMES = 100000;
    std::size_t sent = stop_reading(stuck, FRAMES);
    constexpr std::size_t REPLY = 6 + 3 + 250;
    std::size_t owed = sent / 12;
    ASSERT_TRUE(sent < FRAMES * 12 || owed * REPLY > 16u << 20) << sent;

    // Another master is served at full rate meanwhile, across several
    // heartbeat ticks, without one request lost or timed out.
    modbus_t* m = b.tcp_master();
    ASSERT_NE(m, nullptr);
    auto until = std::chrono::steady_clock::now() + 2s;
    int done = 0, failed = 0;
    while (std::chrono::steady_clock::now() < until) {
        std::uint16_t regs[10];
        (modbus_read_registers(m, 0, 10, regs) == 10 ? done : failed)++;
    }
    modbus_close(m);
    modbus_free(m);
    EXPECT_EQ(failed, 0);
    EXPECT_GT(done, 0);
    // New masters still get in.
    raw_master late(b.tcp_port());
    EXPECT_TRUE(exchange(late));

    // Once it reads, the stuck master gets every reply it is owed, in order,
    // however long a busy machine or an emulator takes to build them, as
    // long as they keep coming.
    bytes got = stuck.get_while_moving(owed * REPLY, 30s);
    ASSERT_EQ(got.size(), owed * REPLY);
    for (std::size_t k = 0; k < owed; ++k) {
        ASSERT_EQ(got[k * REPLY] << 8 | got[k * REPLY + 1], static_cast<int>(k & 0xFFFF)) << k;
        ASSERT_EQ(got[k * REPLY + 5], 253) << k;
    }
}

TEST(TcpRobust, StuckMasterThatVanishesIsClosed)
{
    test_board b;
    ASSERT_TRUE(b.wait_tcp_ready());
    const auto before = sockets_of(b.gateway_pid());
    auto new_ones = [&] {
        std::size_t n = 0;
        for (const auto& s : sockets_of(b.gateway_pid()))
            n += before.count(s) == 0;
        return n;
    };
    {
        raw_master stuck(b.tcp_port(), false, 4096);
        ASSERT_TRUE(stuck.ok());
        stop_reading(stuck, 20000);
        // The kernel may take the whole stream before the gateway (slower
        // under an emulator) has even accepted the connection.
        EXPECT_TRUE(wait_until([&] { return new_ones() == 1; }, 10s));
        // Gone with a reset while the gateway still has output for it.
        linger l{1, 0};
        setsockopt(stuck.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    EXPECT_TRUE(wait_until([&] { return new_ones() == 0; }, 10s));
    raw_master next(b.tcp_port());
    EXPECT_TRUE(exchange(next));
}

// A master that vanishes without a word (power lost) is found out by the
// kernel's probes: every accepted socket has its keepalive timer running,
// due within the idle time the gateway sets.
TEST(TcpRobust, AcceptedSocketsAreProbedWhenSilent)
{
    test_board b;
    ASSERT_TRUE(b.wait_tcp_ready());
    raw_master m(b.tcp_port());
    ASSERT_TRUE(exchange(m));
    std::string line;
    ASSERT_TRUE(wait_until(
        [&] {
            line = probe_timer(b.tcp_port());
            return !line.empty();
        },
        10s))
        << "no keepalive timer on the gateway's side";
    EXPECT_LE(std::stoi(line), TCP_IDLE_S) << line;
}

TEST(TcpRobust, SeveralHundredConcurrentMasters)
{
    test_board b;
    ASSERT_TRUE(b.wait_tcp_ready());
    constexpr int N = 300;
    std::vector<raw_master> masters;
    for (int i = 0; i < N; ++i) {
        masters.emplace_back(b.tcp_port());
        ASSERT_TRUE(exchange(masters.back(), static_cast<std::uint16_t>(i))) << i;
    }
    // All ask at once, then all collect.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < N; ++i)
            ASSERT_TRUE(masters[i].put(mbap(static_cast<std::uint16_t>(i), {0x01, 0x03, 0x00, 0x00, 0x00, 0x08})));
        for (int i = 0; i < N; ++i) {
            bytes got = masters[i].get(6 + 3 + 16);
            ASSERT_EQ(got.size(), 25u) << "master " << i << " round " << round;
            EXPECT_EQ(got[0] << 8 | got[1], i);
        }
    }
}

TEST(TcpRobust, FullTableMakesRoomByClosingTheIdleLongest)
{
    test_board b;
    ASSERT_TRUE(b.wait_tcp_ready());
    std::vector<raw_master> masters;
    for (std::size_t i = 0; i < TCP_MAX_CONN; ++i) {
        masters.emplace_back(b.tcp_port());
        ASSERT_TRUE(exchange(masters.back())) << i;
    }
    // Master 1 speaks again, so master 2 is now the second idle longest.
    ASSERT_TRUE(exchange(masters[1]));

    raw_master first_new(b.tcp_port());
    EXPECT_TRUE(exchange(first_new));
    EXPECT_TRUE(masters[0].closed_by_peer());
    raw_master second_new(b.tcp_port());
    EXPECT_TRUE(exchange(second_new));
    EXPECT_TRUE(masters[2].closed_by_peer());
    for (std::size_t i : {std::size_t{1}, std::size_t{3}, TCP_MAX_CONN - 1})
        EXPECT_TRUE(exchange(masters[i])) << i;
}

TEST(TcpRobust, OutOfDescriptorsNeitherSpinsNorLocksOut)
{
    test_board b;
    ASSERT_TRUE(b.wait_tcp_ready());
    pid_t gw = b.gateway_pid();
    raw_master idle(b.tcp_port());
    ASSERT_TRUE(exchange(idle));

    rlimit normal{};
    ASSERT_NO_FATAL_FAILURE(starve_descriptors(gw, normal));

    // The idle master is given up to make room; with still no descriptor
    // to be had, the newcomer waits in the queue without the server spinning.
    raw_master waiting(b.tcp_port());
    ASSERT_TRUE(waiting.ok());
    ASSERT_TRUE(waiting.put(READ1));
    EXPECT_TRUE(idle.closed_by_peer());
    long before = cpu_ticks(gw);
    std::this_thread::sleep_for(1s);
    long used = cpu_ticks(gw) - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "ticks used in one second";

    ASSERT_EQ(prlimit(gw, RLIMIT_NOFILE, &normal, nullptr), 0);
    EXPECT_EQ(waiting.get(READ1_ACK).size(), READ1_ACK);
}

TEST(TcpRobust, BusyPortEndsOnlyTheServer)
{
    // vboard refuses a port it cannot have; the gateway meets a busy one
    // when another program takes the port while the watchdog restarts it.
    test_board b({.without = {}, .env = {{"VBOARD_WATCHDOG_TIMEOUT", "2"}}, .prepare = {}});
    ASSERT_TRUE(b.wait_console("vboard: Modbus TCP on port", 60s)) << b.console();
    const pid_t first = b.gateway_pid();
    ASSERT_EQ(kill(first, SIGKILL), 0);
    int holder = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(b.tcp_port());
    ASSERT_TRUE(wait_until([&] { return bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0; }, 20s));
    ASSERT_EQ(listen(holder, 1), 0);

    ASSERT_TRUE(wait_until([&] { return b.gateway_pid() != first; }, 60s)) << b.console();
    EXPECT_TRUE(b.wait_console("err:: Address already in use", 30s)) << b.console();
    std::uint32_t feeds = watchdog_feeds(b);
    EXPECT_TRUE(wait_until([&] { return watchdog_feeds(b) > feeds + 3; }, 30s)) << "main cycle stopped";
    EXPECT_EQ(b.console_count("\nerr:: "), 1u) << b.console();
    // vboard does not claim a port the gateway does not listen on.
    EXPECT_TRUE(b.wait_console("vboard: the gateway does not listen on port", 60s)) << b.console();
    EXPECT_EQ(b.console_count("vboard: Modbus TCP on port"), 1u) << "only the first gateway listened";
    close(holder);
}

#ifdef EPOLL_FAULT_LIB
// A listener the epoll set does not take is a start-up failure of the
// server alone, as a busy port is; nothing is left listening unserved.
TEST(TcpRobust, ListenerNotTakenByEpollEndsOnlyTheServer)
{
    if (!gateway_emulator().empty())
        GTEST_SKIP() << "the fault is preloaded into the host's processes, not the emulated gateway";
    board_options o;
    o.env = {{"LD_PRELOAD", EPOLL_FAULT_LIB}, {"EPOLL_FAULT", "add"}};
    test_board b(o);
    EXPECT_TRUE(b.wait_console("err:: Cannot allocate memory")) << b.console();
    std::uint32_t feeds = watchdog_feeds(b);
    EXPECT_TRUE(wait_until([&] { return watchdog_feeds(b) > feeds + 3; }, 30s)) << "main cycle stopped";
    raw_master m(b.tcp_port());
    EXPECT_FALSE(m.ok());
}

// Pausing and resuming accepting, when the epoll set refuses the change,
// are reported and tried again: the master kept waiting is served.
TEST(TcpRobust, FailedPauseAndResumeOfAcceptingAreRetried)
{
    if (!gateway_emulator().empty())
        GTEST_SKIP() << "the fault is preloaded into the host's processes, not the emulated gateway";
    board_options o;
    o.env = {{"LD_PRELOAD", EPOLL_FAULT_LIB}, {"EPOLL_FAULT", "mod"}};
    test_board b(o);
    ASSERT_TRUE(b.wait_tcp_ready());
    pid_t gw = b.gateway_pid();
    rlimit normal{};
    ASSERT_NO_FATAL_FAILURE(starve_descriptors(gw, normal));

    raw_master waiting(b.tcp_port());
    ASSERT_TRUE(waiting.ok());
    ASSERT_TRUE(waiting.put(READ1));
    EXPECT_TRUE(b.wait_console("modbus tcp: cannot pause accepting, retrying: Cannot allocate memory\n"))
        << b.console();
    ASSERT_EQ(prlimit(gw, RLIMIT_NOFILE, &normal, nullptr), 0);
    EXPECT_EQ(waiting.get(READ1_ACK).size(), READ1_ACK);
    EXPECT_EQ(b.console_count("modbus tcp: cannot resume accepting, retrying: Cannot allocate memory\n"), 1u)
        << b.console();
    raw_master later(b.tcp_port());
    EXPECT_TRUE(exchange(later));
}
#endif

TEST(TcpRobust, KernelWithoutIpv6ServesOnIpv4)
{
    // The board, and the gateway on it, start from a thread on which
    // creating an IPv6 socket fails as on a kernel built without IPv6.
    std::unique_ptr<test_board> b;
    std::thread([&] {
        const sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog prog{static_cast<unsigned short>(std::size(filter)), const_cast<sock_filter*>(filter)};
        ASSERT_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
        ASSERT_EQ(prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog), 0);
        // The wildcard socket, which falls back to IPv4.
        board_options o;
        o.args = {"--listen", "any"};
        b = std::make_unique<test_board>(o);
    }).join();
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->wait_tcp_ready());
    EXPECT_EQ(b->console_count("no IPv6, modbus tcp on IPv4 only\n"), 1u);
    EXPECT_EQ(b->console_count("\nerr:: "), 0u) << b->console();
    raw_master v4(b->tcp_port());
    EXPECT_TRUE(exchange(v4));
}
