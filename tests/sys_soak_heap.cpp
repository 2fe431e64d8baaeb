// The running gateway allocates nothing on the heap: every allocation call
// is counted by a preloaded library, from the end of start-up on, while the
// board is kept busy on every path it serves, TLS clients on port 802 among
// them (handshakes, resumed sessions, refused certificates, requests).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/load.hpp"
#if GATEWAY_TLS
#include "support/tls_client.hpp"
#endif

namespace {

struct alloc_counts {
    long pid = -1;
    long startup = -1;
    long running = -1;
    std::vector<std::vector<std::uintptr_t>> stacks;
};

[[maybe_unused]] alloc_counts read_counts(const fs::path& p)
{
    alloc_counts c;
    std::ifstream in(p);
    std::string word;
    in >> word >> c.pid >> word >> c.startup >> word >> c.running;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream frames(line);
        std::vector<std::uintptr_t> stack;
        for (std::string f; frames >> f;)
            stack.push_back(std::stoull(f, nullptr, 16));
        c.stacks.push_back(stack);
    }
    return c;
}

// Each frame as module+offset, for addr2line.
[[maybe_unused]] std::string describe(const alloc_counts& c)
{
    std::ifstream maps("/proc/" + std::to_string(c.pid) + "/maps");
    struct map {
        std::uintptr_t lo, hi, off;
        std::string file;
    };
    std::vector<map> ms;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream l(line);
        std::string range, perms, off, dev, inode, file;
        l >> range >> perms >> off >> dev >> inode >> file;
        auto dash = range.find('-');
        ms.push_back({std::stoull(range.substr(0, dash), nullptr, 16),
                      std::stoull(range.substr(dash + 1), nullptr, 16), std::stoull(off, nullptr, 16), file});
    }
    std::ostringstream out;
    for (const auto& stack : c.stacks) {
        out << "allocation:";
        for (std::uintptr_t a : stack) {
            auto m = std::find_if(ms.begin(), ms.end(), [&](const map& x) { return a >= x.lo && a < x.hi; });
            if (m == ms.end())
                out << " 0x" << std::hex << a << std::dec;
            else
                out << " " << fs::path(m->file).filename().string() << "+0x" << std::hex << (a - m->lo + m->off)
                    << std::dec;
        }
        out << "\n";
    }
    return out.str();
}

#if GATEWAY_TLS
// A client's run went through: its handshake line and as many answers.
[[maybe_unused]] void lines_ok(const std::vector<std::string>& l, std::size_t answers)
{
    if (answers == 0)
        EXPECT_TRUE(!l.empty() && !l[0].starts_with("handshake ok")) << testing::PrintToString(l);
    else
        EXPECT_TRUE(l.size() >= answers && l[0].starts_with("handshake ok")) << testing::PrintToString(l);
}
#endif

} // namespace

TEST(Heap, NothingAllocatedOnceRunning)
{
#if !defined(ALLOC_COUNT_LIB)
    GTEST_SKIP() << "sanitizer builds interpose the allocator themselves";
#else
    if (!gateway_emulator().empty())
        GTEST_SKIP() << "the count is preloaded into the host's processes, not the emulated gateway";
    std::string tmpl = (fs::temp_directory_path() / "alloc-count-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    const fs::path counts = dir / "counts", arm = dir / "arm";
    {
        board_options opts;
        opts.env = {{"LD_PRELOAD", ALLOC_COUNT_LIB},
                    {"ALLOC_COUNT_FILE", counts.string()},
                    {"ALLOC_COUNT_ARM", arm.string()}};
#if GATEWAY_TLS
        opts = tls_board_options(opts);
#endif
        test_board b(opts);
        ASSERT_TRUE(b.wait_tcp_ready()) << b.console();
#if GATEWAY_TLS
        // The load sets the clock, by which the gateway judges certificates:
        // the TLS clients' are from a second CA, valid 2000 to 2099, which
        // the gateway trusts from its next start on.
        ASSERT_TRUE(wait_tls_ready(b)) << b.console();
        const fs::path certs = b.root() / "test-certs";
        ASSERT_TRUE(make_test_certs(b, certs));
        b.stop();
        std::ofstream(tls_dir(b) / "ca.crt", std::ios::app) << read_file(certs / "wide-ca.crt");
        b.start();
        ASSERT_TRUE(b.wait_tcp_ready()) << b.console();
        ASSERT_TRUE(wait_until([&] { return b.console_count("modbus tls on port") == 2; }, 60s)) << b.console();
#endif
        ASSERT_TRUE(wait_until([&] { return read_counts(counts).pid == b.gateway_pid(); }, 30s))
            << "the counting library is not in the gateway";
        // The count works: start-up allocates (thread control blocks at least).
        EXPECT_GT(read_counts(counts).startup, 0);
        // TCP answers before the main thread has started its last service
        // thread; a keepalive from the main cycle says start-up is over.
        const std::uint32_t feeds = watchdog_feeds(b);
        ASSERT_TRUE(wait_until([&] { return watchdog_feeds(b) > feeds; }, 30s)) << b.console();

        std::ofstream(arm).close();
        load_options o;
        for (int line = 1; line <= 4; ++line)
            if (fs::exists(b.root() / ("bus/rs485-" + std::to_string(line))))
                o.rtu_lines.push_back(line);
        o.min_tcp_exchanges = 1001;
        o.min_rtu_exchanges = 101;
#if GATEWAY_TLS
        // TLS clients one after another while the load runs: each a new
        // handshake (some resumed, one refused) and a few requests.
        const std::string op = (certs / "operator-wide").string(), view = (certs / "viewer-wide").string();
        std::atomic<bool> loading{true};
        std::atomic<unsigned> tls_rounds{0};
        std::thread tls([&] {
            while (loading) {
                lines_ok(tls_client(b, op, {"w6:40201:1", "r3:40201:2", "w16:40202:3,4", "r1:1:8"}), 5);
                lines_ok(tls_client(b, view, {"r3:40201:2", "w6:40201:9"}, {"--resume"}), 4);
                lines_ok(tls_client(b, "", {"r3:40201:1"}), 0);
                ++tls_rounds;
            }
        });
#endif
        load_result r = run_load(b, o, 15s);
#if GATEWAY_TLS
        loading = false;
        tls.join();
        EXPECT_GT(tls_rounds.load(), 0u);
        std::printf("heap: %u rounds of three TLS clients (operator, resumed viewer, refused) on port 802\n",
                    tls_rounds.load());
#endif
        for (const auto& f : r.faults)
            ADD_FAILURE() << f;
        EXPECT_GT(r.tcp_exchanges, 1000u);
        if (!o.rtu_lines.empty()) {
            EXPECT_GT(r.rtu_exchanges, 100u);
            EXPECT_TRUE(rtu_lost_ok(r)) << r.rtu_lost << " RTU requests unanswered of " << r.rtu_exchanges;
        }
        alloc_counts c = read_counts(counts);
        EXPECT_EQ(c.pid, b.gateway_pid()) << "the gateway restarted under load";
        EXPECT_EQ(c.running, 0) << describe(c);
        std::printf("heap: %ld allocations at start-up, %ld while running; %llu TCP and %llu RTU exchanges, "
                    "%llu connects, %llu clock settings, %llu input changes, %llu radio modes\n",
                    c.startup, c.running, static_cast<unsigned long long>(r.tcp_exchanges),
                    static_cast<unsigned long long>(r.rtu_exchanges), static_cast<unsigned long long>(r.connects),
                    static_cast<unsigned long long>(r.clock_sets), static_cast<unsigned long long>(r.input_toggles),
                    static_cast<unsigned long long>(r.radio_switches));
    }
    fs::remove_all(dir);
#endif
}
