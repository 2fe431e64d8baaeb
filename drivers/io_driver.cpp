// PIO access: one descriptor of /dev/pio for every user, with a use count.
#include "drivers/io_driver.hpp"

#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "common/console.hpp"
#include "drivers/board.hpp"

namespace {

// The main cycle and the ZigBee supervisor both use the device. The lock
// keeps the count consistent and keeps a close from taking the descriptor
// away while a request on it is under way.
constinit std::mutex io_lock;
constinit int io_fd = 0;
constinit int io_cnt = 0;

} // namespace

int io_open()
{
    std::lock_guard guard(io_lock);
    if (io_fd > 0) {
        ++io_cnt;
        return 1;
    }
    io_fd = open(board_path("/dev/pio"), O_RDWR | O_CLOEXEC);
    if (io_fd <= 0) {
        console::puts("open device failed.");
        io_cnt = 0;
        return 0;
    }
    ++io_cnt;
    return 1;
}

int io_config(pio_t* pio)
{
    std::lock_guard guard(io_lock);
    if (io_fd <= 0 || pio == nullptr)
        return 0;
    board_ioctl(io_fd, PIO_CONFIG_REQ, &pio->pio);
    return 1;
}

std::uint8_t io_read(pio_t* pio)
{
    std::lock_guard guard(io_lock);
    if (io_fd <= 0 || pio == nullptr)
        return 0;
    // A failed request leaves the level of the previous read in the record.
    board_ioctl(io_fd, PIO_READ_REQ, &pio->pio);
    return pio->pio.value != 0 ? 1 : 0;
}

int io_write(pio_t* pio, std::uint8_t value)
{
    std::lock_guard guard(io_lock);
    if (io_fd <= 0 || pio == nullptr)
        return 0;
    pio->pio.value = value;
    board_ioctl(io_fd, PIO_WRITE_REQ, &pio->pio);
    return 1;
}

void io_close()
{
    std::lock_guard guard(io_lock);
    --io_cnt;
    if (io_cnt <= 0 && io_fd > 0) {
        close(io_fd);
        io_cnt = 0;
        io_fd = 0;
    }
}
