// The heartbeat on the virtual board: run and err blink together.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/board_fixture.hpp"

namespace {

std::string led(const test_board& b, const char* name)
{
    std::ifstream in(b.root() / "sys/class/leds" / name / "brightness", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TEST(Heartbeat, LedsBlinkInStep)
{
    test_board b;
    ASSERT_TRUE(b.wait_console("gateway started"));
    std::string last;
    int changes = 0;
    int in_step = 0;
    // A reading counts only when it held across two looks, so that a tick
    // between the run and the err write is not taken for a mismatch.
    bool seen = wait_until(
        [&] {
            std::string run1 = led(b, "run"), err1 = led(b, "err");
            std::this_thread::sleep_for(5ms);
            std::string run2 = led(b, "run"), err2 = led(b, "err");
            // An empty read is the file not read at all (the gateway never
            // truncates it); skipped, as is a reading that changed.
            if (run1 != run2 || err1 != err2 || run1.empty() || err1.empty())
                return false;
            EXPECT_EQ(run1, err1);
            EXPECT_TRUE(run1 == "0\n" || run1 == "1\n") << '"' << run1 << '"';
            ++in_step;
            if (!last.empty() && run1 != last)
                ++changes;
            last = run1;
            return changes >= 4;
        },
        20s);
    EXPECT_TRUE(seen) << changes << " changes in " << in_step << " readings";
}
