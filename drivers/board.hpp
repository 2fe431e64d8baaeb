// The one seam to the board: device paths, ioctl requests, the clock and
// the gateway's few settings. On the board GATEWAY_ROOT is not set and every
// call goes straight to the device; under GATEWAY_ROOT the devices are
// stand-ins below that directory (the virtual board). A host build refuses
// to start without GATEWAY_ROOT (GATEWAY_ROOT=/ asks for the machine's own
// devices). Nothing else in the gateway knows which of the two it runs on.
//
// The settings, all from the environment (on the board the service reads
// them from /etc/default/gateway), read once by board_init into fixed
// storage: GATEWAY_TCP_PORT and GATEWAY_TLS_PORT (a port number, or off),
// GATEWAY_TCP_ADDR and GATEWAY_TLS_ADDR (an IPv4 or IPv6 literal; TLS
// follows GATEWAY_TCP_ADDR when its own is unset), TZ (the clock's zone).
// Unset or empty means the default: ports 502 and 802 on the wildcard
// socket, the board's /etc/localtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/socket.h>
#include <sys/time.h>

// Reads the environment once, computes every device path and hands the time
// library the board's clock and RTC. First thing in main after the console's
// writer starts (it reads no setting), before any other thread or timer
// exists and before any device is opened.
// Returns false, after saying why on standard error, when the gateway must
// not start: a host build without GATEWAY_ROOT, a GATEWAY_ROOT too long to
// hold a device path. A listener setting that is off or not what it should
// be shuts that listener alone, with a console line: the board goes on.
[[nodiscard]] bool board_init();

// Path to open for a board device, given by its path on the board
// ("/dev/fram", "/sys/class/leds/run/brightness", ...). Precomputed, so safe
// in a signal handler; a path the board does not know is returned unchanged.
const char* board_path(const char* device);

// True when running on the virtual board (GATEWAY_ROOT set).
bool board_is_virtual();

// Modbus TCP port: 502, or GATEWAY_TCP_PORT; 0 when the listener stays
// shut (off, or a bad port or address setting, already reported).
std::uint16_t board_tcp_port();

// Modbus/TCP Security (TLS) port: 802, or GATEWAY_TLS_PORT; 0 as above.
std::uint16_t board_tls_port();

// A non-blocking TCP socket bound to port, for the Modbus TCP server to
// listen on: on GATEWAY_TCP_ADDR (an IPv4 or IPv6 literal) when set; else the IPv6
// wildcard socket that takes IPv4 clients too (also where net.ipv6.bindv6only
// is 1), or, on a kernel without IPv6,
// the IPv4 wildcard (ipv4_only then says so). -1 with errno on failure.
[[nodiscard]] int board_tcp_socket(std::uint16_t port, bool& ipv4_only);
// The same for the TLS listener, on GATEWAY_TLS_ADDR (or GATEWAY_TCP_ADDR).
[[nodiscard]] int board_tls_socket(std::uint16_t port, bool& ipv4_only);

// How an accepted master that vanished without closing (power lost, cable
// cut) is found out: after TCP_IDLE_S without traffic the kernel probes every
// TCP_PROBE_S, and TCP_PROBES unanswered probes end the connection; data
// unacknowledged for TCP_USER_TIMEOUT_MS ends it too (a master that stopped
// reading, or whose packets no longer arrive, while replies wait). Either
// way the connection is gone 40 s after the master fell silent.
inline constexpr int TCP_IDLE_S = 20;
inline constexpr int TCP_PROBE_S = 5;
inline constexpr int TCP_PROBES = 4;
inline constexpr unsigned TCP_USER_TIMEOUT_MS = 40000;

// Sets up a socket accepted by a TCP server: no delay for small segments,
// keepalive probes and the user time-out above. False when the system
// refused one of them (the socket is usable all the same).
bool board_tcp_accepted(int fd);

// ioctl on a character device; on a regular file the stand-in's version of
// the request (watchdog counter and timeout, PIO words, RTC record), made under a lock
// that its callers on other threads share. Not for a signal handler: one
// that interrupted a stand-in request would wait on that lock for ever.
int board_ioctl(int fd, unsigned long request, void* arg);

// The system clock: the host's, or host plus clock_offset on the virtual
// board, which never touches the host's clock.
std::time_t board_time();
int board_gettimeofday(timeval* tv, struct timezone* tz);
// Sets the clock; 0 done, -1 refused (errno set).
int board_settime(std::time_t t);

// Request codes of the board's devices.
inline constexpr unsigned long WDIOC_KEEPALIVE_REQ = 0x80045705UL;
inline constexpr unsigned long WDIOC_SETTIMEOUT_REQ = 0xC0045706UL;
inline constexpr unsigned long PIO_CONFIG_REQ = 0x40084701UL;
inline constexpr unsigned long PIO_READ_REQ = 0x80084702UL;
inline constexpr unsigned long PIO_WRITE_REQ = 0x40084703UL;
inline constexpr unsigned long RTC_SET_TIME_REQ = 0x4024700AUL;

// Maps a device shared and read-write. A stand-in file shorter than len is
// refused (it would fault on first touch); returns MAP_FAILED then.
void* board_map(int fd, std::size_t len);
