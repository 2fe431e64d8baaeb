// Run and err status LEDs: each LED's brightness file is opened once, at
// start-up (led_init) or its first use, and kept; each call writes "1\n" or
// "0\n" at its start. A LED class device that is not there yet is tried
// again at the next call, so one that appears later is picked up; one whose
// write fails is opened again at the next call. Kept open, the heartbeat
// costs no descriptor a blink, and goes on when the process has run out of
// them.
#include "drivers/led_driver.hpp"

#include <array>
#include <atomic>
#include <fcntl.h>
#include <unistd.h>

#include "drivers/board.hpp"

namespace {

// The descriptor of each LED's file, -1 while not open. Set by led_init
// before the heartbeat starts, then used by the SIGALRM handler alone (one
// at a time: the signal is blocked while its handler runs); atomic so that
// the handler never sees half a value.
constinit std::array<std::atomic<int>, 2> led_fds{-1, -1};
static_assert(std::atomic<int>::is_always_lock_free);

// Opens a LED's file unless it is open; the descriptor, or -1.
int led_fd(std::atomic<int>& slot, const char* device)
{
    int fd = slot.load(std::memory_order_relaxed);
    if (fd < 0) {
        // Close-on-exec, so that a shell started by another thread never
        // inherits a LED file.
        fd = open(board_path(device), O_RDWR | O_CLOEXEC);
        if (fd >= 0)
            slot.store(fd, std::memory_order_relaxed);
    }
    return fd;
}

// Called from the SIGALRM handler: no formatting, only fixed texts.
void led_write(std::atomic<int>& slot, const char* device, unsigned char on_off)
{
    const int fd = led_fd(slot, device);
    if (fd < 0)
        return;
    const char* text = on_off != 0 ? "1\n" : "0\n";
    if (pwrite(fd, text, 2, 0) != 2) {
        close(fd);
        slot.store(-1, std::memory_order_relaxed);
    }
}

constexpr const char* RUN_LED = "/sys/class/leds/run/brightness";
constexpr const char* ERR_LED = "/sys/class/leds/err/brightness";

} // namespace

void led_init()
{
    (void)led_fd(led_fds[0], RUN_LED);
    (void)led_fd(led_fds[1], ERR_LED);
}

void run_led_onoff(unsigned char on_off)
{
    led_write(led_fds[0], RUN_LED, on_off);
}

void err_led_onoff(unsigned char on_off)
{
    led_write(led_fds[1], ERR_LED, on_off);
}

void led_close()
{
    for (std::atomic<int>& slot : led_fds) {
        const int fd = slot.exchange(-1, std::memory_order_relaxed);
        if (fd >= 0)
            close(fd);
    }
}
