// A bounded soak: many TCP masters (some reconnecting all the time), a
// master on every RS-485 line, inputs toggling, the clock being set and the
// radio failing, all at once. Run in every build, so that the sanitizer
// builds watch it: no report, no fault, and every service still works after.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/load.hpp"
#include "support/rtu_line.hpp"

namespace {

std::chrono::milliseconds soak_time()
{
    const char* s = std::getenv("SOAK_SECONDS");
    return std::chrono::seconds(s && *s ? std::atoi(s) : 60);
}

// The last n of the radio supervisor's console lines ("send:", "recv:").
std::string radio_lines(const std::string& out, std::size_t n)
{
    std::vector<std::string> kept;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);)
        if (l.rfind("send:", 0) == 0 || l.rfind("recv:", 0) == 0)
            kept.push_back(l);
    std::string text;
    for (std::size_t i = kept.size() > n ? kept.size() - n : 0; i < kept.size(); ++i)
        text += kept[i] + "\n";
    return text;
}

} // namespace

TEST(Soak, EverythingAtOnceWithoutAReportOrAFault)
{
    test_board b;
    ASSERT_TRUE(b.wait_tcp_ready()) << b.console();
    // Every line a master works on, once the gateway has it open.
    ASSERT_TRUE(wait_lines_open(b)) << b.console();
    const pid_t gw = b.gateway_pid();
    const std::uint32_t feeds = watchdog_feeds(b);

    load_options o;
    o.tcp_masters = 16;
    o.tcp_churners = 4;
    for (int line = 1; line <= 4; ++line)
        if (fs::exists(b.root() / ("bus/rs485-" + std::to_string(line))))
            o.rtu_lines.push_back(line);
    o.min_tcp_exchanges = 1001;
    o.min_rtu_exchanges = 101;
    o.min_clock_sets = 11;
    const auto duration = soak_time();
    load_result r = run_load(b, o, duration);

    for (const auto& f : r.faults)
        ADD_FAILURE() << f;
    EXPECT_EQ(b.gateway_pid(), gw) << "the gateway was restarted";
    EXPECT_EQ(kill(gw, 0), 0) << "the gateway died";
    EXPECT_GT(watchdog_feeds(b), feeds + 10) << "the main cycle stalled";
    EXPECT_GT(r.tcp_exchanges, 1000u);
    if (!o.rtu_lines.empty()) {
        EXPECT_GT(r.rtu_exchanges, 100u);
        EXPECT_TRUE(rtu_lost_ok(r)) << r.rtu_lost << " RTU requests unanswered of " << r.rtu_exchanges;
    }
    EXPECT_GT(r.clock_sets, 10u);

    // Every service still does its work: the inputs reach the image, and
    // the radio supervisor sees the module answer again.
    for (int n = 1; n <= 4; ++n)
        ASSERT_EQ(b.vboard({"set-input", std::to_string(n), n % 2 ? "1" : "0"}), 0);
    EXPECT_TRUE(wait_until(
        [&] {
            return b.reg(REF_INPUTS) == 1 && b.reg(REF_INPUTS + 1) == 0 && b.reg(REF_INPUT_WORDS + 2) == 1 &&
                   b.reg(REF_INPUT_WORDS + 3) == 0;
        },
        5s));
    EXPECT_TRUE(wait_until([&] { return b.reg(REF_RADIO_STATE) == RADIO_ANSWERED; }, 30s))
        << "the radio supervisor did not recover; the module: " << read_file(b.root() / "radio.state")
        << "its last exchanges:\n"
        << radio_lines(b.out(), 40);

    for (const auto& report : sanitizer_reports(b.console()))
        ADD_FAILURE() << report;
    std::printf("soak %lld s: %llu TCP exchanges over %llu connections, %llu RTU exchanges on %zu lines "
                "(%llu unanswered), "
                "%llu clock settings, %llu input changes, %llu radio fault modes\n",
                static_cast<long long>(duration.count() / 1000), static_cast<unsigned long long>(r.tcp_exchanges),
                static_cast<unsigned long long>(r.connects), static_cast<unsigned long long>(r.rtu_exchanges),
                o.rtu_lines.size(), static_cast<unsigned long long>(r.rtu_lost),
                static_cast<unsigned long long>(r.clock_sets), static_cast<unsigned long long>(r.input_toggles),
                static_cast<unsigned long long>(r.radio_switches));
}
