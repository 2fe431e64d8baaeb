// Modbus TCP server (port 502): the connection engine (task/tcp_engine) over
// plain sockets, one thread, one epoll set over the listening socket and
// every connection. A connection is a session as soon as it is accepted; a
// newcomer to a full table takes the place of a connection that has never
// had a reply, else of the master idle longest.
#include "task/modbus_task.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include "common/console.hpp"
#include "drivers/board.hpp"
#include "drivers/kernel_call.hpp"
#include "task/tcp_engine.hpp"

namespace {

// Room for as many masters connecting at once as are served at once: a
// burst of them is taken in one go instead of waiting on the kernel's SYN
// retry (a second).
constexpr int LISTEN_BACKLOG = static_cast<int>(TCP_MAX_CONN);

// The TCP server thread's alone, all of it. No other thread reaches them,
// so there is no lock; requests reach the register image through the PDU
// processor.
constinit std::array<engine_slot_t, TCP_MAX_CONN> slots{};
constinit std::array<place_t, TCP_MAX_CONN> places{};
// Connections the server ended, draining their input (no newcomer waits
// here on this port: each is a session at once).
constinit std::array<lobby_t, 8> lobby{};
constinit std::array<tcp_rx_t, TCP_MAX_CONN> inputs{};
constinit std::array<std::array<std::uint8_t, TCP_OUT_SIZE>, TCP_MAX_CONN> kept{};
constinit std::array<std::uint16_t, TCP_MAX_CONN> free_slots{};

// The two calls made for every request go to the kernel directly
// (drivers/kernel_call.hpp).
ssize_t tcp_send(std::size_t i, std::span<const std::uint8_t> bytes)
{
    for (;;) {
        const long k = kernel_call(SYS_sendto, slots[i].fd, reinterpret_cast<long>(bytes.data()),
                                   static_cast<long>(bytes.size()), MSG_NOSIGNAL | MSG_DONTWAIT, 0, 0);
        if (k >= 0)
            return k;
        if (k == -EAGAIN || k == -EWOULDBLOCK)
            return 0;
        if (k != -EINTR)
            return -1;
    }
}

ssize_t tcp_recv(std::size_t i, std::span<std::uint8_t> room)
{
    for (;;) {
        const long n = kernel_call(SYS_recvfrom, slots[i].fd, reinterpret_cast<long>(room.data()),
                                   static_cast<long>(room.size()), MSG_DONTWAIT, 0, 0);
        if (n > 0)
            return n;
        if (n == 0)
            return -1; // the master closed
        if (n == -EAGAIN || n == -EWOULDBLOCK)
            return 0;
        if (n != -EINTR)
            return -1;
    }
}

bool tcp_open(std::size_t)
{
    return true;
}

void tcp_close(std::size_t, bool)
{
}

constexpr engine_transport_t PLAIN = {
    .open = tcp_open,
    .handshake = nullptr,
    .recv = tcp_recv,
    .send = tcp_send,
    .pending = nullptr,
    .close = tcp_close,
    .answer = nullptr,
};

constinit engine_t engine{
    .name = "modbus tcp",
    .transport = &PLAIN,
    .slots = slots,
    .places = places,
    .inputs = inputs,
    .kept = kept,
    .free_slots = free_slots,
    .lobby = lobby,
    .max_sessions = TCP_MAX_CONN,
};

// The listening socket: IPv6 taking IPv4 clients too; IPv4 alone on a
// kernel built without IPv6. On the virtual board, the one address it was
// given (loopback unless asked otherwise).
int open_listener(std::uint16_t port)
{
    bool ipv4_only = false;
    int fd = board_tcp_socket(port, ipv4_only);
    int err = errno;
    if (ipv4_only)
        console::puts("no IPv6, modbus tcp on IPv4 only");
    if (fd < 0) {
        errno = err;
        console::perror("err:");
    }
    return fd;
}

} // namespace

void* modbus_tcp_task(void*)
{
    if (board_tcp_port() == 0)
        return nullptr; // off, as board_init said
    engine.listen_fd = open_listener(board_tcp_port());
    if (engine.listen_fd < 0)
        return nullptr;
    if (listen(engine.listen_fd, LISTEN_BACKLOG) != 0) {
        console::puts("create socket err.");
        close(engine.listen_fd);
        return nullptr;
    }
    if (!engine_setup(engine)) {
        if (engine.epoll_fd <= 0)
            console::puts("create epoll err.");
        else
            console::perror("err:");
        close(engine.listen_fd);
        return nullptr;
    }
    engine_run(engine);
}
