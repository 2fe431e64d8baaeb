// The site's settings: a listener off or moved, a setting that is not what
// it should be shutting its listener alone while the board runs on, and the
// time zone of /etc/default/gateway reaching the published clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "support/board_fixture.hpp"
#include "support/rtu_line.hpp"
#include "support/tls_client.hpp"

namespace {

struct temp_root {
    fs::path dir;
    temp_root()
    {
        std::string t = (fs::temp_directory_path() / "gw-settings-XXXXXX").string();
        dir = mkdtemp(t.data());
        fs::create_directories(dir / "dev");
        for (auto [name, size] : {std::pair{"dev/fram", FRAM_SIZE}, std::pair{"dev/watchdog", std::size_t{4}}}) {
            std::ofstream(dir / name).close();
            fs::resize_file(dir / name, size);
        }
    }
    ~temp_root() { fs::remove_all(dir); }
};

// Whether anything accepts a connection on 127.0.0.1:port.
bool accepts(std::uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// The TCP ports a process listens on: its sockets' inodes, looked up among
// the listening sockets of /proc/net/tcp and tcp6.
std::set<std::uint16_t> listening_ports(pid_t pid)
{
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0)
            inodes.insert(target.substr(8, target.size() - 9));
    }
    std::set<std::uint16_t> ports;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream in(read_file(table));
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream row(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == "0A" && inodes.count(inode))
                ports.insert(static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
        }
    }
    return ports;
}

// The settings of a file as the service manager reads an EnvironmentFile:
// NAME=VALUE lines, '#' and ';' comments, blank lines, quotes around a value.
std::map<std::string, std::string> environment_file(const std::string& text)
{
    std::map<std::string, std::string> env;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        line.erase(0, line.find_first_not_of(" \t"));
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        env[line.substr(0, eq)] = value;
    }
    return env;
}

} // namespace

// A setting that is not what it should be (or off) shuts the listener it
// concerns, never opens its default; the gateway goes on feeding the
// watchdog and publishing the clock.
TEST(Settings, BadListenerSettingShutsThatListenerAloneAndTheBoardRunsOn)
{
    const std::uint16_t port = free_tcp_port();
    const struct {
        std::map<std::string, std::string> env;
        std::string line;
    } cases[] = {
        {{{"GATEWAY_TCP_PORT", "5o2"}},
         "modbus tcp off: GATEWAY_TCP_PORT is not a port number (1-65535) or off: 5o2\n"},
        {{{"GATEWAY_TCP_PORT", std::to_string(port)}, {"GATEWAY_TCP_ADDR", "localhost"}},
         "modbus tcp off: GATEWAY_TCP_ADDR is not an IPv4 or IPv6 address: localhost\n"},
        {{{"GATEWAY_TCP_PORT", "off"}}, "modbus tcp off: GATEWAY_TCP_PORT=off\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        temp_root root;
        std::atomic<bool> stop{false};
        bool port_shut = false;
        std::thread watcher([&] {
            const fs::path wd = root.dir / "dev/watchdog";
            if (wait_until(
                    [&] {
                        return file_u32(wd, 0) >= 10 &&
                               image_get(root.dir / "dev/fram", REF_CLOCK + 1).value_or(0) != 0;
                    },
                    60s))
                port_shut = !accepts(port);
            stop = true;
        });
        gateway_run r = run_gateway(root.dir, 120s, c.env, &stop);
        watcher.join();
        EXPECT_TRUE(r.killed) << "the gateway ended: " << r.out << r.err;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        EXPECT_GE(file_u32(root.dir / "dev/watchdog", 0), 10u) << "the main cycle stopped";
        EXPECT_TRUE(port_shut) << "something listens on " << port;
        EXPECT_EQ(r.err.find("err::"), std::string::npos) << r.err;
    }
}

// The time zone an administrator sets in /etc/default/gateway is the one
// the clock registers publish.
TEST(Settings, TimeZoneFromTheSettingsFileReachesThePublishedClock)
{
    std::ifstream in(SOURCE_DIR "/packaging/gateway.default");
    std::stringstream shipped;
    shipped << in.rdbuf();
    ASSERT_NE(shipped.str().find("\n#TZ="), std::string::npos) << "the shipped file has no TZ line";
    // As shipped, every setting is commented out: the defaults.
    EXPECT_TRUE(environment_file(shipped.str()).empty());
    // Half an hour apart from UTC, so no whole-hour mix-up passes.
    std::string site = shipped.str() + "TZ=\"IST-5:30\"\n";
    std::map<std::string, std::string> env = environment_file(site);
    ASSERT_EQ(env["TZ"], "IST-5:30");

    test_board b({.without = {}, .env = env, .prepare = {}});
    const unsigned hour = REF_CLOCK + 4, minute = REF_CLOCK + 5;
    ASSERT_TRUE(wait_until([&] { return b.reg(REF_CLOCK + 1).value_or(0) != 0; }, 30s)) << b.console();
    // The minutes of the day UTC+5:30 gives, before and after the reading,
    // which may cross a minute's end.
    auto local_minutes = [] {
        std::time_t t = std::time(nullptr) + 5 * 3600 + 30 * 60;
        std::tm u{};
        gmtime_r(&t, &u);
        return u.tm_hour * 60 + u.tm_min;
    };
    bool agrees = wait_until(
        [&] {
            const int before = local_minutes();
            const int published = b.reg(hour).value_or(99) * 60 + b.reg(minute).value_or(99);
            const int after = local_minutes();
            return published == before || published == after;
        },
        10s);
    EXPECT_TRUE(agrees) << "published " << b.reg(hour).value_or(99) << ":" << b.reg(minute).value_or(99);
}

// A site that speaks only Modbus/TCP Security: plain Modbus TCP off, port
// 802 serving, and vboard saying where to connect.
TEST(Settings, TlsOnlySiteServesTlsAndNoPlainModbusTcp)
{
    board_options o = tls_board_options();
    o.env["GATEWAY_TCP_PORT"] = "off";
    test_board b(o);
    ASSERT_TRUE(wait_tls_ready(b)) << b.console();
    EXPECT_TRUE(b.wait_console("modbus tcp off: GATEWAY_TCP_PORT=off\n")) << b.console();
    EXPECT_TRUE(b.wait_console("vboard: Modbus TCP off (GATEWAY_TCP_PORT=off)")) << b.console();
    EXPECT_EQ(read_file(b.root() / "tcp_port"), "off\n");
    const auto got = tls_client(b, "operator", {"w6:40101:4242", "r3:40101:1"});
    ASSERT_EQ(got.size(), 3u) << b.console();
    EXPECT_EQ(got[2], "ok 4242");
    ASSERT_TRUE(wait_lines_open(b, 1)) << b.console();
    modbus_t* m = rtu_master(b, 1);
    ASSERT_NE(m, nullptr);
    std::uint16_t v = 0;
    EXPECT_EQ(modbus_read_registers(m, 100, 1, &v), 1);
    EXPECT_EQ(v, 4242);
    modbus_close(m);
    modbus_free(m);
    EXPECT_FALSE(accepts(b.tcp_port()));
    EXPECT_EQ(listening_ports(b.gateway_pid()), std::set<std::uint16_t>{tls_port(b)});
    EXPECT_EQ(b.console().find("Modbus TCP on port"), std::string::npos) << b.console();
}

// TLS off by its setting, with credentials installed: the gateway listens
// on the plain Modbus TCP port alone.
TEST(Settings, TlsPortOffKeepsTlsShutWithCredentialsInstalled)
{
    board_options o = tls_board_options();
    o.env["GATEWAY_TLS_PORT"] = "off";
    test_board b(o);
    ASSERT_TRUE(fs::exists(b.root() / "etc/gateway/tls/server.crt"));
    ASSERT_TRUE(b.wait_tcp_ready()) << b.console();
    EXPECT_TRUE(b.wait_console("modbus tls off: GATEWAY_TLS_PORT=off\n")) << b.console();
    EXPECT_EQ(listening_ports(b.gateway_pid()), std::set<std::uint16_t>{b.tcp_port()});
}

// Plain Modbus TCP on loopback, TLS on another address: each listener is
// where its setting puts it and nowhere else.
TEST(Settings, TlsListensOnItsOwnAddress)
{
    board_options o = tls_board_options();
    o.env["GATEWAY_TLS_ADDR"] = "::1";
    test_board b(o);
    ASSERT_TRUE(wait_tls_ready(b)) << b.console();
    ASSERT_TRUE(b.wait_tcp_ready()) << b.console();
    EXPECT_EQ(b.tcp_master("::1"), nullptr) << "plain Modbus TCP reached on ::1";
    EXPECT_EQ(tls_client(b, "viewer", {"r3:40011:1"}, {"--host", "::1"})[0].rfind("handshake ok", 0), 0u);
    EXPECT_EQ(tls_client(b, "viewer", {"r3:40011:1"})[0].rfind("handshake ok", 0), std::string::npos)
        << "TLS reached on 127.0.0.1";
    EXPECT_TRUE(b.wait_console("Modbus/TCP Security (TLS) on port " + std::to_string(tls_port(b)) + " at ::1"))
        << b.console();
}
