// Counts the heap allocations of a running gateway. Preloaded (LD_PRELOAD)
// into vboard and everything it starts, it counts only in the process named
// "gateway": every call before the file ALLOC_COUNT_ARM exists is start-up,
// every call after it is an allocation of the running gateway. The counts and
// the call stacks of the first running allocations go to ALLOC_COUNT_FILE.
// Nothing here may allocate, so the file is written with raw system calls.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
extern char* program_invocation_short_name;
}

namespace {

constexpr std::size_t PATH_ROOM = 4096;
constexpr int STACKS = 8;
constexpr int FRAMES = 10;

constinit bool active = false;
constinit char count_path[PATH_ROOM] = {};
constinit char arm_path[PATH_ROOM] = {};
constinit char tmp_path[PATH_ROOM + 8] = {};
constinit std::atomic_flag publishing = ATOMIC_FLAG_INIT;
constinit std::atomic<bool> armed{false};
constinit std::atomic<std::uint64_t> startup_calls{0};
constinit std::atomic<std::uint64_t> running_calls{0};
constinit void* stacks[STACKS][FRAMES] = {};
constinit int depths[STACKS] = {};
__attribute__((tls_model("initial-exec"))) thread_local bool inside = false;

bool copy_env(const char* name, char* to)
{
    const char* v = std::getenv(name);
    if (v == nullptr || std::strlen(v) >= PATH_ROOM)
        return false;
    std::strcpy(to, v);
    return true;
}

char* put(char* at, const char* text)
{
    while (*text)
        *at++ = *text++;
    return at;
}

char* put_num(char* at, std::uint64_t v, unsigned base)
{
    char digits[24];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[v % base];
        v /= base;
    } while (v != 0);
    while (n > 0)
        *at++ = digits[--n];
    return at;
}

// pid, start-up and running counts, then one line of return addresses per
// recorded running allocation.
void publish()
{
    while (publishing.test_and_set(std::memory_order_acquire)) {
    }
    static char text[256 + STACKS * FRAMES * 20];
    char* at = text;
    at = put(at, "pid ");
    at = put_num(at, static_cast<std::uint64_t>(syscall(SYS_getpid)), 10);
    at = put(at, "\nstartup ");
    at = put_num(at, startup_calls.load(), 10);
    at = put(at, "\nrunning ");
    const std::uint64_t running = running_calls.load();
    at = put_num(at, running, 10);
    at = put(at, "\n");
    for (std::uint64_t s = 0; s < running && s < STACKS; ++s) {
        for (int f = 0; f < depths[s]; ++f) {
            at = put(at, " 0x");
            at = put_num(at, reinterpret_cast<std::uintptr_t>(stacks[s][f]), 16);
        }
        at = put(at, "\n");
    }
    const std::size_t len = static_cast<std::size_t>(at - text);
    // A new file each time, renamed over the old one, so a reader never
    // sees half of it.
    const int saved = errno;
    long fd = syscall(SYS_openat, AT_FDCWD, tmp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        syscall(SYS_write, fd, text, len);
        syscall(SYS_close, fd);
        syscall(SYS_renameat, AT_FDCWD, tmp_path, AT_FDCWD, count_path);
    }
    errno = saved;
    publishing.clear(std::memory_order_release);
}

__attribute__((constructor)) void alloc_count_init()
{
    if (std::strcmp(program_invocation_short_name, "gateway") != 0)
        return;
    if (!copy_env("ALLOC_COUNT_FILE", count_path) || !copy_env("ALLOC_COUNT_ARM", arm_path))
        return;
    *put(put(tmp_path, count_path), ".new") = '\0';
    // backtrace loads its unwinder on first use, which allocates.
    void* warm[2];
    backtrace(warm, 2);
    active = true;
    publish();
}

void count()
{
    if (!active || inside)
        return;
    inside = true;
    if (!armed.load()) {
        const int saved = errno;
        if (syscall(SYS_faccessat, AT_FDCWD, arm_path, F_OK, 0) == 0)
            armed.store(true);
        errno = saved;
    }
    if (armed.load()) {
        const std::uint64_t n = running_calls.fetch_add(1);
        if (n < STACKS)
            depths[n] = backtrace(stacks[n], FRAMES);
        publish();
    } else {
        startup_calls.fetch_add(1);
        publish();
    }
    inside = false;
}

} // namespace

extern "C" {

void* malloc(std::size_t size)
{
    count();
    return __libc_malloc(size);
}

void* calloc(std::size_t n, std::size_t size)
{
    count();
    return __libc_calloc(n, size);
}

void* realloc(void* p, std::size_t size)
{
    count();
    return __libc_realloc(p, size);
}

void free(void* p)
{
    __libc_free(p);
}

void* memalign(std::size_t align, std::size_t size)
{
    count();
    return __libc_memalign(align, size);
}

void* aligned_alloc(std::size_t align, std::size_t size)
{
    count();
    return __libc_memalign(align, size);
}

int posix_memalign(void** out, std::size_t align, std::size_t size)
{
    count();
    if (align < sizeof(void*) || (align & (align - 1)) != 0)
        return EINVAL;
    void* p = __libc_memalign(align, size);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}

void* valloc(std::size_t size)
{
    count();
    return __libc_memalign(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), size);
}

} // extern "C"
