// The radio module supervisor against the emulated module: holding register
// 40009 and the exchanges on the console, in each of the module's modes.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/board_fixture.hpp"

namespace {

using std::chrono::steady_clock;

const char* const TEST_SENT = "send:7e 0 5 8 1 41 50 1 64 \n";
const char* const TEST_ANSWERED = "recv:7e 0 5 88 1 41 50 0 e5 \n";
const char* const ESCAPE_SENT = "send:2b 2b 2b \n";
const char* const INIT_SENT = "send:41 54 52 45 d 41 54 41 50 31 d 41 54 5a 53 32 d 41 54 57 52 d \n";
const char* const LEAVE_SENT = "send:41 54 43 4e d \n";

board_options radio_mode(const std::string& mode)
{
    board_options opts;
    opts.prepare = [mode](const fs::path& root) {
        fs::create_directories(root / "sim");
        std::ofstream(root / "sim/radio") << mode << "\n";
    };
    return opts;
}

std::uint16_t state(const test_board& b)
{
    return b.reg(REF_RADIO_STATE).value_or(0);
}

} // namespace

TEST(Radio, AnsweringModuleKeepsStateOne)
{
    // The module's answers reach the gateway as the board's UART hands
    // them over: 8 bytes, then the ninth.
    test_board b(radio_mode("ok"));
    ASSERT_TRUE(wait_until([&] { return state(b) == 1; }, 10s)) << b.console();
    EXPECT_TRUE(b.wait_console(std::string(TEST_SENT) + TEST_ANSWERED)) << b.out();
    // Pass after pass for 30 s: never 255, never an initialisation, and
    // every answer whole on its one line.
    const auto until = steady_clock::now() + 30s;
    const std::size_t answered = b.console_count(TEST_ANSWERED);
    while (steady_clock::now() < until) {
        ASSERT_EQ(state(b), 1) << b.out();
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(wait_until([&] { return b.console_count(TEST_ANSWERED) > answered + 2; }, 30s));
    EXPECT_EQ(state(b), 1);
    EXPECT_EQ(b.console_count(ESCAPE_SENT), 0u) << b.out();
    const std::string out = b.out();
    auto count = [&](const std::string& t) {
        std::size_t n = 0;
        for (auto at = out.find(t); at != std::string::npos; at = out.find(t, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("recv:"), count(TEST_ANSWERED)) << out;
}

TEST(Radio, WrongStatusRunsTheInitialisation)
{
    test_board b(radio_mode("bad-status"));
    ASSERT_TRUE(wait_until([&] { return state(b) == 255; }, 15s)) << b.console();
    // Two refused tests, then the three steps, all acknowledged. The console
    // reaches its file through vboard, and can trail the register: the
    // steps are looked for until all are there.
    const char* const steps[] = {TEST_SENT,         TEST_SENT,        ESCAPE_SENT,
                                 "recv:4f 4b d \n", INIT_SENT,        "recv:4f 4b d 4f 4b d 4f 4b d 4f 4b d \n",
                                 LEAVE_SENT,        "recv:4f 4b d \n"};
    std::string out;
    const char* missing = nullptr;
    wait_until(
        [&] {
            out = b.out();
            missing = nullptr;
            for (std::size_t at = 0, i = 0; i < std::size(steps) && missing == nullptr; ++i) {
                at = out.find(steps[i], at);
                if (at == std::string::npos)
                    missing = steps[i];
                else
                    ++at;
            }
            return missing == nullptr;
        },
        30s);
    ASSERT_EQ(missing, nullptr) << missing << "\n" << out;
    EXPECT_EQ(b.console_count(TEST_ANSWERED), 0u);
}

TEST(Radio, TransparentModuleIsBroughtBack)
{
    test_board b(radio_mode("transparent"));
    ASSERT_TRUE(wait_until([&] { return state(b) == 255; }, 15s)) << b.console();
    ASSERT_TRUE(wait_until([&] { return state(b) == 1; }, 10s)) << b.console();
    std::string out = b.out();
    EXPECT_LT(out.find(LEAVE_SENT), out.find(TEST_ANSWERED)) << out;
}

TEST(Radio, ModuleLeftInCommandModeIsBroughtBack)
{
    // In command mode the test frame goes unanswered and the escape is taken
    // into the module's next command line, so the settings come back
    // "ERROR\rOK\rOK\rOK\r"; "ATCN" must follow all the same. The module
    // comes up in command mode, and is switched into it again on the
    // running board, as a fault of a running module would leave it.
    const char* const SPOILED = "recv:45 52 52 4f 52 d 4f 4b d 4f 4b d 4f 4b d \n";
    test_board b(radio_mode("command"));
    std::size_t spoiled = 0;
    for (const char* when : {"from power-up", "switched on a running board"}) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(wait_until([&] { return b.console_count(SPOILED) > spoiled; }, 60s)) << b.out();
        const std::size_t answered = b.console_count(TEST_ANSWERED);
        ASSERT_TRUE(wait_until([&] { return state(b) == 1 && b.console_count(TEST_ANSWERED) > answered; }, 60s))
            << read_file(b.root() / "radio.state") << "\n"
            << b.out();
        const std::string out = b.out();
        EXPECT_NE(out.find(LEAVE_SENT, out.rfind(SPOILED)), std::string::npos) << out;
        // The switch back to command is one only once the module has seen
        // ok: two more answers come after it looked.
        ASSERT_EQ(b.vboard({"radio", "ok"}), 0);
        const std::size_t now = b.console_count(TEST_ANSWERED);
        ASSERT_TRUE(wait_until([&] { return b.console_count(TEST_ANSWERED) > now + 1; }, 30s)) << b.out();
        spoiled = b.console_count(SPOILED);
        ASSERT_TRUE(write_text(b.root() / "sim/radio", "command\n"));
    }
}
