// A module that falls silent on a running board, and comes back.
#include <gtest/gtest.h>

#include "support/board_fixture.hpp"

namespace {

const char* const TEST_ANSWERED = "recv:7e 0 5 88 1 41 50 0 e5 \n";
const char* const STEPS = "send:2b 2b 2b \n"
                          "send:41 54 52 45 d 41 54 41 50 31 d 41 54 5a 53 32 d 41 54 57 52 d \n"
                          "send:41 54 43 4e d \n";

} // namespace

TEST(Radio, SilentModuleIsReportedAndRecovers)
{
    test_board b;
    ASSERT_TRUE(wait_until([&] { return b.reg(REF_RADIO_STATE) == RADIO_ANSWERED; }, 10s)) << b.console();
    ASSERT_EQ(b.vboard({"radio", "silent"}), 0);
    // Two tests of two waits each, then all three steps: silence
    // acknowledges each of them.
    ASSERT_TRUE(wait_until([&] { return b.reg(REF_RADIO_STATE) == RADIO_REINIT; }, 30s)) << b.console();
    // The console reaches its file through vboard, and can trail the
    // register: the steps are looked for until they are there.
    std::string out;
    wait_until(
        [&] {
            out = b.out();
            return out.find(STEPS) != std::string::npos;
        },
        30s);
    auto last_answer = out.rfind(TEST_ANSWERED);
    auto steps = out.find(STEPS);
    ASSERT_NE(steps, std::string::npos) << out;
    EXPECT_GT(steps, last_answer);
    EXPECT_EQ(out.find("recv:", last_answer + 1), std::string::npos) << "a silent module answers nothing";

    ASSERT_EQ(b.vboard({"radio", "ok"}), 0);
    EXPECT_TRUE(wait_until([&] { return b.reg(REF_RADIO_STATE) == RADIO_ANSWERED; }, 30s)) << b.console();
}
