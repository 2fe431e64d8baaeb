// Modbus/TCP Security on the virtual board, with independent clients
// (Python's ssl module, pymodbus, openssl s_client): mutual authentication,
// each role's rights and the exception for what it may not do, the
// certificates that must fail, hostile connections, and the console lines of
// missing or bad credentials. Port 502 is checked alongside throughout.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <thread>

#include "support/tls_client.hpp"
#include "sys_tcp_raw.hpp"
#include "task/tls_task.hpp"

namespace {

using lines = std::vector<std::string>;

// Rules with a range, so that a refused range can be seen.
constexpr const char* RULES = "operator read * *\n"
                              "operator write * *\n"
                              "viewer read 1,2,4 *\n"
                              "viewer read 3 40001-40050\n";

board_options with_rules()
{
    board_options o;
    o.prepare = [](const fs::path& root) {
        fs::create_directories(root / "etc/gateway/tls");
        std::ofstream(root / "etc/gateway/tls/roles.conf") << RULES;
    };
    return tls_board_options(o);
}

std::string handshake(const lines& l)
{
    return l.empty() ? "no output" : l[0];
}

bool handshake_ok(const lines& l)
{
    return handshake(l).starts_with("handshake ok TLSv1.2 ECDHE-");
}

// Port 502 answers as before.
void expect_port_502_serves(const test_board& b, std::uint16_t ref, std::uint16_t value)
{
    modbus_t* m = b.tcp_master();
    ASSERT_NE(m, nullptr);
    std::uint16_t v = 0;
    EXPECT_EQ(modbus_write_register(m, ref - 40001, value), 1);
    EXPECT_EQ(modbus_read_registers(m, ref - 40001, 1, &v), 1);
    EXPECT_EQ(v, value);
    modbus_close(m);
    modbus_free(m);
}

class Tls : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        board = new test_board(with_rules());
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
    static test_board* board;
    static fs::path extra;
};
test_board* Tls::board = nullptr;
fs::path Tls::extra;

TEST_F(Tls, OperatorReadsAndWritesViewerOnlyReadsWhatItsRulesSay)
{
    const test_board& b = *board;
    lines op = tls_client(b, "operator",
                          {"w6:40101:4242", "r3:40101:1", "w16:40102:1,2", "r3:40101:3", "w5:100:1", "r1:100:1",
                           "w15:101:1,0,1", "r1:100:4", "r4:30001:1"});
    ASSERT_TRUE(handshake_ok(op)) << handshake(op);
    EXPECT_EQ(op, (lines{op[0], "ok", "ok 4242", "ok", "ok 4242 1 2", "ok", "ok 1", "ok", "ok 1 1 0 1", "ok 0"}));
    EXPECT_EQ(b.reg(40101), 4242);
    EXPECT_EQ(b.reg(40103), 2);

    // Refused: a write, a read outside its range, a coil write. Each gets
    // exception 1 and changes nothing; the allowed read around them works.
    lines view = tls_client(b, "viewer",
                            {"r3:40101:3", "w6:40101:1", "w16:40101:1,1", "r3:40011:7", "r3:40045:10", "r3:40050:1",
                             "w5:100:0", "r1:100:1", "r4:30001:1"});
    ASSERT_TRUE(handshake_ok(view)) << handshake(view);
    const lines expected_view = {view[0],       "exception 1", "exception 1", "exception 1", view[4],
                                 "exception 1", "ok 0",        "exception 1", "ok 1",        "ok 0"};
    EXPECT_EQ(view, expected_view);
    EXPECT_TRUE(view[4].starts_with("ok ")) << view[4]; // the clock, 40011-40017
    EXPECT_EQ(b.reg(40101), 4242);
    EXPECT_EQ(b.reg(40102), 1);

    // pymodbus's TLS client sees the same.
    lines py_op =
        tls_client(b, "operator", {"w6:40104:7", "r3:40104:1", "w16:40105:8,9", "r3:40104:3"}, {"--pymodbus"});
    EXPECT_EQ(py_op, (lines{py_op.empty() ? "" : py_op[0], "ok", "ok 7", "ok", "ok 7 8 9"}));
    lines py_view = tls_client(b, "viewer", {"r3:40104:3", "w6:40104:1", "r3:40051:1", "r1:100:1"}, {"--pymodbus"});
    EXPECT_EQ(py_view, (lines{py_view.empty() ? "" : py_view[0], "exception 1", "exception 1", "exception 1", "ok 1"}));
    EXPECT_EQ(b.reg(40104), 7);
    expect_port_502_serves(b, 40110, 5);
}

TEST_F(Tls, SessionsResume)
{
    lines l = tls_client(*board, "viewer", {"r4:30001:1"}, {"--resume"});
    ASSERT_TRUE(handshake_ok(l)) << handshake(l);
    EXPECT_EQ(l, (lines{l[0], "resumed yes", "ok 0"}));
}

// The role of a resumed session is the one its certificate gave when the
// session began: resuming it with another certificate at hand (one a full
// handshake would show) gains nothing. The client's first connection makes
// the session; its second resumes it, with the operator's certificate
// loaded in place of the first, which a full handshake would present.
TEST_F(Tls, ResumedSessionsKeepTheRoleTheyBeganWith)
{
    const test_board& b = *board;
    const std::string op = (tls_dir(b) / "clients" / "operator").string();
    struct row {
        std::string who;
        lines want; // after the handshake and "resumed yes"
    };
    const row rows[] = {
        {"viewer", {"exception 1", "exception 1", "ok 0"}},
        {extra.string() + "/norole", {"exception 1", "exception 1", "exception 1"}},
        {extra.string() + "/guest", {"exception 1", "exception 1", "exception 1"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.who);
        lines l = tls_client(b, r.who, {"w6:40130:1", "w5:130:1", "r4:30001:1"}, {"--resume", "--resume-as", op});
        ASSERT_TRUE(handshake_ok(l)) << handshake(l);
        lines want = {l[0], "resumed yes"};
        want.insert(want.end(), r.want.begin(), r.want.end());
        EXPECT_EQ(l, want);
        EXPECT_EQ(b.reg(40130), 0);
    }
    // The same client with the operator's certificate from the start writes.
    lines l = tls_client(b, "operator", {"w6:40130:1"}, {"--resume", "--resume-as", op});
    EXPECT_EQ(l, (lines{l.empty() ? "" : l[0], "resumed yes", "ok"}));
    EXPECT_EQ(b.reg(40130), 1);
}

// However a master's records carry its requests, each is answered, in
// order: several records in one segment (the gateway reads a socket ahead
// of the record it decrypts, so the later ones are held where the socket
// no longer shows them), requests cut across records, a record in pieces,
// a record longer than what is read ahead, and requests right behind the
// Finished of a resumed handshake.
TEST_F(Tls, RequestsAreAnsweredHoweverRecordsCarryThem)
{
    const test_board& b = *board;
    const lines steps = {"w6:40140:7", "r3:40140:2", "r4:30001:1", "w5:140:1", "r1:140:1"};
    const lines answers = {"ok", "ok 7 0", "ok 0", "ok", "ok 1"};
    for (const char* how : {"merged", "split", "trickle", "resumed"}) {
        SCOPED_TRACE(how);
        lines l = tls_client(b, "operator", steps, {"--records", how});
        ASSERT_TRUE(handshake_ok(l)) << handshake(l);
        lines want = {l[0]};
        if (std::string(how) == "resumed")
            want.emplace_back("resumed yes");
        want.insert(want.end(), answers.begin(), answers.end());
        EXPECT_EQ(l, want);
    }
    // Eight writes of 100 registers in one record of 1.7 KiB.
    std::string values;
    for (int v = 1; v <= 100; ++v)
        values += (v == 1 ? "" : ",") + std::to_string(v);
    lines writes;
    for (int k = 0; k < 8; ++k)
        writes.push_back("w16:" + std::to_string(40201 + 100 * k) + ":" + values);
    writes.emplace_back("r3:40300:2");
    writes.emplace_back("r3:40900:1");
    lines l = tls_client(b, "operator", writes, {"--records", "one"});
    ASSERT_TRUE(handshake_ok(l)) << handshake(l);
    lines want(9, "ok");
    want[0] = l[0];
    want.insert(want.end(), {"ok 100 1", "ok 100"});
    EXPECT_EQ(l, want);
    EXPECT_EQ(b.reg(40901), 1);
}

TEST_F(Tls, CertificatesThatMustNotReachTheImage)
{
    const test_board& b = *board;
    // Refused in the handshake: nothing of the request gets through.
    for (const std::string& who :
         {std::string(""), extra.string() + "/expired", extra.string() + "/usage", extra.string() + "/foreign"}) {
        SCOPED_TRACE(who.empty() ? "no certificate" : who);
        lines l = tls_client(b, who, {"w6:40120:1"});
        EXPECT_TRUE(handshake(l).starts_with("handshake failed") || (l.size() > 1 && l[1] == "none"))
            << testing::PrintToString(l);
        EXPECT_EQ(b.reg(40120), 0);
    }
    // Authenticated, but no role, a role without rules, or a role that is not
    // a UTF8String: every request gets exception 1.
    for (const char* who : {"norole", "guest", "badrole"}) {
        SCOPED_TRACE(who);
        lines l = tls_client(b, extra.string() + "/" + who, {"r3:40001:1", "w6:40120:1", "r1:1:1"});
        ASSERT_TRUE(handshake_ok(l)) << handshake(l);
        EXPECT_EQ(l, (lines{l[0], "exception 1", "exception 1", "exception 1"}));
        EXPECT_EQ(b.reg(40120), 0);
    }
    expect_port_502_serves(b, 40121, 6);
}

TEST_F(Tls, OpensslClientAuthenticatesBothEnds)
{
    const test_board& b = *board;
    const fs::path dir = tls_dir(b);
    auto s_client = [&](std::vector<std::string> extra_args) {
        std::vector<std::string> args = {"openssl",
                                         "s_client",
                                         "-connect",
                                         "127.0.0.1:" + std::to_string(tls_port(b)),
                                         "-CAfile",
                                         (dir / "ca.crt").string(),
                                         "-verify_return_error",
                                         "-brief"};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        return run_command(args, 60s);
    };
    const std::string op_cert = (dir / "clients/operator.crt").string(),
                      op_key = (dir / "clients/operator.key").string();
    command_result ok = s_client({"-cert", op_cert, "-key", op_key});
    EXPECT_EQ(ok.status, 0) << ok.out;
    EXPECT_NE(ok.out.find("Protocol version: TLSv1.2"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("Verification: OK"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("Ciphersuite: ECDHE-ECDSA-"), std::string::npos) << ok.out;

    struct refused {
        const char* what;
        std::vector<std::string> args;
    };
    const std::vector<refused> cases = {
        {"no client certificate", {}},
        {"expired", {"-cert", extra.string() + "/expired.crt", "-key", extra.string() + "/expired.key"}},
        {"unknown CA", {"-cert", extra.string() + "/foreign.crt", "-key", extra.string() + "/foreign.key"}},
        {"no forward secrecy", {"-cert", op_cert, "-key", op_key, "-cipher", "AES256-GCM-SHA384"}},
        {"no authenticated encryption", {"-cert", op_cert, "-key", op_key, "-cipher", "ECDHE-ECDSA-AES256-SHA384"}},
    };
    for (const refused& c : cases) {
        SCOPED_TRACE(c.what);
        // s_client's -brief ends at once after a handshake; a refused one
        // shows as an alert or an error and a failure status. With TLS 1.2
        // the server's refusal of a client certificate is the handshake's end.
        command_result r = s_client(c.args);
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_EQ(r.out.find("Verification: OK\nPeer"), std::string::npos) << r.out;
    }
}

// Which key exchange groups, suites and client keys work, as docs/tls.md
// lists them, tried with openssl s_client one at a time. The server's key
// is on P-256, and a TLS 1.2 client's group list names the curves it takes
// for certificates too: a client must offer P-256, and the gateway then
// picks it for the key exchange as well.
TEST_F(Tls, GroupsSuitesAndClientKeysAreTheDocumentedOnes)
{
    const test_board& b = *board;
    const fs::path dir = tls_dir(b);
    const std::vector<std::string> op = {"-cert", (dir / "clients/operator.crt").string(), "-key",
                                         (dir / "clients/operator.key").string()};
    auto as = [&](const std::string& stem) {
        return std::vector<std::string>{"-cert", extra.string() + "/" + stem + ".crt", "-key",
                                        extra.string() + "/" + stem + ".key"};
    };
    auto plus = [](std::vector<std::string> a, std::vector<std::string> more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    struct row {
        const char* what;
        std::vector<std::string> args;
        const char* shows; // nullptr: refused
    };
    const row rows[] = {
        {"group P-256", plus(op, {"-groups", "P-256"}), "Server Temp Key: ECDH, prime256v1"},
        {"groups X25519, P-256", plus(op, {"-groups", "X25519:P-256"}), "Server Temp Key: ECDH, prime256v1"},
        {"groups P-384, P-256", plus(op, {"-groups", "P-384:P-256"}), "Server Temp Key: ECDH, prime256v1"},
        {"group X25519 alone", plus(op, {"-groups", "X25519"}), nullptr},
        {"group P-384 alone", plus(op, {"-groups", "P-384"}), nullptr},
        {"groups X25519, P-384", plus(op, {"-groups", "X25519:P-384"}), nullptr},
        {"group P-521 alone", plus(op, {"-groups", "P-521"}), nullptr},
        {"AES-256-GCM", plus(op, {"-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384"}),
         "Ciphersuite: ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"AES-128-GCM", plus(op, {"-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}),
         "Ciphersuite: ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"ChaCha20-Poly1305", plus(op, {"-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}),
         "Ciphersuite: ECDHE-ECDSA-CHACHA20-POLY1305"},
        // The gateway's preference among what the client offers.
        {"every suite offered", op, "Ciphersuite: ECDHE-ECDSA-CHACHA20-POLY1305"},
        {"both AES-GCM suites offered",
         plus(op, {"-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256"}),
         "Ciphersuite: ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"AES-128-CCM", plus(op, {"-cipher", "ECDHE-ECDSA-AES128-CCM"}), nullptr},
        {"client key P-384", as("p384"), "Verification: OK"},
        {"client key RSA 2048", as("rsa2048"), "Verification: OK"},
        {"client key P-521", as("p521"), nullptr},
        {"client key Ed25519", as("ed25519"), nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::string> args = {"openssl",
                                         "s_client",
                                         "-connect",
                                         "127.0.0.1:" + std::to_string(tls_port(b)),
                                         "-CAfile",
                                         (dir / "ca.crt").string(),
                                         "-verify_return_error",
                                         "-brief"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const command_result got = run_command(args, 60s);
        if (r.shows == nullptr) {
            EXPECT_NE(got.status, 0) << got.out;
            EXPECT_EQ(got.out.find("Ciphersuite:"), std::string::npos) << got.out;
        } else {
            EXPECT_EQ(got.status, 0) << got.out;
            EXPECT_NE(got.out.find(r.shows), std::string::npos) << got.out;
        }
    }
    // A client key the gateway takes is a master like any other.
    const lines l = tls_client(b, extra.string() + "/rsa2048", {"r4:30001:1"});
    EXPECT_EQ(l, (lines{l.empty() ? "" : l[0], "ok 0"}));
}

TEST_F(Tls, HostileConnectionsLeaveOthersServed)
{
    const test_board& b = *board;
    const std::uint16_t port = tls_port(b);
    // Connections that never finish a handshake fill the table.
    std::vector<raw_master> stalled;
    for (int i = 0; i < 8; ++i) {
        stalled.emplace_back(port);
        ASSERT_TRUE(stalled.back().ok());
    }
    // Garbage, plain Modbus, and a TLS record header announcing more than a
    // record can hold: each is closed (at once while the table is full).
    const std::vector<bytes> hostile = {
        bytes(300, 0xA5),
        {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x01}, // plain Modbus TCP
        {0x16, 0x03, 0x03, 0xFF, 0xFF, 0x01},
    };
    for (const bytes& h : hostile) {
        raw_master m(port);
        ASSERT_TRUE(m.ok());
        m.put(h);
        EXPECT_TRUE(m.closed_by_peer(30s));
    }
    // Once the stalled handshakes have made no progress for TLS_STALL_MS, a
    // real client takes one's place.
    lines l;
    EXPECT_TRUE(wait_until(
        [&] {
            return (l = tls_client(b, "operator", {"w6:40130:1", "r3:40130:1"})).size() == 3;
        },
        60s));
    EXPECT_EQ(l, (lines{l.empty() ? "" : l[0], "ok", "ok 1"}));
    stalled.clear();

    // A flood of connections that go away at once leaves an authenticated
    // client working beside it, and port 502 too.
    const fs::path ready = b.root() / "viewer-ready", done = b.root() / "flood-done";
    lines held;
    std::thread viewer([&] {
        held = tls_client(b, "viewer",
                          {"r4:30001:1", "touch:" + ready.string(), "repeat:" + done.string() + ":r4:30001:1"});
    });
    if (!wait_until([&] { return fs::exists(ready); }, 60s)) {
        // No return with the client's thread still running.
        std::ofstream(done).close();
        viewer.join();
        FAIL() << "the viewer never connected: " << testing::PrintToString(held);
    }
    std::atomic<bool> flooding{true};
    std::atomic<unsigned> floods{0};
    std::thread flood([&] {
        while (flooding) {
            raw_master m(port);
            if (m.ok())
                m.put({0x16, 0x03, 0x01, 0x00, 0x05});
            ++floods;
        }
    });
    EXPECT_TRUE(wait_until([&] { return floods >= 500; }, 60s));
    expect_port_502_serves(b, 40131, 2);
    flooding = false;
    flood.join();
    std::ofstream(done).close();
    viewer.join();
    ASSERT_EQ(held.size(), 4u) << testing::PrintToString(held);
    EXPECT_TRUE(handshake_ok(held)) << handshake(held);
    EXPECT_EQ(held[1], "ok 0");
    EXPECT_EQ(held[2], "touched");
    EXPECT_TRUE(held[3].starts_with("ok ") && held[3] != "ok 0") << held[3];
    // And once the flood is over, newcomers get in again.
    EXPECT_TRUE(wait_until([&] { return handshake_ok(tls_client(b, "viewer", {"r4:30001:1"})); }, 60s));

    // Stalled handshakes cost no CPU while they wait, and end.
    std::vector<raw_master> waiting;
    for (int i = 0; i < 4; ++i)
        waiting.emplace_back(port);
    long before = cpu_ticks(b.gateway_pid());
    std::this_thread::sleep_for(1s);
    long used = cpu_ticks(b.gateway_pid()) - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "ticks used in one second";
    for (auto& w : waiting)
        EXPECT_TRUE(w.closed_by_peer(std::chrono::milliseconds(TLS_HANDSHAKE_MS + 20000)));
}

// Certificates are judged by the board's clock, which masters set, also past
// 2038 and past 2106, where 32-bit seconds end even read as unsigned: the
// TLS library counts the board's time in 64 bits on both architectures. Then
// the virtual board's own certificates have expired, the server's included
// (reported, not refused: clients judge it by their own clocks); a CA and
// client valid until 2199 still work.
TEST(TlsClock, CertificatesAreJudgedByTheBoardsClockPast2038And2106)
{
    for (const int year : {2040, 2107}) {
        SCOPED_TRACE(year);
        test_board b(tls_board_options());
        ASSERT_TRUE(wait_tls_ready(b)) << b.console();
        const fs::path certs = b.root() / "test-certs";
        ASSERT_TRUE(make_test_certs(b, certs));
        b.stop();
        std::ofstream(tls_dir(b) / "ca.crt", std::ios::app) << read_file(certs / "wide-ca.crt");
        std::tm when{};
        when.tm_year = year - 1900;
        when.tm_mon = 5;
        when.tm_mday = 1;
        std::ofstream(b.root() / "clock_offset") << (timegm(&when) - std::time(nullptr)) << "\n";
        b.start();
        ASSERT_TRUE(b.wait_tcp_ready()) << b.console();
        ASSERT_TRUE(wait_until([&] { return b.console_count("modbus tls on port") == 2; }, 60s)) << b.console();
        EXPECT_TRUE(b.wait_console("/etc/gateway/tls/server.crt: expired by the board's clock")) << b.console();
        modbus_t* m = b.tcp_master();
        ASSERT_NE(m, nullptr);
        std::uint16_t yy = 0;
        EXPECT_EQ(modbus_read_registers(m, 10, 1, &yy), 1);
        EXPECT_EQ(yy, year - 2000); // years since 2000
        modbus_close(m);
        modbus_free(m);

        lines wide = tls_client(b, (certs / "operator-wide").string(), {"w6:40150:40", "r3:40150:1"});
        EXPECT_EQ(wide, (lines{wide.empty() ? "" : wide[0], "ok", "ok 40"}));
        for (const std::string& who : {std::string("operator"), (certs / "expired").string()}) {
            SCOPED_TRACE(who);
            lines l = tls_client(b, who, {"w6:40151:1"});
            EXPECT_TRUE(handshake(l).starts_with("handshake failed") || (l.size() > 1 && l[1] == "none"))
                << testing::PrintToString(l);
        }
        EXPECT_EQ(b.reg(40151), 0);
    }
}

// {what is wrong, how to make it so, the console text naming it}
struct bad_credentials {
    const char* what;
    std::vector<std::string> without;
    std::function<void(const fs::path&)> spoil;
    std::string console;
};

TEST(TlsCredentials, ProblemsAreNamedAndPort502RunsOn)
{
    const std::vector<bad_credentials> cases = {
        {"none", {"tls"}, nullptr, "modbus tls off: no credentials in "},
        {"unreadable CA",
         {},
         [](const fs::path& t) { std::ofstream(t / "ca.crt") << "-----BEGIN CERTIFICATE-----\nAAAA\n"; },
         "/etc/gateway/tls/ca.crt: "},
        {"key of another certificate",
         {},
         [](const fs::path& t) {
             run_command({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                          (t / "server.key").string()});
         },
         "/etc/gateway/tls/server.key: does not match "},
        {"server chain beyond one record",
         {},
         [](const fs::path& t) {
             const std::string ca = read_file(t / "ca.crt");
             std::ofstream out(t / "server.crt", std::ios::app);
             for (int i = 0; i < 12; ++i)
                 out << ca;
         },
         "/etc/gateway/tls/server.crt: certificates larger than 4089 bytes together"},
        {"bad rules",
         {},
         [](const fs::path& t) { std::ofstream(t / "roles.conf") << "viewer read * *\nviewer read 3 4x\n"; },
         "/etc/gateway/tls/roles.conf line 2: bad reference"},
    };
    for (const bad_credentials& c : cases) {
        SCOPED_TRACE(c.what);
        board_options o = tls_board_options();
        o.without = c.without;
        test_board b(o);
        if (c.spoil) {
            // vboard makes what is missing; spoil its credentials, then start again.
            ASSERT_TRUE(wait_tls_ready(b)) << b.console();
            b.stop();
            c.spoil(tls_dir(b));
            b.start();
        }
        ASSERT_TRUE(b.wait_tcp_ready()) << b.console();
        ASSERT_TRUE(b.wait_console(c.console, 60s)) << b.console();
        // One line of its own (after the first start's, when spoiled).
        EXPECT_EQ(b.console_count("modbus tls"), c.spoil ? 2u : 1u) << b.console();
        expect_port_502_serves(b, 40140, 3);
        raw_master m(tls_port(b));
        EXPECT_FALSE(m.ok()) << "nothing listens on the TLS port";
    }
}

} // namespace

// Read Device Identification: a role whose rules give it function 43 (read
// *) learns the package's identity, through Python's ssl module and
// pymodbus alike; one whose rules name other codes gets exception 01; port
// 502 answers it as any function it does not serve.
TEST_F(Tls, DeviceIdentificationOnThisPortOnly)
{
    const test_board& b = *board;
    std::ifstream changelog(SOURCE_DIR "/packaging/changelog.in");
    std::string top;
    std::getline(changelog, top);
    const std::string version = top.substr(top.find('(') + 1, top.find(')') - top.find('(') - 1);
    const std::string tail = " 1=gateway 2=" + version;

    lines op = tls_client(b, "operator", {"id:1:0", "id:4:2", "id:4:7", "id:9:0"});
    ASSERT_TRUE(handshake_ok(op)) << handshake(op);
    ASSERT_EQ(op.size(), 5u);
    EXPECT_TRUE(op[1].starts_with("ok 0x81 0=") && op[1].ends_with(tail)) << op[1];
    EXPECT_EQ(op[2], "ok 0x81 2=" + version);
    EXPECT_EQ(op[3], "exception 2");
    EXPECT_EQ(op[4], "exception 3");
    lines py = tls_client(b, "operator", {"id:1:0"}, {"--pymodbus"});
    ASSERT_EQ(py.size(), 2u);
    EXPECT_EQ(py[1], op[1]);
    lines view = tls_client(b, "viewer", {"id:1:0", "r3:40011:1"});
    ASSERT_EQ(view.size(), 3u);
    EXPECT_EQ(view[1], "exception 1");
    EXPECT_TRUE(view[2].starts_with("ok ")) << view[2];

    raw_master m(b.tcp_port());
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(m.put(mbap(7, {1, 0x2B, 0x0E, 0x01, 0x00})));
    EXPECT_EQ(m.get(6), (bytes{0, 7, 0, 0, 0, 0}));
}
