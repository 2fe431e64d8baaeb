// A storm of the signals the gateway handles (SIGALRM, SIGCHLD), sent to the
// process and to each of its threads while masters run: every reply arrives
// whole and right, no connection is dropped, the main cycle goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <sys/syscall.h>
#include <thread>

#include "support/load.hpp"
#include "support/rtu_line.hpp"
#include "sys_tcp_raw.hpp"

namespace {

std::vector<pid_t> threads_of(pid_t pid)
{
    std::vector<pid_t> tids;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        tids.push_back(static_cast<pid_t>(std::stol(t.path().filename().string())));
    return tids;
}

// Twenty reads pipelined in one segment, the replies checked byte for byte:
// transaction identifiers in order, lengths, byte counts, values.
std::string pipelined_round(const raw_master& m, std::uint16_t& tid)
{
    bytes req, want;
    for (int k = 0; k < 20; ++k, ++tid) {
        const auto n = static_cast<std::uint8_t>(1 + k % 10);
        req = req + mbap(tid, {0x01, 0x03, 0x09, 0x00, 0x00, n});
        bytes body = {0x01, 0x03, static_cast<std::uint8_t>(2 * n)};
        for (int i = 0; i < n; ++i) {
            body.push_back(0x5A);
            body.push_back(static_cast<std::uint8_t>(i));
        }
        want = want + mbap(tid, body);
    }
    if (!m.put(req))
        return "send failed";
    bytes got = m.get(want.size(), 10s);
    if (got.size() != want.size())
        return "reply of " + std::to_string(got.size()) + " bytes instead of " + std::to_string(want.size());
    if (got != want)
        return "reply differs";
    return {};
}

} // namespace

TEST(Faults, SignalStormLosesNoReplyAndDropsNoConnection)
{
    board_options opts;
    // Holding registers 42305-42314 as the pipelined master expects them.
    opts.prepare = [](const fs::path& root) {
        for (unsigned i = 0; i < 10; ++i)
            fram_put(root / "dev/fram", 42305 + i, static_cast<std::uint16_t>(0x5A00 + i));
    };
    test_board b(opts);
    ASSERT_TRUE(b.wait_tcp_ready());
    // The RTU masters below take the lines the gateway has open.
    ASSERT_TRUE(wait_lines_open(b)) << b.console();
    const pid_t gw = b.gateway_pid();

    // Under user-mode emulation each signal is taken by the emulator and
    // passed on to the program; an unpaced storm leaves the program no time
    // to run at all, which no board does. Paced, it is still thousands a
    // second.
    const bool paced = !gateway_emulator().empty();
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> signals{0}, raw_rounds{0};
    std::vector<std::string> raw_faults;
    // Bursts with a breath between them, so that on a small host the storm
    // does not take the processor from the virtual lines' pacing.
    std::thread storm([&] {
        while (!stop) {
            for (pid_t tid : threads_of(gw)) {
                for (int k = 0; k < 50 && !stop; ++k) {
                    kill(gw, SIGALRM);
                    kill(gw, SIGCHLD);
                    syscall(SYS_tgkill, gw, tid, k % 2 ? SIGALRM : SIGCHLD);
                    signals += 3;
                    if (paced)
                        std::this_thread::sleep_for(10us);
                }
                std::this_thread::sleep_for(200us);
            }
        }
    });
    std::thread raw([&] {
        raw_master m(b.tcp_port());
        std::uint16_t tid = 0;
        while (!stop && raw_faults.empty()) {
            std::string why = pipelined_round(m, tid);
            if (!why.empty())
                raw_faults.push_back("pipelined master round " + std::to_string(raw_rounds) + ": " + why);
            ++raw_rounds;
        }
    });

    const std::uint32_t feeds = watchdog_feeds(b);
    load_options o;
    o.tcp_masters = 4;
    o.tcp_churners = 0;
    o.toggle_inputs = o.set_clock = o.radio_failing = false;
    for (int line = 1; line <= 4; ++line)
        if (fs::exists(b.root() / ("bus/rs485-" + std::to_string(line))))
            o.rtu_lines.push_back(line);
    o.min_tcp_exchanges = 1001;
    o.min_rtu_exchanges = 101;
    load_result r = run_load(b, o, 10s);
    // The storm goes on until the pipelining master and the main cycle have
    // shown their progress under it, however long a busy machine takes.
    EXPECT_TRUE(wait_progress([&] { return raw_rounds.load(); }, 101, 30s)) << "the pipelining master stalled";
    EXPECT_TRUE(wait_progress([&] { return watchdog_feeds(b); }, feeds + 21, 30s)) << "the main cycle stalled";
    stop = true;
    storm.join();
    raw.join();

    for (const auto& f : r.faults)
        ADD_FAILURE() << f;
    for (const auto& f : raw_faults)
        ADD_FAILURE() << f;
    EXPECT_EQ(r.connects, 4u) << "a connection was dropped";
    EXPECT_GT(r.tcp_exchanges, 1000u);
    if (!o.rtu_lines.empty()) {
        EXPECT_GT(r.rtu_exchanges, 100u);
        EXPECT_TRUE(rtu_lost_ok(r)) << r.rtu_lost << " RTU requests unanswered of " << r.rtu_exchanges;
    }
    EXPECT_GT(raw_rounds.load(), 100u);
    EXPECT_EQ(b.gateway_pid(), gw);
    EXPECT_EQ(kill(gw, 0), 0) << "the gateway died";
    EXPECT_GT(watchdog_feeds(b), feeds + 20) << "the main cycle stalled";
    for (const auto& report : sanitizer_reports(b.console()))
        ADD_FAILURE() << report;
    std::printf("signal storm: %llu signals; %llu exchanges, %llu pipelined rounds of 20, %llu RTU exchanges "
                "(%llu unanswered)\n",
                static_cast<unsigned long long>(signals.load()), static_cast<unsigned long long>(r.tcp_exchanges),
                static_cast<unsigned long long>(raw_rounds.load()), static_cast<unsigned long long>(r.rtu_exchanges),
                static_cast<unsigned long long>(r.rtu_lost));
}
