// RS-485 Modbus RTU server: one thread over serial ports 0 to 3. Bytes are
// gathered into frames by each port's delimiter; a frame with a right CRC
// is answered on its own port.
#include "task/usart_task.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sys/epoll.h>
#include <termios.h>
#include <unistd.h>

#include "common/console.hpp"
#include "common/modbus.hpp"
#include "drivers/usart_driver.hpp"
#include "task/rtu_frame.hpp"

namespace {

constexpr std::uint32_t RS485_PORTS = 4;

struct rtu_port_t {
    int fd;
    bool served;
    rtu_rx_t rx;
};

// The RTU server thread's alone: the read and reply buffers and every
// port's descriptor, delimiter and served flag. The descriptors are the
// serial driver's entries for ports 0 to 3, which no other thread uses once
// this one runs.
constinit std::array<std::uint8_t, 512> rx_buf{};
constinit std::array<std::uint8_t, 512> tx_buf{};
constinit std::array<rtu_port_t, RS485_PORTS> rtu_ports{};

std::int64_t now_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The silence that ends a frame, from the line's present settings, so that
// frame timing follows the port even when its speed is changed.
std::uint32_t line_silence_us(int fd)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return rtu_silence_us(9600, 10);
    unsigned bits = 1 + 1;
    switch (t.c_cflag & CSIZE) {
    case CS5:
        bits += 5;
        break;
    case CS6:
        bits += 6;
        break;
    case CS7:
        bits += 7;
        break;
    default:
        bits += 8;
        break;
    }
    if (t.c_cflag & PARENB)
        ++bits;
    if (t.c_cflag & CSTOPB)
        ++bits;
    return rtu_silence_us(usart_baud(t), bits);
}

void serve_frame(std::uint32_t port, std::span<const std::uint8_t> frame)
{
    const rtu_port_t& p = rtu_ports[port];
    if (frame.size() > 4) {
        if (CRC16(frame.data(), static_cast<std::uint16_t>(frame.size())) != 0)
            return;
        std::uint16_t n = modbus_data_rtu(frame, tx_buf);
        if (n > 0)
            usart_write(p.fd, std::span<const std::uint8_t>(tx_buf.data(), n));
    }
    console::printf("recv rs485-%u:%zu\n", port + 1, frame.size());
}

void receive(std::uint32_t port, std::span<const std::uint8_t> chunk, std::int64_t now)
{
    rtu_port_t& p = rtu_ports[port];
    while (!chunk.empty()) {
        if (rtu_rx_deadline(p.rx) < 0)
            rtu_rx_set_silence(p.rx, line_silence_us(p.fd));
        std::size_t used = rtu_rx_feed(p.rx, chunk, now);
        chunk = chunk.subspan(used);
        if (p.rx.ready)
            serve_frame(port, rtu_rx_frame(p.rx));
    }
}

// A port whose far end has gone (or that keeps failing) would wake the loop
// for ever: it leaves the set, once, with a line saying so.
void drop_port(int epfd, std::uint32_t port)
{
    rtu_port_t& p = rtu_ports[port];
    epoll_ctl(epfd, EPOLL_CTL_DEL, p.fd, nullptr);
    p.served = false;
    console::printf("rs485-%u hung up, no longer served.\n", port + 1);
}

int wait_timeout_ms(std::int64_t now)
{
    std::int64_t first = -1;
    for (const rtu_port_t& p : rtu_ports) {
        std::int64_t d = p.served ? rtu_rx_deadline(p.rx) : -1;
        if (d >= 0 && (first < 0 || d < first))
            first = d;
    }
    if (first < 0)
        return -1;
    if (first <= now)
        return 0;
    return static_cast<int>((first - now + 999) / 1000);
}

void open_port(int epfd, std::uint32_t port)
{
    usart_cfg_t cfg;
    usart_set_default(&cfg);
    rtu_port_t& p = rtu_ports[port];
    p.fd = usart_open(static_cast<int>(port), &cfg);
    if (p.fd <= 0)
        return;
    console::printf("rs485-%u open device successful.\n", port + 1);
    rtu_rx_init(p.rx, line_silence_us(p.fd));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = port;
    p.served = epoll_ctl(epfd, EPOLL_CTL_ADD, p.fd, &ev) == 0;
}

// A port epoll reported: its bytes go to its delimiter; a port that hung up
// or fails leaves the set.
void serve_readable(int epfd, std::uint32_t port, std::uint32_t events, std::int64_t now)
{
    rtu_port_t& p = rtu_ports[port];
    if (!(events & EPOLLIN)) {
        if (events & (EPOLLHUP | EPOLLERR))
            drop_port(epfd, port);
        return;
    }
    ssize_t got = read(p.fd, rx_buf.data(), rx_buf.size());
    if (got > 0) {
        receive(port, std::span<const std::uint8_t>(rx_buf.data(), static_cast<std::size_t>(got)), now);
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // Readable but nothing to read: the far end has hung up.
        drop_port(epfd, port);
    }
}

// The ports that had no input were quiet up to quiet_until: their frames end
// once the silence has passed.
void expire_quiet(const std::array<bool, RS485_PORTS>& heard, std::int64_t quiet_until)
{
    for (std::uint32_t port = 0; port < RS485_PORTS; ++port) {
        rtu_port_t& p = rtu_ports[port];
        if (p.served && !heard[port] && rtu_rx_expire(p.rx, quiet_until))
            serve_frame(port, rtu_rx_frame(p.rx));
    }
}

} // namespace

void* usart_task(void*)
{
    int epfd = epoll_create(RS485_PORTS);
    if (epfd <= 0) {
        console::puts("create epoll err.");
        return nullptr;
    }
    for (std::uint32_t port = 0; port < RS485_PORTS; ++port)
        open_port(epfd, port);

    std::array<epoll_event, RS485_PORTS> events{};
    for (;;) {
        const std::int64_t before = now_us();
        const int timeout = wait_timeout_ms(before);
        int n = epoll_wait(epfd, events.data(), static_cast<int>(events.size()), timeout);
        // How long the lines without input were seen quiet: for the whole
        // time-out when it ran out, else only up to the call. The time after
        // the return is no good: the thread may be held up there while bytes
        // come in.
        const std::int64_t quiet_until = n == 0 && timeout > 0 ? before + timeout * 1000LL : before;
        const std::int64_t now = now_us();
        std::array<bool, RS485_PORTS> heard{};
        for (int k = 0; k < n; ++k) {
            const epoll_event& ev = events[static_cast<std::size_t>(k)];
            const std::uint32_t port = ev.data.u32;
            if (port >= RS485_PORTS || !rtu_ports[port].served)
                continue; // dropped earlier in this round
            // Input was there, so the line was not quiet, whatever the read gives.
            heard[port] = (ev.events & EPOLLIN) != 0;
            serve_readable(epfd, port, ev.events, now);
        }
        expire_quiet(heard, quiet_until);
    }
}
