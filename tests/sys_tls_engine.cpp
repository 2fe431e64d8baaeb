// The TLS port against those who would lock it: sessions of a stopped
// client, stalled and trickling handshakes from several addresses, long
// certificate chains, every slot taken at the largest chain accepted. Throughout, a new authenticated master gets in and
// port 502 serves. The attackers are tests/tls/attack.py (Python's ssl),
// processes of their own, so that one can be stopped.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include "support/tls_client.hpp"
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

} // namespace
