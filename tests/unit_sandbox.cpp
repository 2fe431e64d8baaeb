// The test launcher's filter: a process under it cannot set the clock.
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <sys/time.h>
#include <sys/timex.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sandbox.hpp"

// Forks a child that installs the filter and then tries each clock-setting call, wanting failure
// with EPERM. The child reports through its exit code: 0 is success, 10 to 14 name the step that
// failed, and the parent checks it.
TEST(Sandbox, EveryClockSettingCallIsRefused)
{
    pid_t pid = fork();
    if (pid == 0) {
        // Installed after the fork, so the test process itself stays unfiltered.
        if (!sandbox_forbid_clock_setting())
            _exit(10);
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        if (clock_settime(CLOCK_REALTIME, &now) == 0 || errno != EPERM)
            _exit(11);
        timeval tv{now.tv_sec, 0};
        if (settimeofday(&tv, nullptr) == 0 || errno != EPERM)
            _exit(12);
        timex tx{};
        tx.modes = ADJ_OFFSET;
        if (adjtimex(&tx) != -1 || errno != EPERM)
            _exit(13);
        // Reading the clock still works.
        _exit(clock_gettime(CLOCK_REALTIME, &now) == 0 ? 0 : 14);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
