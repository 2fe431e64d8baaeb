// The gateway does all its work under the boot service's restrictions, taken
// from the unit file: the read-only file system (through unit_confine
// --file-system), its capability bounding set and no new privileges (through
// setpriv), and its system-call filter, address families, write-or-execute
// rule, namespace and real-time restrictions (through unit_confine, which
// makes any call outside the filter fatal). With TLS built in, the TLS
// listener takes part too. The device allow-list, the
// private /tmp, the hidden home and kernel trees and the personality lock
// need systemd itself and are not reproduced here.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <linux/capability.h>
#include <sstream>
#include <sys/statvfs.h>
#include <unistd.h>

#include "support/board_fixture.hpp"
#include "support/rtu_line.hpp"
#ifdef GATEWAY_TLS
#include "support/tls_client.hpp"
#endif

namespace {

// The unit's value for key (the last one wins, as in systemd).
std::string unit_setting(const std::string& key)
{
    std::ifstream in(GATEWAY_UNIT_FILE);
    std::string value;
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key + "="))
            value = line.substr(key.size() + 1);
    return value;
}

struct capability {
    const char* name;
    int number;
};
// The ones a unit of this project may keep; another one fails the test
// until it is added here.
constexpr std::array<capability, 2> KNOWN_CAPS = {{
    {"CAP_SYS_TIME", CAP_SYS_TIME},
    {"CAP_NET_BIND_SERVICE", CAP_NET_BIND_SERVICE},
}};

// The unit's bounding set as a mask, and as setpriv's --bounding-set.
bool unit_caps(std::uint64_t& mask, std::string& setpriv_list)
{
    mask = 0;
    setpriv_list = "-all";
    std::istringstream words(unit_setting("CapabilityBoundingSet"));
    for (std::string w; words >> w;) {
        const capability* c = nullptr;
        for (const capability& k : KNOWN_CAPS)
            if (w == k.name)
                c = &k;
        if (c == nullptr)
            return false;
        mask |= std::uint64_t{1} << c->number;
        std::string lower = w.substr(4);
        for (char& ch : lower)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        setpriv_list += ",+" + lower;
    }
    return true;
}

// A field of /proc/PID/status ("CapBnd", "NoNewPrivs", ...).
std::string status_field(pid_t pid, const std::string& name)
{
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(name + ":")) {
            std::istringstream v(line.substr(name.size() + 1));
            std::string first;
            v >> first;
            return first;
        }
    return "";
}

struct tcp_master {
    modbus_t* ctx;
    explicit tcp_master(const test_board& b) : ctx(b.tcp_master()) { }
    ~tcp_master()
    {
        if (ctx) {
            modbus_close(ctx);
            modbus_free(ctx);
        }
    }
};

} // namespace

TEST(HardenedService, DoesAllItsWorkUnderTheUnitsRestrictions)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "setting a capability bounding set needs root";
    ASSERT_EQ(unit_setting("NoNewPrivileges"), "yes");
    std::uint64_t caps = 0;
    std::string bounding;
    ASSERT_TRUE(unit_caps(caps, bounding)) << "unknown capability in " << GATEWAY_UNIT_FILE;

    // The file system, setpriv, then the filter, then the gateway (under the
    // emulator, if any: its calls are the host's and its translator writes
    // code it executes, so the board gateway goes without the filter).
    const auto emulator = gateway_emulator();
    const std::string confine = std::string(UNIT_CONFINE_BIN) + " " + GATEWAY_UNIT_FILE;
    std::string wrapper = confine +
                          " --file-system -- setpriv --no-new-privs --inh-caps=-all --ambient-caps=-all"
                          " --bounding-set=" +
                          bounding;
    if (emulator.empty())
        wrapper += " " + confine + " --fatal --";
    for (const auto& w : emulator)
        wrapper += " " + w;
    board_options opts;
    opts.env = {{"VBOARD_EMULATOR", wrapper}, {"TZ", "UTC0"}};
#ifdef GATEWAY_TLS
    opts = tls_board_options(opts);
#endif
    test_board b(opts);
    ASSERT_TRUE(b.wait_tcp_ready()) << b.console();
    const pid_t gw = b.gateway_pid();

    // The restrictions are in force on the gateway itself.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(caps));
    const std::string proc_name = read_file("/proc/" + std::to_string(gw) + "/comm");
    EXPECT_EQ(status_field(gw, "CapBnd"), hex) << proc_name;
    EXPECT_EQ(status_field(gw, "CapEff"), hex);
    EXPECT_EQ(status_field(gw, "CapAmb"), "0000000000000000");
    EXPECT_EQ(status_field(gw, "NoNewPrivs"), "1");
    if (emulator.empty()) {
        EXPECT_EQ(status_field(gw, "Seccomp"), "2");
    }
    // Its view of the file system: read-only but for the board's stand-ins.
    auto read_only = [&](const fs::path& p) {
        struct statvfs st { };
        const fs::path seen = fs::path("/proc") / std::to_string(gw) / "root" / p.relative_path();
        return statvfs(seen.c_str(), &st) == 0 && (st.f_flag & ST_RDONLY) != 0;
    };
    EXPECT_TRUE(read_only("/usr"));
    EXPECT_TRUE(read_only("/etc"));
    EXPECT_TRUE(read_only(fs::path(GATEWAY_UNIT_FILE).parent_path()));
    EXPECT_FALSE(read_only(b.root() / "dev"));

    tcp_master m(b);
    ASSERT_NE(m.ctx, nullptr);
    // Modbus TCP: a write and its read-back.
    const std::array<std::uint16_t, 4> words = {11, 22, 33, 44};
    ASSERT_EQ(modbus_write_registers(m.ctx, 99, 4, words.data()), 4);
    std::array<std::uint16_t, 4> back{};
    ASSERT_EQ(modbus_read_registers(m.ctx, 99, 4, back.data()), 4);
    EXPECT_EQ(back, words);

    // Modbus RTU on every line (each set up by stty under the filter).
    for (int n = 1; n <= 4; ++n) {
        ASSERT_TRUE(b.wait_console("rs485-" + std::to_string(n) + " open device successful.")) << b.console();
        modbus_t* rtu = rtu_master(b, n);
        ASSERT_NE(rtu, nullptr);
        std::array<std::uint16_t, 4> r{};
        EXPECT_EQ(with_resend(rtu, [&] { return modbus_read_registers(rtu, 99, 4, r.data()); }), 4) << "line " << n;
        EXPECT_EQ(r, words) << "line " << n;
        modbus_close(rtu);
        modbus_free(rtu);
    }

    // Digital input in, coil out.
    ASSERT_EQ(b.vboard({"set-input", "3", "1"}), 0);
    EXPECT_TRUE(wait_until([&] { return b.reg(40003) == 1; }, 5s));
    ASSERT_EQ(modbus_write_bit(m.ctx, 1, 1), 1);
    EXPECT_TRUE(wait_until([&] { return file_u32(b.root() / "dev/pio", 4 * (32 + 1)) == 1; }, 5s));

    // The temperature, the radio, the watchdog and the LEDs.
    ASSERT_EQ(b.vboard({"set-temp", "-12.5"}), 0);
    EXPECT_TRUE(wait_until([&] { return b.reg(40032) == 0xC148; }, 5s)) << "-12.5 as a float";
    EXPECT_TRUE(wait_until([&] { return b.reg(40009) == 1; }, 10s)) << b.console();
    const std::uint32_t feeds = watchdog_feeds(b);
    EXPECT_TRUE(wait_until([&] { return watchdog_feeds(b) >= feeds + 3; }, 5s));
    const fs::path run_led = b.root() / "sys/class/leds/run/brightness";
    for (const char* level : {"1\n", "0\n"})
        EXPECT_TRUE(wait_until([&] { return read_file(run_led) == level; }, 5s)) << level;

#ifdef GATEWAY_TLS
    // Modbus/TCP Security: credentials read from the read-only tree, a
    // handshake, an allowed write and a refused one (before the clock moves
    // past the test certificates' validity).
    ASSERT_TRUE(wait_tls_ready(b)) << b.console();
    const auto op = tls_client(b, "operator", {"w6:40110:77", "r3:40110:1"});
    ASSERT_FALSE(op.empty());
    EXPECT_TRUE(op[0].starts_with("handshake ok")) << op[0];
    EXPECT_EQ(op, (std::vector<std::string>{op[0], "ok", "ok 77"}));
    const auto view = tls_client(b, "viewer", {"w6:40110:1"});
    EXPECT_EQ(view, (std::vector<std::string>{view.empty() ? "" : view[0], "exception 1"}));
    EXPECT_EQ(b.reg(40110), 77);
#endif

    // The clock and the RTC, set by a master: 2031-05-06 07:08:09.
    const std::array<std::uint16_t, 7> set = {31, 5, 6, 2, 7, 8, 9};
    ASSERT_EQ(modbus_write_registers(m.ctx, 20, 7, set.data()), 7); // 40021-40027
    ASSERT_EQ(modbus_write_register(m.ctx, 19, 1), 1);              // 40020, the trigger
    EXPECT_TRUE(wait_until([&] { return b.reg(40011) == 31 && b.reg(40012) == 5 && b.reg(40013) == 6; }, 5s));
    EXPECT_EQ(file_u32(b.root() / "dev/rtc0", 20), 131u) << "RTC year, from 1900";

    // One gateway all along, never refused a call.
    EXPECT_EQ(b.gateway_pid(), gw);
    const std::string console = b.console();
    EXPECT_EQ(console.find("gateway exited"), std::string::npos) << console;
    EXPECT_EQ(console.find("killed by signal"), std::string::npos) << console;
    EXPECT_EQ(console.find("Operation not permitted"), std::string::npos) << console;
    EXPECT_EQ(console.find("unit_confine"), std::string::npos) << console;
}
