// TMP100 temperature sensor through i2c-dev.
#include "drivers/tmp100_driver.hpp"

#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "common/console.hpp"
#include "drivers/board.hpp"

namespace {

constexpr unsigned long I2C_RETRIES = 0x0701;
constexpr unsigned long I2C_TIMEOUT = 0x0702;
constexpr unsigned long I2C_SLAVE = 0x0703;

constexpr std::uint8_t TMP100_ADDR = 0x48;
constexpr std::uint8_t REG_TEMPERATURE = 0;
constexpr std::uint8_t REG_CONFIG = 1;
// 12-bit resolution, continuous conversion.
constexpr std::uint8_t CONFIG_12BIT = 0x60;

// The sensor answers a read in well under a millisecond. On the board a
// transfer blocks inside the bus adapter's driver (i2c-dev has no poll), and
// the driver's own time-outs end one that gets no answer: about 100 ms on
// the i.MX adapter. The adapter is given the same time-out (in its units of
// 10 ms) for drivers that wait by it. Where the bus can be waited on (the
// virtual board's stand-in), a transfer gets as long, start to end, whatever
// signals arrive meanwhile: a busy host then delays a healthy stand-in's
// answer past it no more than the board's adapter would a sensor's.
constexpr int TMP100_DEADLINE_MS = 100;
constexpr unsigned long TMP100_ADAPTER_TIMEOUT = TMP100_DEADLINE_MS / 10;
// A sensor that has stopped answering is tried on one pass in this many
// (about once a second), so that a dead one costs the main cycle little.
constexpr unsigned TMP100_RETRY_PASSES = 10;
// A transfer that missed once or twice in a row is a glitch, not a dead
// sensor (a busy bus, a late answer): the reading before stands, tried again
// on the next pass, and only this many misses in a row, within about 0.6 s
// (three passes, each waiting out its deadline), count as a sensor that
// stopped answering.
constexpr unsigned TMP100_MISSES_TO_SILENT = 3;

// The main thread's alone: what the main cycle last found of the sensor.
enum class sensor_state { unknown, answering, silent };
constinit sensor_state sensor = sensor_state::unknown;
constinit unsigned passes_since_try = 0;
constinit unsigned misses = 0;
constinit float last_reading = TMP100_NO_READING;

// i2c-dev takes these requests' argument by value, not through a pointer.
void* arg(unsigned long v)
{
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(v));
}

std::int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until fd is ready for events or the deadline has passed; a signal
// does not extend the wait. 1 ready, 0 the deadline passed, -1 an error.
int wait_ready(int fd, short events, std::int64_t deadline)
{
    for (;;) {
        const std::int64_t left = deadline - now_ms();
        pollfd p = {fd, events, 0};
        int r = poll(&p, 1, static_cast<int>(left > 0 ? left : 0));
        if (r > 0)
            return (p.revents & events) ? 1 : -1;
        if (r == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

} // namespace

int tmp100_init()
{
    // O_NOCTTY: where the bus is a terminal (the virtual board's stand-in),
    // it never becomes the gateway's controlling one.
    int fd = open(board_path("/dev/i2c-0"), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        console::printf("open/dev/i2c-0failed/n");
        return -1;
    }
    board_ioctl(fd, I2C_RETRIES, arg(1));
    board_ioctl(fd, I2C_TIMEOUT, arg(TMP100_ADAPTER_TIMEOUT));
    board_ioctl(fd, I2C_SLAVE, arg(TMP100_ADDR));
    i2c_write_reg(fd, REG_CONFIG, CONFIG_12BIT);
    return fd;
}

int i2c_write_reg(int fd, std::uint8_t addr, std::uint8_t val)
{
    const std::array<std::uint8_t, 3> out = {addr, val, 0};
    return static_cast<int>(write(fd, out.data(), out.size()));
}

int i2c_read_reg(int fd, std::uint8_t addr, std::uint16_t* val)
{
    const std::int64_t deadline = now_ms() + TMP100_DEADLINE_MS;
    // Bytes of an answer that came after its deadline belong to no read.
    // (i2c-dev refuses the request, and has nothing queued.)
    tcflush(fd, TCIFLUSH);
    int r = wait_ready(fd, POLLOUT, deadline);
    if (r <= 0)
        return r;
    r = static_cast<int>(write(fd, &addr, 1));
    if (r <= 0)
        return r;
    r = wait_ready(fd, POLLIN, deadline);
    if (r <= 0)
        return r;
    std::array<std::uint8_t, 2> in{};
    r = static_cast<int>(read(fd, in.data(), in.size()));
    // A short read carries half a register; keep the old value then.
    if (r == static_cast<int>(in.size()) && val != nullptr)
        *val = static_cast<std::uint16_t>(in[0] << 8 | in[1]);
    return r;
}

float tmp100_read(int fd)
{
    std::uint16_t val = 0;
    if (fd < 0 || i2c_read_reg(fd, REG_TEMPERATURE, &val) != 2)
        return TMP100_NO_READING;
    return static_cast<float>(static_cast<std::int16_t>(val) / 256.0);
}

void tmp100_resume(std::uint32_t kept_bits)
{
    const float kept = std::bit_cast<float>(kept_bits);
    if (sensor == sensor_state::unknown && kept_bits != 0 && !std::isnan(kept))
        last_reading = kept;
}

float tmp100_sample(int fd)
{
    if (fd < 0)
        return TMP100_NO_READING; // no sensor: its open said so at start-up
    if (sensor == sensor_state::silent && ++passes_since_try < TMP100_RETRY_PASSES)
        return TMP100_NO_READING;
    passes_since_try = 0;
    const float t = tmp100_read(fd);
    if (!std::isnan(t)) {
        if (sensor == sensor_state::silent)
            console::puts("temperature sensor answering again");
        sensor = sensor_state::answering;
        misses = 0;
        last_reading = t;
        return t;
    }
    if (sensor == sensor_state::silent)
        return TMP100_NO_READING;
    if (++misses < TMP100_MISSES_TO_SILENT)
        return last_reading; // before a first reading, what the image kept, or NaN
    console::puts("temperature sensor not answering, 40031-40032 read NaN");
    sensor = sensor_state::silent;
    last_reading = TMP100_NO_READING;
    return TMP100_NO_READING;
}
