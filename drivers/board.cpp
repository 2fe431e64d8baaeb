// Board seam: the settings, device paths under GATEWAY_ROOT, ioctl
// stand-ins on regular files, and the virtual clock.
#include "drivers/board.hpp"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/console.hpp"
#include "common/layout.hpp"
#include "common/lib_timer.hpp"

// A board deployed now must keep its clock past January 2038, and file
// offsets must not wrap: the board build sets _TIME_BITS=64 and
// _FILE_OFFSET_BITS=64 on its 32-bit C library.
static_assert(sizeof(std::time_t) >= 8, "time_t must be 64 bits");
static_assert(sizeof(off_t) >= 8, "off_t must be 64 bits");

namespace {

constexpr std::array<const char*, 18> DEVICES = {
    "/dev/fram",
    "/dev/watchdog",
    "/dev/ttyS1",
    "/dev/ttyS2",
    "/dev/ttyS3",
    "/dev/ttyS4",
    "/dev/ttyS5",
    "/dev/ttyS6",
    "/dev/pio",
    "/dev/rtc0",
    "/dev/i2c-0",
    "/sys/class/leds/run/brightness",
    "/sys/class/leds/err/brightness",
    // Modbus/TCP Security credentials and rules (task/tls_task).
    "/etc/gateway/tls/ca.crt",
    "/etc/gateway/tls/server.crt",
    "/etc/gateway/tls/server.key",
    "/etc/gateway/tls/roles.conf",
    "/etc/gateway/tls/crl.pem",
};

using path_buf = std::array<char, PATH_MAX>;

// Written by board_init alone, on the main thread before any other thread
// or the heartbeat timer exists; only read after that, by every thread and
// by the SIGALRM handler (the LED paths), so no lock.
constinit std::array<path_buf, DEVICES.size()> device_paths{};
constinit path_buf clock_path{};
constinit path_buf clock_tmp_path{};
constinit bool is_virtual = false;

// One Modbus TCP listener's settings: port 0 keeps it shut (set to off, or
// a setting that is not what it should be); family AF_UNSPEC is the
// wildcard socket.
struct listen_cfg_t {
    std::uint16_t port;
    sa_family_t family;
    in6_addr addr6;
    in_addr addr4;
};
constexpr std::uint16_t TCP_PORT_DEFAULT = 502;
constexpr std::uint16_t TLS_PORT_DEFAULT = 802;
constinit listen_cfg_t tcp_cfg{TCP_PORT_DEFAULT, AF_UNSPEC, {}, {}};
constinit listen_cfg_t tls_cfg{TLS_PORT_DEFAULT, AF_UNSPEC, {}, {}};

// A board build opens the board's devices when GATEWAY_ROOT is unset; a
// host build must not: the host's watchdog would be armed (and reboot the
// machine when the gateway ends) and its serial ports reconfigured.
#ifndef GATEWAY_BOARD_DEVICES
#define GATEWAY_BOARD_DEVICES 0
#endif
constexpr bool REAL_DEVICES_BY_DEFAULT = GATEWAY_BOARD_DEVICES != 0;

// Stand-in PIO and watchdog updates are read-modify-writes of a file shared
// by the main cycle and the ZigBee supervisor.
constinit std::mutex standin_lock;

bool join(path_buf& out, const char* root, const char* path)
{
    int n = std::snprintf(out.data(), out.size(), "%s%s", root, path);
    return n > 0 && static_cast<std::size_t>(n) < out.size();
}

bool read_exact(int fd, void* buf, std::size_t len, off_t off)
{
    return pread(fd, buf, len, off) == static_cast<ssize_t>(len);
}

bool write_exact(int fd, const void* buf, std::size_t len, off_t off)
{
    return pwrite(fd, buf, len, off) == static_cast<ssize_t>(len);
}

// Little-endian 32-bit words, as the stand-in files store them.
std::uint32_t get_le32(const unsigned char* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void put_le32(unsigned char* p, std::uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

bool add_le32(int fd, off_t off)
{
    unsigned char w[4] = {};
    if (!read_exact(fd, w, 4, off))
        std::memset(w, 0, sizeof w);
    put_le32(w, get_le32(w) + 1);
    return write_exact(fd, w, 4, off);
}

// The PIO driver's line record: group, pin, configuration or level word.
struct pio_record {
    std::uint16_t group;
    std::uint16_t pin;
    std::uint32_t value;
};
static_assert(sizeof(pio_record) == 8);

int standin_ioctl(int fd, unsigned long request, void* arg)
{
    std::lock_guard guard(standin_lock);
    switch (request) {
    case WDIOC_KEEPALIVE_REQ:
        return add_le32(fd, WATCHDOG_COUNT_AT) ? 0 : -1;
    case WDIOC_SETTIMEOUT_REQ: {
        // Kept as asked, which the stand-in can always do.
        if (arg == nullptr) {
            errno = EFAULT;
            return -1;
        }
        int seconds = 0;
        std::memcpy(&seconds, arg, sizeof seconds);
        unsigned char w[4];
        put_le32(w, static_cast<std::uint32_t>(seconds));
        return write_exact(fd, w, 4, WATCHDOG_TIMEOUT_AT) ? 0 : -1;
    }
    case PIO_CONFIG_REQ:
    case PIO_READ_REQ:
    case PIO_WRITE_REQ: {
        if (arg == nullptr) {
            errno = EFAULT;
            return -1;
        }
        pio_record rec;
        std::memcpy(&rec, arg, sizeof rec);
        if (rec.group >= PIO_GROUPS || rec.pin >= PIO_PINS) {
            errno = EINVAL;
            return -1;
        }
        const auto line = static_cast<off_t>(pio_level_at(rec.group, rec.pin));
        unsigned char w[4];
        if (request == PIO_READ_REQ) {
            if (!read_exact(fd, w, 4, line))
                return -1;
            rec.value = get_le32(w);
            std::memcpy(arg, &rec, sizeof rec);
            return 0;
        }
        put_le32(w, rec.value);
        if (request == PIO_CONFIG_REQ)
            return write_exact(fd, w, 4, PIO_CONFIG_AT + line) ? 0 : -1;
        if (!write_exact(fd, w, 4, line))
            return -1;
        return add_le32(fd, PIO_WRITES_AT + line) ? 0 : -1;
    }
    case RTC_SET_TIME_REQ:
        if (arg == nullptr) {
            errno = EFAULT;
            return -1;
        }
        return write_exact(fd, arg, RTC_RECORD_SIZE, 0) ? 0 : -1;
    default:
        errno = ENOTTY;
        return -1;
    }
}

// The virtual clock's offset: read from clock_offset at every reading of
// the clock, since the virtual board and the tests may change it at any
// time. Missing means 0; when the file cannot be opened or read for any
// other reason (the descriptors have run out), the last offset read stands,
// rather than the clock jumping back to the host's. Each thread keeps its
// own: no lock on the clock's path.
std::time_t clock_offset()
{
    thread_local std::time_t last = 0;
    int fd = open(clock_path.data(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            last = 0;
        return last;
    }
    std::array<char, 32> text{};
    ssize_t n = read(fd, text.data(), text.size() - 1);
    close(fd);
    if (n < 0)
        return last;
    last = n == 0 ? 0 : static_cast<std::time_t>(std::strtoll(text.data(), nullptr, 10));
    return last;
}

// The RTC, for the time library.
static_assert(sizeof(rtc_record) == RTC_RECORD_SIZE);
int rtc_open()
{
    return open(board_path("/dev/rtc0"), O_RDWR | O_CLOEXEC);
}

int rtc_set(int fd, const rtc_record& time)
{
    rtc_record rec = time;
    return board_ioctl(fd, RTC_SET_TIME_REQ, &rec);
}

bool read_listen_addr(const char* text, listen_cfg_t& cfg)
{
    if (inet_pton(AF_INET6, text, &cfg.addr6) == 1) {
        cfg.family = AF_INET6;
        return true;
    }
    if (inet_pton(AF_INET, text, &cfg.addr4) == 1) {
        cfg.family = AF_INET;
        return true;
    }
    return false;
}

// The board's own root: "/" (or "//", ...) means the real devices and clock.
bool is_real_root(const char* root)
{
    for (const char* c = root; *c != '\0'; ++c)
        if (*c != '/')
            return false;
    return true;
}

// A setting from the environment; unset and empty both mean the default.
const char* env_setting(const char* name)
{
    const char* text = std::getenv(name);
    return text != nullptr && text[0] != '\0' ? text : nullptr;
}

// A port number: decimal digits only, 1..65535; else 0.
std::uint16_t port_number(std::string_view text)
{
    unsigned long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || n > 65535)
            return 0;
        n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    return n >= 1 && n <= 65535 ? static_cast<std::uint16_t>(n) : 0;
}

// A listener's port and address. A setting that is not what it should be
// leaves the listener shut, never on a default the site meant to change:
// a moved port would open the one it was moved from, a mistyped address
// every interface. addr_name_default is the address setting a listener
// follows when its own is unset (TLS follows GATEWAY_TCP_ADDR).
void read_listener(bool tls, listen_cfg_t& cfg, const char* port_name, const char* addr_name,
                   const char* addr_name_default)
{
    cfg.family = AF_UNSPEC;
    if (const char* port = env_setting(port_name)) {
        if (std::strcmp(port, "off") == 0) {
            cfg.port = 0;
            if (tls)
                console::puts("modbus tls off: GATEWAY_TLS_PORT=off");
            else
                console::puts("modbus tcp off: GATEWAY_TCP_PORT=off");
            return;
        }
        cfg.port = port_number(port);
        if (cfg.port == 0) {
            if (tls)
                console::printf("modbus tls off: GATEWAY_TLS_PORT is not a port number (1-65535) or off: %s\n", port);
            else
                console::printf("modbus tcp off: GATEWAY_TCP_PORT is not a port number (1-65535) or off: %s\n", port);
            return;
        }
    }
    const char* name = addr_name;
    const char* addr = env_setting(addr_name);
    if (addr == nullptr && addr_name_default != nullptr) {
        name = addr_name_default;
        addr = env_setting(addr_name_default);
    }
    if (addr != nullptr && !read_listen_addr(addr, cfg)) {
        cfg.port = 0;
        if (tls)
            console::printf("modbus tls off: %s is not an IPv4 or IPv6 address: %s\n", name, addr);
        else
            console::printf("modbus tcp off: GATEWAY_TCP_ADDR is not an IPv4 or IPv6 address: %s\n", addr);
    }
}

socklen_t set_addr6(sockaddr_storage& addr, std::uint16_t port, const in6_addr& host)
{
    auto& a = reinterpret_cast<sockaddr_in6&>(addr);
    a = sockaddr_in6{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = host;
    return sizeof a;
}

socklen_t set_addr4(sockaddr_storage& addr, std::uint16_t port, in_addr host)
{
    auto& a = reinterpret_cast<sockaddr_in&>(addr);
    a = sockaddr_in{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr = host;
    return sizeof a;
}

} // namespace

bool board_init()
{
    tcp_cfg.port = TCP_PORT_DEFAULT;
    tls_cfg.port = TLS_PORT_DEFAULT;
    read_listener(false, tcp_cfg, "GATEWAY_TCP_PORT", "GATEWAY_TCP_ADDR", nullptr);
    read_listener(true, tls_cfg, "GATEWAY_TLS_PORT", "GATEWAY_TLS_ADDR", "GATEWAY_TCP_ADDR");
    // The clock registers publish local time: TZ's zone, else the board's
    // /etc/localtime. Empty counts as unset here too (the C library would
    // take it for UTC). Unset, every mktime (each clock setting) would
    // reload the zone and copy its name onto the heap; naming the default
    // zone once, before any thread exists, keeps the running gateway off it.
    if (env_setting("TZ") == nullptr)
        setenv("TZ", ":/etc/localtime", 1);
    tzset();
    const char* root = std::getenv("GATEWAY_ROOT");
    const bool root_given = root != nullptr && root[0] != '\0';
    if (!root_given && !REAL_DEVICES_BY_DEFAULT) {
        console::fputs("gateway: GATEWAY_ROOT is not set and this is not the board's build, so it will not open this "
                       "machine's own watchdog and serial ports; run it on a virtual board (./run.sh, or vboard run "
                       "DIR), or set GATEWAY_ROOT=/ to use this machine's devices\n",
                       stderr);
        return false;
    }
    is_virtual = root_given && !is_real_root(root);
    for (std::size_t i = 0; i < DEVICES.size(); ++i)
        if (!join(device_paths[i], is_virtual ? root : "", DEVICES[i])) {
            console::fputs("GATEWAY_ROOT too long\n", stderr);
            return false;
        }
    if (is_virtual && !(join(clock_path, root, "/clock_offset") && join(clock_tmp_path, root, "/clock_offset.new"))) {
        console::fputs("GATEWAY_ROOT too long\n", stderr);
        return false;
    }
    timer_board_set({board_time, board_gettimeofday, board_settime, rtc_open, rtc_set});
    return true;
}

const char* board_path(const char* device)
{
    for (std::size_t i = 0; i < DEVICES.size(); ++i)
        if (std::strcmp(DEVICES[i], device) == 0)
            return device_paths[i][0] != '\0' ? device_paths[i].data() : device;
    return device;
}

bool board_is_virtual()
{
    return is_virtual;
}

std::uint16_t board_tcp_port()
{
    return tcp_cfg.port;
}

std::uint16_t board_tls_port()
{
    return tls_cfg.port;
}

namespace {

int listen_socket(const listen_cfg_t& cfg, std::uint16_t port, bool& ipv4_only)
{
    ipv4_only = false;
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (cfg.family == AF_INET)
        len = set_addr4(addr, port, cfg.addr4);
    else
        len = set_addr6(addr, port, cfg.family == AF_INET6 ? cfg.addr6 : in6addr_any);
    int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 && errno == EAFNOSUPPORT && cfg.family == AF_UNSPEC) {
        ipv4_only = true;
        in_addr any{};
        any.s_addr = htonl(INADDR_ANY);
        len = set_addr4(addr, port, any);
        fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    }
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The IPv6 wildcard takes IPv4 masters too, also on a host whose
    // net.ipv6.bindv6only makes new IPv6 sockets IPv6-only.
    if (addr.ss_family == AF_INET6) {
        int zero = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

} // namespace

bool board_tcp_accepted(int fd)
{
    // Each reply goes out in one send; waiting for more would only add a
    // delayed acknowledgement to a pipelining master's latency.
    const int one = 1;
    bool ok = setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
    ok = setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) == 0 && ok;
    ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &TCP_IDLE_S, sizeof TCP_IDLE_S) == 0 && ok;
    ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &TCP_PROBE_S, sizeof TCP_PROBE_S) == 0 && ok;
    ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &TCP_PROBES, sizeof TCP_PROBES) == 0 && ok;
    return setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &TCP_USER_TIMEOUT_MS, sizeof TCP_USER_TIMEOUT_MS) == 0 && ok;
}

int board_tcp_socket(std::uint16_t port, bool& ipv4_only)
{
    return listen_socket(tcp_cfg, port, ipv4_only);
}

int board_tls_socket(std::uint16_t port, bool& ipv4_only)
{
    return listen_socket(tls_cfg, port, ipv4_only);
}

int board_ioctl(int fd, unsigned long request, void* arg)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    if (S_ISCHR(st.st_mode))
        return ioctl(fd, request, arg);
    return standin_ioctl(fd, request, arg);
}

std::time_t board_time()
{
    std::time_t now = std::time(nullptr);
    return is_virtual ? now + clock_offset() : now;
}

int board_gettimeofday(timeval* tv, struct timezone* tz)
{
    int r = gettimeofday(tv, tz);
    if (r == 0 && is_virtual && tv != nullptr)
        tv->tv_sec += clock_offset();
    return r;
}

int board_settime(std::time_t t)
{
    if (!is_virtual) {
        timespec ts{};
        ts.tv_sec = t;
        return clock_settime(CLOCK_REALTIME, &ts);
    }
    // The virtual clock: host time plus an offset, replaced atomically.
    std::array<char, 32> text{};
    int n = std::snprintf(text.data(), text.size(), "%lld\n", static_cast<long long>(t - std::time(nullptr)));
    int fd = open(clock_tmp_path.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    bool ok = write(fd, text.data(), static_cast<std::size_t>(n)) == n;
    ok = (close(fd) == 0) && ok;
    if (!ok || rename(clock_tmp_path.data(), clock_path.data()) != 0) {
        unlink(clock_tmp_path.data());
        return -1;
    }
    return 0;
}

void* board_map(int fd, std::size_t len)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return MAP_FAILED;
    if (S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) < len) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    return mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
}
