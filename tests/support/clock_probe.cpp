// Tries each clock-setting system call of this architecture once, with
// arguments the kernel rejects, and prints one line per
// call: its name and errno (0 when it was let through). Exits 0 when every
// call was refused with EPERM, the launcher filter's answer.
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <unistd.h>

namespace {

int refused = 0;
int tried = 0;

void report(const char* name, long result)
{
    int e = result == -1 ? errno : 0;
    std::printf("%s %d\n", name, e);
    ++tried;
    if (e == EPERM)
        ++refused;
}

} // namespace

int main()
{
    // An unknown clock: without the filter the kernel answers EINVAL.
    timespec ts{0, 0};
    report("clock_settime", syscall(SYS_clock_settime, -1, &ts));
#ifdef SYS_clock_settime64
    report("clock_settime64", syscall(SYS_clock_settime64, -1, &ts));
#endif
    // Microseconds out of range: EINVAL.
    timeval tv{0, 2000000};
    report("settimeofday", syscall(SYS_settimeofday, &tv, nullptr));
    // A tick far out of range: EINVAL before anything changes.
    timex tx{};
    tx.modes = ADJ_TICK;
    tx.tick = 1;
    report("adjtimex", syscall(SYS_adjtimex, &tx));
    report("clock_adjtime", syscall(SYS_clock_adjtime, -1, &tx));
#ifdef SYS_clock_adjtime64
    report("clock_adjtime64", syscall(SYS_clock_adjtime64, -1, &tx));
#endif
    // The glibc entry point the time library's board layer uses.
    report("clock_settime(libc)", clock_settime(-1, &ts));
    return refused == tried ? 0 : 1;
}
