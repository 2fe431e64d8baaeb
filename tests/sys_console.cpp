// A console that stops being read: the gateway's standard output and error
// go into a FIFO that the test reads through start-up and then leaves
// alone, as a journal that stalls would. The four RS-485 lines, Modbus TCP
// and Modbus/TCP Security go on answering, the main cycle goes on feeding
// the watchdog (with the sensor failing, so that it prints too), and once
// the FIFO is read again a line says how many lines were dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support/load.hpp"
#include "support/rtu_line.hpp"
#include "sys_tcp_raw.hpp"
#if GATEWAY_TLS
#include "support/tls_client.hpp"
#endif

namespace {

// The last start-up line.
#if GATEWAY_TLS
constexpr const char* STARTED = "modbus tls on port";
#else
constexpr const char* STARTED = "rs485-4 open device successful.";
#endif

constexpr const char* RULES = "operator read * *\n"
                              "operator write * *\n";

// The FIFO and a wrapper that starts the gateway (under its emulator, if
// any) with both of its streams on it. The read end stays open throughout,
// so the gateway's writes block rather than fail once the FIFO is full.
struct stalled_console {
    fs::path dir, fifo, wrapper;
    int fd = -1;
    std::string text; // what was read

    stalled_console()
    {
        char tmpl[] = "/tmp/gw-console-XXXXXX";
        dir = mkdtemp(tmpl);
        fifo = dir / "console";
        wrapper = dir / "wrap.sh";
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        // The smallest pipe there is: the console stalls after a page.
        (void)fcntl(fd, F_SETPIPE_SZ, 4096);
        std::ofstream(wrapper) << "#!/bin/sh\nexec \"$@\" >\"" << fifo.string() << "\" 2>&1\n";
        fs::permissions(wrapper, fs::perms::owner_all);
    }
    ~stalled_console()
    {
        if (fd >= 0)
            close(fd);
        fs::remove_all(dir);
    }
    // Reads what is there now, without waiting.
    void read_now()
    {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<std::size_t>(n));
    }
    // Bytes held in the FIFO, unread.
    int held() const
    {
        int n = 0;
        return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
    }
    int capacity() const { return fcntl(fd, F_GETPIPE_SZ); }
    std::string emulator() const { return emulator_through(wrapper.string()); }
};

bool tcp_reads(const test_board& b)
{
    modbus_t* ctx = b.tcp_master();
    if (ctx == nullptr)
        return false;
    std::uint16_t v[7];
    const bool ok = modbus_read_registers(ctx, REF_CLOCK - 40001, 7, v) == 7;
    modbus_close(ctx);
    modbus_free(ctx);
    return ok;
}

TEST(Console, ServicesAndTheMainCycleGoOnWhileTheConsoleIsNotRead)
{
    stalled_console c;
    board_options o;
    o.prepare = [](const fs::path& root) {
        fs::create_directories(root / "etc/gateway/tls");
        std::ofstream(root / "etc/gateway/tls/roles.conf") << RULES;
    };
    o.env["VBOARD_EMULATOR"] = c.emulator();
#if GATEWAY_TLS
    o = tls_board_options(o);
#endif
    test_board b(o);

    // Start-up, read as a journal would.
    ASSERT_TRUE(wait_until(
        [&] {
            c.read_now();
            return c.text.find(STARTED) != std::string::npos;
        },
        60s))
        << c.text << b.console();
    ASSERT_TRUE(wait_until(
        [&] {
            c.read_now();
            return c.text.find("rs485-4 open device successful.") != std::string::npos;
        },
        60s))
        << c.text;
    ASSERT_TRUE(wait_until([&] { return tcp_reads(b); }, 60s));
    const pid_t gateway = b.gateway_pid();

    // From here on nobody reads. Masters poll the four lines and port 502;
    // each RTU request is a console line.
    std::atomic<bool> stop{false};
    std::array<std::atomic<std::uint64_t>, 4> rtu{};
    std::atomic<std::uint64_t> tcp{0};
    std::vector<std::thread> masters;
    for (int line = 1; line <= 4; ++line)
        masters.emplace_back([&, line] {
            modbus_t* ctx = rtu_master(b, line);
            if (ctx == nullptr)
                return;
            while (!stop.load()) {
                std::uint16_t v;
                if (modbus_read_registers(ctx, 0, 1, &v) == 1)
                    ++rtu[static_cast<std::size_t>(line - 1)];
                else
                    modbus_flush(ctx);
            }
            modbus_close(ctx);
            modbus_free(ctx);
        });
    masters.emplace_back([&] {
        modbus_t* ctx = b.tcp_master();
        while (ctx != nullptr && !stop.load()) {
            std::uint16_t v[CLOCK_FIELDS];
            if (modbus_read_registers(ctx, REF_CLOCK - 40001, CLOCK_FIELDS, v) == CLOCK_FIELDS) {
                ++tcp;
                // Leaves the virtual lines' pacing its share of a small host.
                std::this_thread::sleep_for(1ms);
                continue;
            }
            modbus_close(ctx);
            modbus_free(ctx);
            ctx = b.tcp_master();
        }
        if (ctx != nullptr) {
            modbus_close(ctx);
            modbus_free(ctx);
        }
    });
    auto stop_masters = [&] {
        stop = true;
        for (auto& m : masters)
            m.join();
        masters.clear();
    };
    // However the test ends.
    struct joiner {
        std::function<void()> f;
        ~joiner() { f(); }
    } join_masters{stop_masters};

    // The FIFO fills: the console has stopped taking lines. (Its writer
    // waits with a batch of lines for room for all of it.)
    auto stalled = [&] { return c.held() > c.capacity() - 1024; };
    const bool full = wait_until(stalled, 120s);
    ASSERT_TRUE(full) << c.held() << " of " << c.capacity() << " bytes held";
    // The sensor fails, so that the main cycle prints as well; a bad frame
    // on port 502 has the TCP server print its refusal.
    ASSERT_EQ(b.vboard({"set-temp", "fail"}), 0);
    {
        raw_master bad(b.tcp_port());
        ASSERT_TRUE(bad.ok());
        // A length no request can have.
        EXPECT_TRUE(bad.put({0, 1, 0, 0, 0xFF, 0xFF, 1, 3, 0, 0, 0, 1}));
        EXPECT_TRUE(bad.get(1, 5s).empty()); // closed without an answer
    }

    // Well past what the console buffer holds (15 bytes a line, 32 KiB),
    // every line keeps answering, port 502 too, and the watchdog is fed.
    constexpr std::uint64_t MORE_PER_LINE = 800;
    for (std::size_t i = 0; i < rtu.size(); ++i) {
        const std::uint64_t target = rtu[i].load() + MORE_PER_LINE;
        EXPECT_TRUE(wait_progress([&] { return rtu[i].load(); }, target, 20s))
            << "RS-485 line " << i + 1 << " stopped at " << rtu[i].load();
    }
    EXPECT_TRUE(wait_progress([&] { return tcp.load(); }, tcp.load() + 50, 20s)) << "port 502 stopped";
    EXPECT_TRUE(wait_progress([&] { return std::uint64_t{watchdog_feeds(b)}; }, watchdog_feeds(b) + 50, 10s))
        << "the main cycle stopped feeding the watchdog";
#if GATEWAY_TLS
    const std::vector<std::string> tls = tls_client(b, "operator", {"r3:40011:7"});
    ASSERT_FALSE(tls.empty());
    EXPECT_TRUE(tls.back().starts_with("ok ")) << tls.back();
#endif
    EXPECT_TRUE(stalled()) << "the console was read after all";
    std::printf("while the console was not read: %llu, %llu, %llu, %llu RS-485 and %llu TCP answers\n",
                static_cast<unsigned long long>(rtu[0].load()), static_cast<unsigned long long>(rtu[1].load()),
                static_cast<unsigned long long>(rtu[2].load()), static_cast<unsigned long long>(rtu[3].load()),
                static_cast<unsigned long long>(tcp.load()));
    stop_masters();
    EXPECT_EQ(b.gateway_pid(), gateway) << "the gateway was restarted";

    // Read again: the lines held come out, then the count of those lost.
    EXPECT_TRUE(wait_until(
        [&] {
            c.read_now();
            return c.text.find(" lines dropped\n") != std::string::npos;
        },
        60s))
        << c.text.substr(c.text.size() > 2000 ? c.text.size() - 2000 : 0);
    const std::size_t at = c.text.rfind("console: ", c.text.find(" lines dropped\n"));
    if (at != std::string::npos)
        std::printf("%s", c.text.substr(at, c.text.find('\n', at) + 1 - at).c_str());
    EXPECT_EQ(sanitizer_reports(c.text), std::vector<std::string>{});
}

// Standard output a pipe whose reader has gone, from the very start, and
// plain Modbus TCP off so that the first line comes before any thread
// exists: the gateway is not killed by SIGPIPE, and runs on.
TEST(Console, ABrokenPipeCostsTheLinesNotTheGateway)
{
    char tmpl[] = "/tmp/gw-broken-XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    const fs::path wrapper = dir / "broken.py";
    // Python ignores SIGPIPE itself: the gateway gets it back as it would
    // from a shell.
    std::ofstream(wrapper) << "import os, signal, sys\n"
                              "signal.signal(signal.SIGPIPE, signal.SIG_DFL)\n"
                              "r, w = os.pipe()\n"
                              "os.close(r)\n"
                              "os.dup2(w, 1)\n"
                              "os.execvp(sys.argv[1], sys.argv[1:])\n";
    board_options o;
    o.env["VBOARD_EMULATOR"] = emulator_through("/usr/bin/python3 " + wrapper.string());
    o.env["GATEWAY_TCP_PORT"] = "off";
    {
        test_board b(o);
        ASSERT_TRUE(wait_until([&] { return b.gateway_pid() > 0; }, 30s));
        const pid_t gateway = b.gateway_pid();
        EXPECT_TRUE(wait_progress([&] { return std::uint64_t{watchdog_feeds(b)}; }, 30, 10s))
            << "the main cycle does not run: " << b.console();
        EXPECT_EQ(b.gateway_pid(), gateway) << b.console();
        EXPECT_EQ(b.console().find("SIGPIPE"), std::string::npos) << b.console();
    }
    fs::remove_all(dir);
}

} // namespace
