// TMP100 temperature sensor through i2c-dev.
#include "drivers/tmp100_driver.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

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

// i2c-dev takes these requests' argument by value, not through a pointer.
void* arg(unsigned long v)
{
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(v));
}

} // namespace

int tmp100_init()
{
    // O_NOCTTY: where the bus is a terminal (the virtual board's stand-in),
    // it never becomes the gateway's controlling one.
    int fd = open(board_path("/dev/i2c-0"), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        std::printf("open/dev/i2c-0failed/n");
        std::fflush(stdout);
        return -1;
    }
    board_ioctl(fd, I2C_RETRIES, arg(1));
    board_ioctl(fd, I2C_TIMEOUT, arg(100)); // units of 10 ms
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
    int r = static_cast<int>(write(fd, &addr, 1));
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
    float t = 0.0f;
    std::uint16_t val = 0;
    if (i2c_read_reg(fd, REG_TEMPERATURE, &val) > 0)
        t = static_cast<float>(static_cast<std::int16_t>(val) / 256.0);
    return t;
}
