// The console's bounded buffer and its one writer thread.
#include "common/console.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace console {

namespace {

// A line in the ring: its stream (1 or 2), its length (two bytes, low
// first), then its bytes; a line may wrap round the end of the ring.
constexpr std::size_t HEAD = 3;
static_assert(LINE_BYTES <= 0xFFFF && LINE_BYTES + HEAD < BUFFER_BYTES / 4);
// Kept free for the writer's line about dropped lines, so that it always
// fits once the writer has taken a batch out.
constexpr std::size_t REPORT_ROOM = HEAD + 96;
// What the writer takes out of the ring at once: lines of one stream.
constexpr std::size_t BATCH_BYTES = 4096;
static_assert(BATCH_BYTES >= LINE_BYTES);

// Guarded by lock: the ring, its fill, the drop counts and the writer's
// state. The writer holds the lock only to take lines out, never while it
// writes; a printing thread holds it only to copy its line in. Plain POSIX
// objects, statically initialised: nothing destroys them at exit, where the
// writer may still be waiting on lines_held.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t lines_held = PTHREAD_COND_INITIALIZER; // the writer waits on it for lines
pthread_cond_t all_out = PTHREAD_COND_INITIALIZER;    // drain waits on it for the ring to empty

// Holds lock for a scope.
class locked {
public:
    locked() { pthread_mutex_lock(&lock); }
    ~locked() { pthread_mutex_unlock(&lock); }
    locked(const locked&) = delete;
    locked& operator=(const locked&) = delete;
};
constinit std::array<char, BUFFER_BYTES> ring{};
constinit std::size_t head = 0; // next byte to take
constinit std::size_t used = 0;
constinit std::uint64_t dropped_since_report = 0;
constinit std::uint64_t dropped_total = 0;
constinit bool writing = false; // the writer has lines out of the ring, not yet written
constinit bool running = false; // the writer thread is up

void ring_put(std::size_t at, const char* bytes, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        ring[(at + i) % BUFFER_BYTES] = bytes[i];
}

void ring_get(std::size_t at, char* bytes, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = ring[(at + i) % BUFFER_BYTES];
}

// Writes all of text to fd, going on after a signal or a partial write and
// waiting for a non-blocking descriptor to take more; gives up on any other
// error (the console is gone: what it would not take is lost).
void write_all(int fd, const char* text, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, text, n);
        if (w > 0) {
            text += w;
            n -= static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            (void)::poll(&p, 1, -1);
            continue;
        }
        return;
    }
}

// Puts one line into the ring, or drops and counts it when there is no
// room; report lines may use the room kept for them. Called with lock held.
void put_locked(int fd, const char* text, std::size_t n, bool report)
{
    const std::size_t room = BUFFER_BYTES - used - (report ? 0 : REPORT_ROOM);
    if (HEAD + n > room || HEAD + n > BUFFER_BYTES - used) {
        ++dropped_since_report;
        ++dropped_total;
        return;
    }
    const char h[HEAD] = {static_cast<char>(fd), static_cast<char>(n & 0xFF), static_cast<char>(n >> 8)};
    const std::size_t tail = (head + used) % BUFFER_BYTES;
    ring_put(tail, h, HEAD);
    ring_put(tail + HEAD, text, n);
    used += HEAD + n;
}

void emit(int fd, const char* text, std::size_t n)
{
    if (n == 0)
        return;
    n = std::min(n, LINE_BYTES);
    pthread_mutex_lock(&lock);
    if (!running) {
        // No writer yet: the caller writes, as the C library would.
        pthread_mutex_unlock(&lock);
        write_all(fd, text, n);
        return;
    }
    put_locked(fd, text, n, false);
    pthread_cond_signal(&lines_held);
    pthread_mutex_unlock(&lock);
}

int fd_of(std::FILE* stream)
{
    return stream == stderr ? 2 : 1;
}

// Formats a line, cut at LINE_BYTES with its line end kept, and emits it.
void vemit(int fd, const char* format, va_list args)
{
    std::array<char, LINE_BYTES + 1> line;
    const int n = std::vsnprintf(line.data(), line.size(), format, args);
    if (n < 0)
        return;
    if (static_cast<std::size_t>(n) > LINE_BYTES)
        line[LINE_BYTES - 1] = '\n';
    emit(fd, line.data(), std::min<std::size_t>(static_cast<std::size_t>(n), LINE_BYTES));
}

__attribute__((format(printf, 2, 3))) void emit_formatted(int fd, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vemit(fd, format, args);
    va_end(args);
}

void* writer(void*)
{
    std::array<char, BATCH_BYTES> batch;
    for (;;) {
        pthread_mutex_lock(&lock);
        while (used == 0)
            pthread_cond_wait(&lines_held, &lock);
        // Lines of one stream, whole, as many as the batch holds.
        int fd = 0;
        std::size_t n = 0;
        while (used > 0) {
            char h[HEAD];
            ring_get(head, h, HEAD);
            const int line_fd = h[0];
            const std::size_t len = static_cast<unsigned char>(h[1]) | std::size_t{static_cast<unsigned char>(h[2])}
                                                                           << 8;
            if ((fd != 0 && line_fd != fd) || n + len > batch.size())
                break;
            fd = line_fd;
            ring_get(head + HEAD, batch.data() + n, len);
            n += len;
            head = (head + HEAD + len) % BUFFER_BYTES;
            used -= HEAD + len;
        }
        writing = true;
        pthread_mutex_unlock(&lock);
        write_all(fd, batch.data(), n);
        pthread_mutex_lock(&lock);
        writing = false;
        if (dropped_since_report > 0) {
            std::array<char, REPORT_ROOM> line{};
            const int len = std::snprintf(line.data(), line.size(), DROPPED_LINE,
                                          static_cast<unsigned long long>(dropped_since_report));
            dropped_since_report = 0;
            put_locked(1, line.data(), static_cast<std::size_t>(len), true);
        }
        if (used == 0)
            pthread_cond_broadcast(&all_out);
        pthread_mutex_unlock(&lock);
    }
    return nullptr;
}

} // namespace

void start()
{
    const locked hold;
    if (running)
        return;
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    running = pthread_create(&t, &attr, writer, nullptr) == 0;
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vemit(1, format, args);
    va_end(args);
}

void fprintf(std::FILE* stream, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vemit(fd_of(stream), format, args);
    va_end(args);
}

void puts(const char* text)
{
    emit_formatted(1, "%s\n", text);
}

void fputs(const char* text, std::FILE* stream)
{
    emit(fd_of(stream), text, std::strlen(text));
}

void perror(const char* what)
{
    const int err = errno;
    emit_formatted(2, "%s: %s\n", what, std::strerror(err));
    errno = err;
}

bool drain(std::chrono::milliseconds timeout)
{
    // The condition's clock is the system clock.
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    until.tv_sec += static_cast<std::time_t>(ns / 1'000'000'000);
    until.tv_nsec += static_cast<long>(ns % 1'000'000'000);
    if (until.tv_nsec >= 1'000'000'000) {
        ++until.tv_sec;
        until.tv_nsec -= 1'000'000'000;
    }
    const locked hold;
    while (running && (used > 0 || writing))
        if (pthread_cond_timedwait(&all_out, &lock, &until) == ETIMEDOUT)
            return false;
    return true;
}

std::uint64_t dropped()
{
    const locked hold;
    return dropped_total;
}

} // namespace console
