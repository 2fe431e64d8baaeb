// Run and err status LEDs: each call opens the brightness file, writes
// "1\n" or "0\n" and closes it again, so a LED class device that appears
// later is simply picked up by the next call.
#include "drivers/led_driver.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "drivers/board.hpp"

namespace {

// Called from the SIGALRM handler: no formatting, only fixed texts.
void led_write(const char* device, unsigned char on_off)
{
    // Close-on-exec, so that a shell started by another thread never
    // inherits a LED file that was open at that instant.
    int fd = open(board_path(device), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    const char* text = on_off != 0 ? "1\n" : "0\n";
    [[maybe_unused]] ssize_t n = write(fd, text, 2);
    close(fd);
}

} // namespace

void run_led_onoff(unsigned char on_off)
{
    led_write("/sys/class/leds/run/brightness", on_off);
}

void err_led_onoff(unsigned char on_off)
{
    led_write("/sys/class/leds/err/brightness", on_off);
}
