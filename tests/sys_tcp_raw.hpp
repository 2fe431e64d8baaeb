// A bare TCP master for the Modbus TCP system tests: exact bytes out, exact
// bytes in, with bounded waits.
#pragma once

#include <cerrno>
#include <gtest/gtest.h>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using bytes = std::vector<std::uint8_t>;

// Every master of a test needs a descriptor, and so does the gateway for
// each; the gateway inherits the limit from the test process. A test that
// opens many registers this as a global environment.
class raised_fd_limit : public testing::Environment {
    void SetUp() override
    {
        rlimit r{};
        getrlimit(RLIMIT_NOFILE, &r);
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
};

// An MBAP frame with its length field filled in.
inline bytes mbap(std::uint16_t tid, bytes unit_and_pdu, std::uint16_t pid = 0)
{
    auto len = static_cast<std::uint16_t>(unit_and_pdu.size());
    // Byte by byte into a frame of its final size: g++ 12 at -O3 takes the
    // library's copies here for out-of-bounds ones (-Warray-bounds,
    // -Wstringop-overflow), a known false report.
    bytes f = {std::uint8_t(tid >> 8), std::uint8_t(tid), std::uint8_t(pid >> 8), std::uint8_t(pid),
               std::uint8_t(len >> 8), std::uint8_t(len)};
    f.resize(6 + unit_and_pdu.size());
    for (std::size_t i = 0; i < unit_and_pdu.size(); ++i)
        f[6 + i] = unit_and_pdu[i];
    return f;
}

inline bytes operator+(bytes a, const bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct raw_master {
    int fd = -1;

    // rcvbuf: a small receive buffer, for a master that does not read.
    explicit raw_master(std::uint16_t port, bool v6 = false, int rcvbuf = 0)
    {
        fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (rcvbuf > 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        int rc;
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            a.sin6_addr = in6addr_loopback;
            rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        if (rc != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~raw_master()
    {
        if (fd >= 0)
            close(fd);
    }
    raw_master(const raw_master&) = delete;
    raw_master& operator=(const raw_master&) = delete;
    raw_master(raw_master&& o) noexcept : fd(o.fd) { o.fd = -1; }

    bool ok() const { return fd >= 0; }

    bool put(const bytes& b) const
    {
        std::size_t at = 0;
        while (at < b.size()) {
            ssize_t n = send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Exactly n bytes, or what came before the peer closed or time ran out.
    bytes get(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const
    {
        bytes got;
        auto end = std::chrono::steady_clock::now() + timeout;
        while (got.size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            std::uint8_t buf[4096];
            ssize_t r = recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
            if (r <= 0)
                break;
            got.insert(got.end(), buf, buf + r);
        }
        return got;
    }

    // Exactly n bytes, however long they take as long as they keep coming;
    // what came before the peer closed or nothing came for stall.
    bytes get_while_moving(std::size_t n, std::chrono::milliseconds stall) const
    {
        bytes got;
        std::vector<std::uint8_t> buf(1 << 16);
        while (got.size() < n) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(stall.count())) <= 0)
                break;
            ssize_t r = recv(fd, buf.data(), std::min(buf.size(), n - got.size()), 0);
            if (r <= 0)
                break;
            got.insert(got.end(), buf.begin(), buf.begin() + r);
        }
        return got;
    }

    // The next receive's bytes, whatever their number.
    bytes get_some(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
            return {};
        std::uint8_t buf[4096];
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        return r > 0 ? bytes(buf, buf + r) : bytes{};
    }

    // The gateway closed this connection (end of stream or reset).
    bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const
    {
        auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            std::uint8_t buf[512];
            ssize_t r = recv(fd, buf, sizeof buf, 0);
            if (r == 0 || (r < 0 && errno == ECONNRESET))
                return true;
            if (r < 0)
                return false;
        }
    }
};
