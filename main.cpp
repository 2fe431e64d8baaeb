// Start-up and the 100 ms main cycle: brings the board up in its fixed order,
// maps the FRAM register image, starts the service threads, then ties the
// image to the inputs, outputs, clock, sensor and watchdog for ever.
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/console.hpp"
#include "common/layout.hpp"
#include "common/lib_timer.hpp"
#include "common/reg_image.hpp"
#include "drivers/board.hpp"
#include "drivers/di_driver.hpp"
#include "drivers/do_driver.hpp"
#include "drivers/tmp100_driver.hpp"
#include "drivers/usart_driver.hpp"
#include "task/task.hpp"

namespace {

// The main thread's alone: opened at start-up, used by the main cycle.
constinit int watchdog_fd = -1;
constinit int tmp_fd = -1;

// How long a gateway that gives up at start-up waits for its last console
// lines to go out before it exits.
constexpr std::chrono::milliseconds LAST_LINES_WAIT{2000};

// A daemon started with a closed standard descriptor would otherwise get
// descriptor 0 for a device, which reads as "not open" everywhere.
void keep_standard_fds_open()
{
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            if (open("/dev/null", O_RDWR) < 0)
                return;
}

// Collects every finished child: signals of children that end together
// arrive as one. The serial driver learns its stty results another way.
void reapchild(int)
{
    int saved = errno;
    while (wait3(nullptr, WNOHANG, nullptr) > 0) {
    }
    errno = saved;
}

// The seven fields as one publication: a master reading them together
// never gets 12:00:00 from 12:59:59 turning into 13:00:00.
void publish_clock(TIMER& t)
{
    get_clock(&t);
    const std::array<std::uint16_t, CLOCK_FIELDS> fields = {t.year, t.month, t.day, t.week, t.hour, t.min, t.sec};
    publish_regs(CLOCK_GROUP, fields);
}

// A master sets the clock by writing the time to 40021-40027 and any
// non-zero value to 40020, in one request or two; only the low 8 bits of
// each register count. The setting is applied before the clock is
// published, and its trigger cleared only after: once 40020 reads 0, the
// clock registers show the new time. A setting written while this one was
// applied keeps its trigger for the next pass. True when a setting was
// taken (setting holds it).
bool apply_clock_setting(TIMER& t, clock_setting_t& setting)
{
    if (!take_clock_setting(setting))
        return false;
    auto low8 = [&](unsigned field) { return static_cast<std::uint8_t>(setting.regs[1 + field]); };
    t.year = low8(0);
    t.month = low8(1);
    t.day = low8(2);
    t.week = low8(3);
    t.hour = low8(4);
    t.min = low8(5);
    t.sec = low8(6);
    set_clock(&t);
    return true;
}

// The temperature as one publication, the low-order half of the float's bit
// pattern in the first register.
void publish_temperature(float celsius)
{
    const auto bits = std::bit_cast<std::uint32_t>(celsius);
    const std::array<std::uint16_t, 2> words = {static_cast<std::uint16_t>(bits),
                                                static_cast<std::uint16_t>(bits >> 16)};
    publish_regs(TEMPERATURE_GROUP, words);
}

// The board resets WATCHDOG_TIMEOUT_S after the last keepalive, whatever
// the driver's default; a driver that refuses it, or rounds it to one of
// its own, says so.
void set_watchdog_timeout(int fd)
{
    int seconds = WATCHDOG_TIMEOUT_S;
    if (board_ioctl(fd, WDIOC_SETTIMEOUT_REQ, &seconds) < 0)
        console::perror("watchdog timeout");
    else if (seconds != WATCHDOG_TIMEOUT_S)
        console::printf("watchdog timeout %d s, not %d s\n", seconds, WATCHDOG_TIMEOUT_S);
}

} // namespace

int main(int, char**)
{
    keep_standard_fds_open();
    // A console that went away (a broken pipe) costs its lines, never the
    // gateway: ignored before the first line is printed.
    std::signal(SIGPIPE, SIG_IGN);
    console::start();
    if (!board_init()) {
        console::drain(LAST_LINES_WAIT);
        return 1;
    }

    std::signal(SIGCHLD, reapchild);

    watchdog_fd = open(board_path("/dev/watchdog"), O_RDWR | O_CLOEXEC);
    if (watchdog_fd <= 0)
        console::perror("watchdog open");
    else
        set_watchdog_timeout(watchdog_fd);

    usart_cfg_t cfg;
    usart_set_default(&cfg);
    for (int port = 0; port <= 4; ++port)
        usart_open(port, &cfg);

    tmp_fd = tmp100_init();

    int fram_fd = open(board_path("/dev/fram"), O_RDWR | O_CLOEXEC);
    if (fram_fd <= 0) {
        console::puts("open fram failed.");
        console::drain(LAST_LINES_WAIT);
        return -1;
    }
    void* addr = board_map(fram_fd, FRAM_SIZE);
    if (addr == MAP_FAILED) {
        // Reported as a failure, so that whatever started us sees one.
        console::perror("map fram");
        console::drain(LAST_LINES_WAIT);
        return 1;
    }
    close(fram_fd);
    modbus_init(static_cast<std::uint16_t*>(addr));
    // The temperature the last run left in the image, low-order word first.
    tmp100_resume(read_reg_ln(TEMPERATURE_GROUP.first, 0));

    di_init();
    do_init();

    create_task();

    TIMER t{};
    for (;;) {
        di_input();
        do_output();
        clock_setting_t setting;
        const bool setting_taken = apply_clock_setting(t, setting);
        publish_clock(t);
        if (setting_taken)
            clear_clock_setting(setting);
        publish_temperature(tmp100_sample(tmp_fd));
        if (watchdog_fd > 0)
            board_ioctl(watchdog_fd, WDIOC_KEEPALIVE_REQ, nullptr);
        usleep(MAIN_CYCLE_MS * 1000);
    }
}
