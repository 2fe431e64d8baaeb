// Passes the gateway's console on and keeps its last lines.
#include "console.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::size_t LONGEST_LINE = 4096;

struct stream {
    int read_end = -1, write_end = -1;
    int pass_to; // vboard's own descriptor
    bool error;
    std::string partial;
};

std::array<stream, 2> streams = {{{-1, -1, STDOUT_FILENO, false, {}}, {-1, -1, STDERR_FILENO, true, {}}}};
std::array<int, 2> wake = {-1, -1};
std::thread relay;

std::mutex kept_lock;
std::deque<console_line> kept; // guarded by kept_lock
std::uint64_t next_seq = 1;    // guarded by kept_lock

void keep(const stream& s, std::string text)
{
    std::lock_guard<std::mutex> hold(kept_lock);
    kept.push_back({next_seq++, s.error, std::move(text)});
    if (kept.size() > CONSOLE_KEPT)
        kept.pop_front();
}

bool take(stream& s)
{
    std::array<char, 4096> buf;
    ssize_t got = read(s.read_end, buf.data(), buf.size());
    if (got <= 0)
        return false;
    // Passed on first and whole, so the console reads as the gateway wrote it.
    for (ssize_t done = 0; done < got;) {
        ssize_t n = write(s.pass_to, buf.data() + done, static_cast<std::size_t>(got - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // nobody reads vboard's console; the page still shows it
        done += n;
    }
    for (ssize_t i = 0; i < got; ++i) {
        char c = buf[static_cast<std::size_t>(i)];
        if (c == '\n' || s.partial.size() >= LONGEST_LINE) {
            keep(s, std::move(s.partial));
            s.partial.clear();
            if (c == '\n')
                continue;
        }
        s.partial += c;
    }
    return true;
}

void run_relay()
{
    // A console nobody reads any more (a closed pipe) fails the write here;
    // vboard's main loop sees the pipe gone and stops the board, so this
    // thread takes no SIGPIPE of its own.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    for (;;) {
        std::array<pollfd, 3> fds = {
            {{streams[0].read_end, POLLIN, 0}, {streams[1].read_end, POLLIN, 0}, {wake[0], POLLIN, 0}}};
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            return;
        if (fds[2].revents) {
            // What the gateway wrote last is passed on before the relay ends.
            for (stream& s : streams) {
                fcntl(s.read_end, F_SETFL, fcntl(s.read_end, F_GETFL) | O_NONBLOCK);
                while (take(s)) {
                }
            }
            return;
        }
        for (std::size_t i = 0; i < 2; ++i)
            if (fds[i].revents)
                take(streams[i]);
    }
}

void close_fd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

void console_start()
{
    if (pipe2(wake.data(), O_CLOEXEC) != 0)
        return;
    for (stream& s : streams) {
        std::array<int, 2> p{};
        if (pipe2(p.data(), O_CLOEXEC) != 0) {
            console_stop();
            return;
        }
        s.read_end = p[0];
        s.write_end = p[1];
    }
    relay = std::thread(run_relay);
}

void console_stop()
{
    if (relay.joinable()) {
        if (write(wake[1], "x", 1) == 1)
            relay.join();
        else
            relay.detach();
    }
    for (stream& s : streams) {
        close_fd(s.read_end);
        close_fd(s.write_end);
    }
    close_fd(wake[0]);
    close_fd(wake[1]);
}

void console_attach_child()
{
    for (const stream& s : streams)
        if (s.write_end >= 0)
            dup2(s.write_end, s.pass_to);
}

void console_keep_note(const std::string& text)
{
    std::lock_guard<std::mutex> hold(kept_lock);
    kept.push_back({next_seq++, true, "vboard: " + text});
    if (kept.size() > CONSOLE_KEPT)
        kept.pop_front();
}

std::vector<console_line> console_lines_after(std::uint64_t seq)
{
    std::lock_guard<std::mutex> hold(kept_lock);
    std::vector<console_line> out;
    for (const console_line& l : kept)
        if (l.seq > seq)
            out.push_back(l);
    return out;
}
