// The TLS port against those who would lock it: sessions of a stopped
// client, stalled and trickling handshakes from several addresses, long
// certificate chains and chains dear to parse, every slot taken at the
// largest chain accepted, bursts, floods, sessions of a lower rank, client
// certificates that are CAs, revoked ones, a clock set through port 502,
// descriptors run out. Throughout, a new authenticated master gets in and
// port 502 serves. The attackers are tests/tls/attack.py (Python's ssl),
// processes of their own, so that one can be stopped.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>

#include "support/tls_client.hpp"
#include "sys_tcp_raw.hpp"
#include "task/tcp_engine.hpp"
#include "task/tls_setup.hpp"
#include "task/tls_task.hpp"

extern char** environ;

namespace {

using lines = std::vector<std::string>;
using steady = std::chrono::steady_clock;

constexpr const char* RULES = "operator read * *\n"
                              "operator write * *\n"
                              "viewer read * *\n";

// An attack.py process, its output in a file.
class attacker {
public:
    attacker(const fs::path& dir, const std::string& name, std::vector<std::string> args) : out_(dir / (name + ".out"))
    {
        args.insert(args.begin(), {"/usr/bin/python3", ATTACK_PY});
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~attacker()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    attacker(const attacker&) = delete;
    attacker& operator=(const attacker&) = delete;

    pid_t pid() const { return pid_; }
    std::string output() const
    {
        std::ifstream in(out_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The number after word in the output, -1 while it has not printed it.
    long figure(const std::string& word) const
    {
        const std::string o = output();
        const std::size_t at = o.find(word + " ");
        return at == std::string::npos ? -1 : std::stol(o.substr(at + word.size() + 1));
    }
    // Waits for the process to end on its own.
    bool finished(std::chrono::seconds timeout = 60s)
    {
        const bool done = wait_until([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, timeout);
        if (done)
            pid_ = -1;
        return done;
    }

private:
    fs::path out_;
    pid_t pid_ = -1;
};

// Port 502 answers, with a write and a read back.
void expect_port_502_serves(const test_board& b, std::uint16_t value)
{
    modbus_t* m = b.tcp_master();
    ASSERT_NE(m, nullptr);
    std::uint16_t v = 0;
    EXPECT_EQ(modbus_write_register(m, 40140 - 40001, value), 1);
    EXPECT_EQ(modbus_read_registers(m, 40140 - 40001, 1, &v), 1);
    EXPECT_EQ(v, value);
    modbus_close(m);
    modbus_free(m);
}

long resident_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:"))
            return std::stol(line.substr(6));
    return -1;
}

class TlsEngine : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        board_options o;
        o.prepare = [](const fs::path& root) {
            fs::create_directories(root / "etc/gateway/tls");
            std::ofstream(root / "etc/gateway/tls/roles.conf") << RULES;
        };
        board = new test_board(tls_board_options(o));
        ASSERT_TRUE(board->wait_tcp_ready()) << board->console();
        ASSERT_TRUE(wait_tls_ready(*board)) << board->console();
        extra = board->root() / "extra-certs";
        ASSERT_TRUE(make_test_certs(*board, extra));
    }
    static void TearDownTestSuite()
    {
        delete board;
        board = nullptr;
    }
    void TearDown() override
    {
        // The next test's files are its own.
        ++round;
    }

    std::string port() const { return std::to_string(tls_port(*board)); }
    std::string ca() const { return (tls_dir(*board) / "ca.crt").string(); }
    std::string client(const std::string& name, const char* ext) const
    {
        return (tls_dir(*board) / "clients" / (name + ext)).string();
    }
    // A file of this test's own under the board's root.
    fs::path flag(const std::string& name) const { return board->root() / (name + std::to_string(round)); }

    // A chain made by attack.py: its stem, and what it presents.
    fs::path make_chain(const std::string& name, int extra_certs, int pad, long& bytes) const
    {
        const fs::path stem = board->root() / name;
        std::vector<std::string> args = {"/usr/bin/python3",
                                         ATTACK_PY,
                                         "chain",
                                         ca(),
                                         (board->root() / "sim/tls-ca.key").string(),
                                         stem.string(),
                                         std::to_string(extra_certs)};
        if (pad >= 0)
            args.push_back(std::to_string(pad));
        command_result r = run_command(args);
        EXPECT_EQ(r.status, 0) << r.out;
        const std::size_t at = r.out.find("bytes ");
        bytes = at == std::string::npos ? -1 : std::stol(r.out.substr(at + 6));
        return stem;
    }

    // A new authenticated master gets in and is served: waited for with a
    // generous cap, and how long it took is printed.
    void expect_newcomer_served(const char* what)
    {
        const auto t0 = steady::now();
        lines l;
        const bool served = wait_until(
            [&] {
                l = tls_client(*board, "operator", {"r3:40001:1"});
                return l.size() == 2 && l[0].starts_with("handshake ok") && l[1].starts_with("ok ");
            },
            60s);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t0).count();
        std::printf("%s: a new master served after %lld ms\n", what, static_cast<long long>(ms));
        EXPECT_TRUE(served) << testing::PrintToString(l);
    }

    static test_board* board;
    static fs::path extra;
    static int round;
};
test_board* TlsEngine::board = nullptr;
fs::path TlsEngine::extra;
int TlsEngine::round = 0;

// Sessions whose client has stopped (its process stopped: they read
// nothing, answer nothing) hold every place. An authenticated newcomer
// takes the place of a session without a usable role first, though those
// were the last to be busy, then of the one idle longest; a newcomer
// without a usable role takes none of a master that has one.
TEST_F(TlsEngine, StoppedSessionsGiveWayToAuthenticatedNewcomers)
{
    const test_board& b = *board;
    const fs::path done = flag("held-done");
    attacker working(b.root(), "working",
                     {"hold", port(), ca(), client("operator", ".crt"), client("operator", ".key"),
                      std::to_string(TLS_MAX_CONN - 2), flag("working-ready").string(), done.string()});
    ASSERT_TRUE(wait_until([&] { return fs::exists(flag("working-ready")); }, 120s)) << working.output();
    ASSERT_EQ(working.figure("opened"), static_cast<long>(TLS_MAX_CONN - 2));
    attacker useless(b.root(), "useless",
                     {"hold", port(), ca(), (extra / "norole.crt").string(), (extra / "norole.key").string(), "2",
                      flag("useless-ready").string(), done.string()});
    ASSERT_TRUE(wait_until([&] { return fs::exists(flag("useless-ready")); }, 60s)) << useless.output();
    // Their requests are refused (exception 01), their sessions stay.
    ASSERT_EQ(useless.figure("opened"), 0) << useless.output();
    kill(working.pid(), SIGSTOP);
    kill(useless.pid(), SIGSTOP);

    // Three newcomers that stay: the two without a role go, then the
    // stopped one idle longest.
    attacker late(b.root(), "late",
                  {"hold", port(), ca(), client("operator", ".crt"), client("operator", ".key"), "3",
                   flag("late-ready").string(), done.string()});
    ASSERT_TRUE(wait_until([&] { return fs::exists(flag("late-ready")); }, 60s)) << late.output();
    EXPECT_EQ(late.figure("opened"), 3) << late.output();
    // Every place now held by masters with a role: one without is turned
    // away after its handshake.
    lines l = tls_client(b, (extra / "norole").string(), {"r3:40001:1"});
    EXPECT_TRUE(l.empty() || !l.back().starts_with("ok")) << testing::PrintToString(l);
    expect_newcomer_served("every place held by stopped clients");
    expect_port_502_serves(b, 7);

    kill(working.pid(), SIGCONT);
    kill(useless.pid(), SIGCONT);
    std::ofstream(done).close();
    ASSERT_TRUE(working.finished()) << working.output();
    ASSERT_TRUE(useless.finished()) << useless.output();
    ASSERT_TRUE(late.finished()) << late.output();
    EXPECT_EQ(late.figure("alive"), 3) << late.output();
    // The fourth newcomer came and went, in the place of one more.
    EXPECT_EQ(working.figure("alive"), static_cast<long>(TLS_MAX_CONN - 2 - 2)) << working.output();
    EXPECT_EQ(useless.figure("alive"), 0) << useless.output();
}

// Handshakes that never start, that trickle a byte each half second and
// are opened again as soon as they are closed, from several addresses, one
// of them opening six times what one address may have: authenticated
// sessions are never pushed out for them, and masters from one address
// (behind one NAT) get in one after another.
TEST_F(TlsEngine, StalledAndTricklingHandshakesLeaveNewcomersServed)
{
    const test_board& b = *board;
    const fs::path done = flag("hs-done");
    attacker sessions(b.root(), "sessions",
                      {"hold", port(), ca(), client("viewer", ".crt"), client("viewer", ".key"), "4",
                       flag("sessions-ready").string(), done.string()});
    ASSERT_TRUE(wait_until([&] { return fs::exists(flag("sessions-ready")); }, 60s)) << sessions.output();
    attacker trickle(b.root(), "trickle", {"trickle", port(), "127.0.0.2,127.0.0.3,127.0.0.4", "2", done.string()});
    attacker silent(b.root(), "silent", {"silent", port(), "127.0.0.5,127.0.0.6", "2", done.string()});
    attacker greedy(b.root(), "greedy", {"silent", port(), "127.0.0.7", "12", done.string()});

    // The first refusal is reported at once (the rest a minute later).
    ASSERT_TRUE(b.wait_console("modbus tls refused:", 60s)) << b.console();

    for (int n = 0; n < 3; ++n)
        expect_newcomer_served("handshakes stalled and trickling");
    expect_port_502_serves(b, 8);

    // The trickling connections are ended at their deadline, and opened
    // again.
    EXPECT_TRUE(wait_until([&] { return trickle.figure("closed") > 0; }, 60s)) << trickle.output();
    std::ofstream(done).close();
    for (attacker* a : {&trickle, &silent, &greedy})
        ASSERT_TRUE(a->finished()) << a->output();
    ASSERT_TRUE(sessions.finished()) << sessions.output();
    EXPECT_EQ(sessions.figure("alive"), 4) << sessions.output();
}

// What a client may present: at most 4 certificates of 8 KiB together. A
// longer or larger chain is refused with an alert, and does not leave the
// server short of memory for the next master.
TEST_F(TlsEngine, ChainsBeyondTheLimitsAreRefusedWithAnAlert)
{
    struct chain_case {
        const char* name;
        int extra;   // certificates after the client's own
        int pad;     // bytes added to each; -1: unrelated certificates, not a chain
        bool served; // within the limits
    };
    const chain_case cases[] = {
        {"forty-two unrelated", 42, -1, false},
        {"4 intermediates", 4, 0, false},
        {"3 intermediates over 8 KiB", 3, 2400, false},
        {"3 intermediates", 3, 0, true},
    };
    for (const chain_case& c : cases) {
        SCOPED_TRACE(c.name);
        long bytes = 0;
        const fs::path stem = make_chain("chain" + std::to_string(&c - cases), c.extra, c.pad, bytes);
        command_result r = run_command(
            {"/usr/bin/python3", ATTACK_PY, "probe", port(), ca(), stem.string() + ".crt", stem.string() + ".key"});
        std::printf("%s (%ld bytes): %s", c.name, bytes, r.out.c_str());
        if (c.served) {
            EXPECT_EQ(r.out, "ok\n");
        } else {
            // An alert, not a connection dropped without one.
            EXPECT_TRUE(r.out.starts_with("refused ") && r.out.find("ALERT") != std::string::npos) << r.out;
        }
    }
    expect_newcomer_served("after long chains");
}

// Every place taken at the largest chain accepted: all sessions, and every
// handshake at its largest (the client's chain parsed and verified, its key
// exchange done, its proof withheld). The memory for all of it is there:
// every session stays and every handshake finishes, each in the place of an
// idle session.
TEST_F(TlsEngine, EveryPlaceFitsAtTheLargestChain)
{
    const test_board& b = *board;
    long bytes = 0;
    const fs::path largest = make_chain("largest", static_cast<int>(TLS_CHAIN_CERTS_MAX) - 1, 1650, bytes);
    ASSERT_LE(bytes, static_cast<long>(TLS_CHAIN_BYTES_MAX));
    ASSERT_GT(bytes, static_cast<long>(TLS_CHAIN_BYTES_MAX) - 512) << "not the largest chain accepted";
    const long before = resident_kib(b.gateway_pid());

    const fs::path done = flag("largest-done");
    attacker held(b.root(), "held",
                  {"hold", port(), ca(), largest.string() + ".crt", largest.string() + ".key",
                   std::to_string(TLS_MAX_CONN), flag("held-ready").string(), done.string()});
    ASSERT_TRUE(wait_until([&] { return fs::exists(flag("held-ready")); }, 240s)) << held.output();
    ASSERT_EQ(held.figure("opened"), static_cast<long>(TLS_MAX_CONN)) << held.output() << b.console();
    // Two from each address, the most one address may have at once.
    std::string sources;
    for (std::size_t k = 0; k < TLS_MAX_HANDSHAKES / TLS_HANDSHAKES_PER_SOURCE; ++k)
        sources += (k == 0 ? "" : ",") + ("127.0.1." + std::to_string(k + 1));
    const fs::path finish = flag("half-finish");
    attacker half(b.root(), "half",
                  {"half", port(), ca(), largest.string() + ".crt", largest.string() + ".key", sources,
                   std::to_string(TLS_HANDSHAKES_PER_SOURCE), flag("half-ready").string(), finish.string()});
    ASSERT_TRUE(wait_until([&] { return fs::exists(flag("half-ready")); }, 120s)) << half.output();
    const long full = resident_kib(b.gateway_pid());
    std::ofstream(finish).close();
    ASSERT_TRUE(half.finished()) << half.output();
    std::printf("gateway resident: %ld KiB before, %ld KiB with %zu sessions and %zu handshakes at a chain of %ld "
                "bytes\n",
                before, full, TLS_MAX_CONN, TLS_MAX_HANDSHAKES, bytes);
    EXPECT_EQ(half.figure("held"), static_cast<long>(TLS_MAX_HANDSHAKES)) << half.output();
    EXPECT_EQ(half.figure("finished"), static_cast<long>(TLS_MAX_HANDSHAKES)) << half.output();
    std::ofstream(done).close();
    ASSERT_TRUE(held.finished()) << held.output();
    EXPECT_EQ(held.figure("alive"), static_cast<long>(TLS_MAX_CONN - TLS_MAX_HANDSHAKES)) << held.output();
}

// A host opening 8 sessions at the same instant (a SCADA server starting,
// masters behind one NAT) is served on all 8, without a retry.
TEST_F(TlsEngine, BurstFromOneHostIsServedWhole)
{
    command_result r = run_command({"/usr/bin/python3", ATTACK_PY, "burst", port(), ca(), client("operator", ".crt"),
                                    client("operator", ".key"), "8"});
    EXPECT_EQ(r.out, "served 8\n");
}

// Floods of connections that never send a ClientHello, or send half of
// one, from one address or from 64: an operator from another address,
// trying every 0.3 s, is answered within 3 s on every try, and port 502
// serves. The figures are printed (bench/tls/flood.sh measures them
// longer, beside the code before).
// A try's time-out: 3 s, what a site's operator would wait; a sanitizer
// build's handshake alone can take most of that on a busy host, so there
// a try is given 20 s (a queue that drops the operator's connection, as
// before, still leaves it unanswered for longer than that).
#ifdef GATEWAY_TEST_SANITIZED
constexpr const char* OPERATOR_WITHIN = "20";
#else
constexpr const char* OPERATOR_WITHIN = "3";
#endif

TEST_F(TlsEngine, FloodsLeaveAnOperatorAnsweredOnEveryTry)
{
    const test_board& b = *board;
    std::string sixty_four;
    for (int k = 1; k <= 64; ++k)
        sixty_four += (k == 1 ? "" : ",") + ("127.0.2." + std::to_string(k));
    struct flood_case {
        const char* name;
        std::string sources;
        const char* mode;
    };
    const flood_case cases[] = {
        {"silent from one address", "127.0.0.8", "silent"},
        {"silent from 64 addresses", sixty_four, "silent"},
        {"half a ClientHello from one address", "127.0.0.8", "half"},
        {"half a ClientHello from 64 addresses", sixty_four, "half"},
    };
    for (const flood_case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path done = flag(std::string("flood-done-") + c.mode + std::to_string(&c - cases));
        const long ticks = cpu_ticks(b.gateway_pid());
        attacker flood(b.root(), "flood", {"storm", port(), c.sources, c.mode, done.string()});
        attacker op(b.root(), "operator",
                    {"operator", port(), ca(), client("operator", ".crt"), client("operator", ".key"), "127.0.3.1",
                     "0.3", done.string(), OPERATOR_WITHIN});
        // The flood lasts until the operator has begun 20 tries (6 s at its
        // pace on a quiet host, longer on a busy one): it tries all along.
        const auto begun = [&] {
            std::ifstream f(done.string() + ".tries");
            long n = 0;
            return f >> n ? n : 0L;
        };
        ASSERT_TRUE(wait_until([&] { return begun() >= 10; }, 300s)) << op.output();
        expect_port_502_serves(b, 9);
        ASSERT_TRUE(wait_until([&] { return begun() >= 20; }, 300s)) << op.output();
        std::ofstream(done).close();
        ASSERT_TRUE(flood.finished()) << flood.output();
        ASSERT_TRUE(op.finished()) << op.output();
        const long used = cpu_ticks(b.gateway_pid()) - ticks;
        std::printf("%s: %s; operator %s; gateway %.2f s of processor time\n", c.name,
                    flood.output().substr(0, flood.output().find('\n')).c_str(), op.output().c_str(),
                    static_cast<double>(used) / static_cast<double>(sysconf(_SC_CLK_TCK)));
        EXPECT_GE(op.figure("tries"), 20) << op.output();
        EXPECT_EQ(op.figure("answered"), op.figure("tries")) << op.output() << b.console();
        EXPECT_GT(flood.figure("connections"), 0) << flood.output();
    }
    expect_newcomer_served("after the floods");
}

// An operator holds a session; a viewer from another host opens 40 and
// keeps them. The viewer's newcomers push out the viewer's own sessions,
// never the operator's, though the operator's is idle longest.
TEST_F(TlsEngine, ViewerSessionsNeverPushOutAnOperator)
{
    const test_board& b = *board;
    const fs::path done = flag("rank-done");
    attacker op(b.root(), "op",
                {"hold", port(), ca(), client("operator", ".crt"), client("operator", ".key"), "1",
                 flag("op-ready").string(), done.string()});
    ASSERT_TRUE(wait_until([&] { return fs::exists(flag("op-ready")); }, 60s)) << op.output();
    attacker viewer(b.root(), "viewer",
                    {"hold", port(), ca(), client("viewer", ".crt"), client("viewer", ".key"), "40",
                     flag("viewer-ready").string(), done.string()});
    ASSERT_TRUE(wait_until([&] { return fs::exists(flag("viewer-ready")); }, 120s)) << viewer.output();
    EXPECT_EQ(viewer.figure("opened"), 40) << viewer.output();
    std::ofstream(done).close();
    ASSERT_TRUE(op.finished()) << op.output();
    ASSERT_TRUE(viewer.finished()) << viewer.output();
    EXPECT_EQ(op.figure("alive"), 1) << op.output();
    EXPECT_EQ(viewer.figure("alive"), static_cast<long>(TLS_MAX_CONN - 1)) << viewer.output();
}

// Chains within the limits whose certificates carry 1130 empty e-mail
// names each (2 bytes to send, a block of the pool each to parse): as
// sessions, and as handshakes with the certificate's proof withheld (what
// a sender without the private key can do), beside 28 ordinary sessions.
// Each costs only its own place's share of the pool: the gateway lives,
// the 28 stay, a newcomer is served.
TEST_F(TlsEngine, ChainsDearToParseCostTheirSenderAlone)
{
    const test_board& b = *board;
    const pid_t gw = b.gateway_pid();
    const std::string dear = (extra / "dear").string();
    const fs::path done = flag("dear-done");
    attacker ordinary(b.root(), "ordinary",
                      {"hold", port(), ca(), client("operator", ".crt"), client("operator", ".key"), "28",
                       flag("ordinary-ready").string(), done.string()});
    ASSERT_TRUE(wait_until([&] { return fs::exists(flag("ordinary-ready")); }, 120s)) << ordinary.output();
    ASSERT_EQ(ordinary.figure("opened"), 28) << ordinary.output();
    attacker sessions(
        b.root(), "dear-sessions",
        {"hold", port(), ca(), dear + ".crt", dear + ".key", "12", flag("dear-ready").string(), done.string()});
    const fs::path finish = flag("dear-finish");
    attacker half(b.root(), "dear-half",
                  {"half", port(), ca(), dear + ".crt", dear + ".key", "127.0.4.1,127.0.4.2,127.0.4.3,127.0.4.4", "3",
                   flag("dear-half-ready").string(), finish.string()});
    ASSERT_TRUE(wait_until([&] { return fs::exists(flag("dear-ready")); }, 120s)) << sessions.output();
    ASSERT_TRUE(wait_until([&] { return fs::exists(flag("dear-half-ready")); }, 120s)) << half.output();
    expect_newcomer_served("beside chains dear to parse");
    std::ofstream(finish).close();
    ASSERT_TRUE(half.finished()) << half.output();
    std::ofstream(done).close();
    ASSERT_TRUE(sessions.finished()) << sessions.output();
    ASSERT_TRUE(ordinary.finished()) << ordinary.output();
    EXPECT_EQ(b.gateway_pid(), gw) << b.console();
    EXPECT_EQ(ordinary.figure("alive"), 28) << ordinary.output();
    EXPECT_EQ(sessions.figure("opened"), 0) << sessions.output();
    expect_port_502_serves(b, 10);
}

// A client certificate issued as a CA by mistake (a viewer's, CA:TRUE and
// keyCertSign) is refused, and so is the operator certificate it signed
// itself, chain and all.
TEST_F(TlsEngine, ClientCertificatesThatAreCAsAreRefused)
{
    for (const char* stem : {"viewer-ca", "escalated"}) {
        SCOPED_TRACE(stem);
        const std::string path = (extra / stem).string();
        command_result r =
            run_command({"/usr/bin/python3", ATTACK_PY, "probe", port(), ca(), path + ".crt", path + ".key"});
        EXPECT_TRUE(r.out.starts_with("refused ") && r.out.find("ALERT") != std::string::npos) << r.out;
    }
    expect_newcomer_served("after CA client certificates");
}

// Out of descriptors under 200 idle connections, on either port: a
// connection in the queue is taken in the place of one idle, instead of new
// masters waiting for a descriptor to come free: a new master is answered,
// and on port 502 (whose idle sessions have no time limit) an idle one was
// ended to make room. The times are printed (docs/tls.md's figures); a busy
// host sets them, not the engine.
TEST_F(TlsEngine, NewMastersAnsweredWhenDescriptorsRunOut)
{
    const test_board& b = *board;
    const pid_t gw = b.gateway_pid();
    std::size_t open_now = 0;
    for ([[maybe_unused]] const auto& f : fs::directory_iterator("/proc/" + std::to_string(gw) + "/fd"))
        ++open_now;
    rlimit normal{};
    ASSERT_EQ(prlimit(gw, RLIMIT_NOFILE, nullptr, &normal), 0);
    rlimit low = normal;
    low.rlim_cur = std::max<rlim_t>(32, open_now + 8);
    ASSERT_EQ(prlimit(gw, RLIMIT_NOFILE, &low, nullptr), 0);
    std::vector<raw_master> idle502, idle802;
    for (int k = 0; k < 100; ++k) {
        idle502.emplace_back(b.tcp_port());
        idle802.emplace_back(tls_port(b));
    }
    // How many of masters the gateway has ended (end of stream or reset).
    const auto ended = [](const std::vector<raw_master>& masters) {
        std::size_t n = 0;
        for (const raw_master& m : masters) {
            std::uint8_t byte = 0;
            const ssize_t r = recv(m.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            n += r == 0 || (r < 0 && errno == ECONNRESET) ? 1 : 0;
        }
        return n;
    };
    // Port 502: a new master's read. A master that connects while the
    // queue is still being taken may itself be pushed out by one taken
    // after it (every session there is idle and never answered); it
    // connects again, as masters do.
    const auto t0 = steady::now();
    int tries = 0;
    const bool answered502 = wait_until(
        [&] {
            ++tries;
            modbus_t* m = b.tcp_master();
            if (m == nullptr)
                return false;
            modbus_set_response_timeout(m, 10, 0);
            std::uint16_t v = 0;
            const bool ok = modbus_read_registers(m, 0, 1, &v) == 1;
            modbus_close(m);
            modbus_free(m);
            return ok;
        },
        120s);
    const auto ms502 = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t0).count();
    const bool room_made = wait_until([&] { return ended(idle502) > 0; }, 30s);
    // Port 802: a session and a read (the client's own start included).
    const auto t1 = steady::now();
    lines l = tls_client(b, "operator", {"r3:40001:1"});
    const auto ms802 = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t1).count();
    ASSERT_EQ(prlimit(gw, RLIMIT_NOFILE, &normal, nullptr), 0);
    std::printf("out of descriptors under 200 idle connections: answered after %lld ms on port 502 (%d tries), %lld "
                "ms on the TLS port\n",
                static_cast<long long>(ms502), tries, static_cast<long long>(ms802));
    EXPECT_TRUE(answered502);
    ASSERT_EQ(l.size(), 2U) << testing::PrintToString(l);
    EXPECT_TRUE(l[1].starts_with("ok ")) << l[1];
    EXPECT_TRUE(room_made);
}

// A master that pipelines 125-register reads and never reads the replies
// holds a send queue of tens of kilobytes, not the megabytes the kernel's
// own sizing would grow it to.
TEST_F(TlsEngine, SendBufferIsCapped)
{
    const test_board& b = *board;
    raw_master stuck(b.tcp_port(), false, 4096);
    ASSERT_TRUE(stuck.ok());
    // One request answered first: the gateway has taken the connection
    // (on a busy host it can still sit in the listen queue, with the
    // kernel's own buffer, when the flood below is done).
    {
        const bytes first = mbap(0, {0x01, 0x03, 0x00, 0x00, 0x00, 1});
        ASSERT_EQ(send(stuck.fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
        std::array<std::uint8_t, 64> reply{};
        std::size_t got = 0;
        ASSERT_TRUE(wait_until(
            [&] {
                const ssize_t n = recv(stuck.fd, reply.data() + got, reply.size() - got, MSG_DONTWAIT);
                if (n > 0)
                    got += static_cast<std::size_t>(n);
                return got >= 11;
            },
            60s));
    }
    bytes stream;
    for (std::uint16_t t = 0; t < 20000; ++t) {
        const bytes f = mbap(t, {0x01, 0x03, 0x00, 0x00, 0x00, 125});
        stream.insert(stream.end(), f.begin(), f.end());
    }
    std::size_t sent = 0;
    auto quiet_since = steady::now();
    while (sent < stream.size() && steady::now() - quiet_since < 300ms) {
        const ssize_t n = send(stuck.fd, stream.data() + sent, stream.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            quiet_since = steady::now();
        } else {
            std::this_thread::sleep_for(5ms);
        }
    }
    // The server's side of it, as ss shows it: Send-Q, and the buffer's
    // size (skmem tb).
    const std::string cmd = "ss -tnmH state established '( sport = :" + std::to_string(b.tcp_port()) + " )'";
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    std::string out;
    std::array<char, 512> buf{};
    while (p && std::fgets(buf.data(), buf.size(), p.get()) != nullptr)
        out += buf.data();
    std::istringstream fields(out);
    long recv_q = -1, send_q = -1;
    fields >> recv_q >> send_q;
    const std::size_t at = out.find(",tb");
    ASSERT_NE(at, std::string::npos) << out;
    const long tb = std::stol(out.substr(at + 3));
    std::printf("a master that never reads: %zu bytes of requests taken, send queue %ld bytes, buffer %ld\n", sent,
                send_q, tb);
    EXPECT_LE(tb, 2L * ENGINE_SNDBUF) << out;
    EXPECT_LE(send_q, 2L * ENGINE_SNDBUF) << out;
}

// Revocation lists, read at start: a revoked certificate is refused with
// the certificate_revoked alert, every other master served; a list out of
// date still applies, and is reported; one that does not parse or is
// signed by no installed CA keeps the port shut.
TEST(TlsRevocation, RevokedCertificatesAreRefusedAndBadListsKeepThePortShut)
{
    board_options o;
    o.prepare = [](const fs::path& root) {
        fs::create_directories(root / "etc/gateway/tls");
        std::ofstream(root / "etc/gateway/tls/roles.conf") << RULES;
    };
    test_board b(tls_board_options(o));
    ASSERT_TRUE(wait_tls_ready(b)) << b.console();
    const fs::path certs = b.root() / "crl-certs";
    ASSERT_TRUE(make_test_certs(b, certs));
    struct crl_case {
        const char* file;
        bool serves;
        const char* console; // what the start says of it
    };
    const crl_case cases[] = {
        {"crl.pem", true, nullptr},
        {"crl-stale.pem", true, "crl.pem: list 1 out of date by the certificate clock, still applied"},
        {"crl-foreign.pem", false, "crl.pem: list 1 not signed by a CA of"},
        {"crl-bad.pem", false, "modbus tls off: "},
    };
    std::size_t starts = 1;
    for (const crl_case& c : cases) {
        SCOPED_TRACE(c.file);
        b.stop();
        fs::copy_file(certs / c.file, tls_dir(b) / "crl.pem", fs::copy_options::overwrite_existing);
        b.start();
        ++starts;
        ASSERT_TRUE(b.wait_tcp_ready()) << b.console();
        if (c.console != nullptr) {
            EXPECT_TRUE(b.wait_console(c.console, 60s)) << b.console();
        }
        if (!c.serves) {
            ASSERT_TRUE(wait_until([&] { return b.console_count("modbus tls off:") >= 1; }, 60s)) << b.console();
            lines l = tls_client(b, "operator", {"r3:40001:1"});
            EXPECT_TRUE(l.empty() || !l[0].starts_with("handshake ok")) << testing::PrintToString(l);
            continue;
        }
        ASSERT_TRUE(wait_until([&] { return b.console_count("modbus tls on port") == starts; }, 60s)) << b.console();
        const std::string revoked = (certs / "revoked").string();
        command_result r = run_command({"/usr/bin/python3", ATTACK_PY, "probe", std::to_string(tls_port(b)),
                                        (tls_dir(b) / "ca.crt").string(), revoked + ".crt", revoked + ".key"});
        EXPECT_TRUE(r.out.starts_with("refused ") && r.out.find("CERTIFICATE_REVOKED") != std::string::npos) << r.out;
        lines l = tls_client(b, "operator", {"r3:40001:1"});
        ASSERT_EQ(l.size(), 2U) << testing::PrintToString(l);
        EXPECT_TRUE(l[1].starts_with("ok ")) << l[1];
    }
}

// The code block after heading in a doc of the source tree.
std::string doc_block(const std::string& doc, const std::string& heading, int nth = 0)
{
    std::ifstream in(std::string(SOURCE_DIR) + "/" + doc);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    std::size_t at = text.find("\n" + heading + "\n");
    EXPECT_NE(at, std::string::npos) << doc << " has no heading " << heading << "; this test runs its commands";
    for (int k = 0; at != std::string::npos; ++k) {
        at = text.find("\n```\n", at + 1); // the block's opening
        if (k == nth || at == std::string::npos)
            break;
        at = text.find("\n```", at + 5); // its end
    }
    if (at == std::string::npos)
        return "";
    const std::size_t body = at + 5;
    return text.substr(body, text.find("\n```", body) - body + 1);
}

// How a site revokes a certificate, as docs/tls.md prints it: the CA's
// commands on a machine of its own, the file installed, the service
// restarted (here the board). The board's own operator certificate is
// revoked; its viewer certificate, made by vboard in the same second, is
// still served.
TEST(TlsRevocation, DocumentedCommandsRevokeACertificate)
{
    test_board b(tls_board_options());
    ASSERT_TRUE(wait_tls_ready(b)) << b.console();
    const fs::path ca_machine = b.root() / "ca-machine";
    fs::create_directories(ca_machine);
    fs::copy_file(b.root() / "sim/tls-ca.key", ca_machine / "ca.key");
    fs::copy_file(tls_dir(b) / "ca.crt", ca_machine / "ca.crt");
    fs::copy_file(tls_dir(b) / "clients/operator.crt", ca_machine / "operator.crt");
    const std::string make = doc_block("docs/tls.md", "### Revoking a certificate", 0);
    command_result r = run_command({"/bin/bash", "-euc", "cd " + ca_machine.string() + " && " + make});
    ASSERT_EQ(r.status, 0) << make << r.out;
    std::string install = doc_block("docs/tls.md", "### Revoking a certificate", 1);
    ASSERT_NE(install.find("systemctl restart gateway\n"), std::string::npos) << install;
    install.erase(install.find("systemctl restart gateway\n"));
    for (std::size_t at; (at = install.find(" /etc/gateway/tls/")) != std::string::npos;)
        install.replace(at + 1, std::string("/etc/gateway/tls/").size(), tls_dir(b).string() + "/");
    r = run_command({"/bin/bash", "-euc", "cd " + ca_machine.string() + " && " + install});
    ASSERT_EQ(r.status, 0) << install << r.out;
    b.stop();
    b.start();
    ASSERT_TRUE(b.wait_tcp_ready()) << b.console();
    ASSERT_TRUE(wait_until([&] { return b.console_count("modbus tls on port") == 2; }, 60s)) << b.console();
    const fs::path clients = tls_dir(b) / "clients";
    r = run_command({"/usr/bin/python3", ATTACK_PY, "probe", std::to_string(tls_port(b)),
                     (tls_dir(b) / "ca.crt").string(), (clients / "operator.crt").string(),
                     (clients / "operator.key").string()});
    EXPECT_TRUE(r.out.starts_with("refused ") && r.out.find("CERTIFICATE_REVOKED") != std::string::npos) << r.out;
    lines viewer = tls_client(b, "viewer", {"r3:40001:1"});
    ASSERT_EQ(viewer.size(), 2U) << testing::PrintToString(viewer);
    EXPECT_TRUE(viewer[1].starts_with("ok ")) << viewer[1];
}

// Port 502 sets the board's clock without authentication; certificate
// dates are not judged by what it sets while the gateway runs: set back to
// 2020, the certificate expired then stays refused; either way, the
// operator's stays served. The first setting is made as soon as port 502
// serves, which may be before port 802 does: the clock is the one the
// gateway found before either served.
TEST(TlsClockPolicy, ClockSetThroughPort502MovesNoCertificateDates)
{
    test_board b(tls_board_options());
    ASSERT_TRUE(b.wait_tcp_ready()) << b.console();
    const fs::path certs = b.root() / "clock-certs";
    ASSERT_TRUE(make_test_certs(b, certs));
    for (int year : {20, 99}) {
        SCOPED_TRACE(year);
        modbus_t* m = b.tcp_master();
        ASSERT_NE(m, nullptr);
        const std::uint16_t setting[] = {static_cast<std::uint16_t>(year), 6, 1, 0, 12, 0, 0};
        EXPECT_EQ(modbus_write_registers(m, 40021 - 40001, 7, setting), 7);
        EXPECT_EQ(modbus_write_register(m, 40020 - 40001, 1), 1);
        std::uint16_t now_year = 0;
        EXPECT_TRUE(
            wait_until([&] { return modbus_read_registers(m, 10, 1, &now_year) == 1 && now_year == year; }, 30s));
        modbus_close(m);
        modbus_free(m);
        ASSERT_TRUE(wait_tls_ready(b)) << b.console();
        lines op = tls_client(b, "operator", {"r3:40001:1"});
        ASSERT_EQ(op.size(), 2U) << testing::PrintToString(op);
        EXPECT_TRUE(op[1].starts_with("ok ")) << op[1];
        lines expired = tls_client(b, (certs / "expired").string(), {"w6:40151:1"});
        EXPECT_TRUE(expired.empty() || !expired[0].starts_with("handshake ok") || expired.back() == "none")
            << testing::PrintToString(expired);
    }
    EXPECT_EQ(b.reg(40151), 0);
}

} // namespace
