// The board seam: its stand-ins (watchdog counter, PIO words, RTC record,
// clock) and the listeners' settings.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/watchdog.h>
#include <map>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "drivers/board.hpp"
#include "support/board_fixture.hpp"

namespace {

// Gives one test its own board root: it sets GATEWAY_ROOT and runs board_init on construction,
// then unsets the variable and deletes the tree on destruction. The variable belongs to the whole
// process, so two of these must not be alive at once.
struct standin_dir {
    fs::path root;
    standin_dir()
    {
        // mkdtemp writes the chosen name over the X characters, so it needs a writable string and
        // not a temporary's c_str().
        std::string t = (fs::temp_directory_path() / "board-unit-XXXXXX").string();
        root = mkdtemp(t.data());
        fs::create_directories(root / "dev");
        setenv("GATEWAY_ROOT", root.c_str(), 1);
        EXPECT_TRUE(board_init());
    }
    ~standin_dir()
    {
        unsetenv("GATEWAY_ROOT");
        fs::remove_all(root);
    }
    // Returns a read-write descriptor on a zero-filled file of exactly size bytes; the caller
    // closes it. The ofstream creates the file, or empties one of that name, so a second call
    // starts from zeros again.
    int file(const char* name, std::size_t size)
    {
        fs::path p = root / name;
        std::ofstream(p).close();
        fs::resize_file(p, size);
        return open(p.c_str(), O_RDWR);
    }
};

// pread leaves the descriptor's position alone. The value is put together byte by byte, so the
// result does not depend on the host's byte order; the top byte is widened first to keep it out of
// an int's sign bit.
std::uint32_t le32_at(int fd, off_t off)
{
    unsigned char w[4] = {};
    EXPECT_EQ(pread(fd, w, 4, off), 4);
    return w[0] | (w[1] << 8) | (w[2] << 16) | (static_cast<std::uint32_t>(w[3]) << 24);
}

// The record handed to the PIO requests. board_ioctl takes it as an untyped argument, so the
// compiler does not notice if the order or width of these fields drifts from what the requests
// expect.
struct pio_rec {
    std::uint16_t group, pin;
    std::uint32_t value;
};

} // namespace

TEST(Board, PathsLieUnderTheRoot)
{
    standin_dir d;
    EXPECT_EQ(std::string(board_path("/dev/fram")), (d.root / "dev/fram").string());
    EXPECT_EQ(std::string(board_path("/sys/class/leds/err/brightness")),
              (d.root / "sys/class/leds/err/brightness").string());
    // This path comes back as given although a root is set: the mapping is no blanket prefix.
    EXPECT_STREQ(board_path("/etc/passwd"), "/etc/passwd");
    EXPECT_TRUE(board_is_virtual());
}

// The board's own request numbers must equal the kernel header's; a difference stops the build
// instead of reaching a test.
static_assert(WDIOC_KEEPALIVE_REQ == WDIOC_KEEPALIVE && WDIOC_SETTIMEOUT_REQ == WDIOC_SETTIMEOUT);

TEST(Board, WatchdogStandInCountsKeepalivesAndKeepsTheTimeout)
{
    standin_dir d;
    int fd = d.file("dev/watchdog", 4);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(board_ioctl(fd, WDIOC_KEEPALIVE_REQ, nullptr), 0);
    int seconds = 15;
    EXPECT_EQ(board_ioctl(fd, WDIOC_SETTIMEOUT_REQ, &seconds), 0);
    EXPECT_EQ(seconds, 15) << "taken as asked";
    // A timeout request without a value is refused, and the 15 stored before must survive it, as
    // the last check shows.
    EXPECT_EQ(board_ioctl(fd, WDIOC_SETTIMEOUT_REQ, nullptr), -1);
    EXPECT_EQ(le32_at(fd, WATCHDOG_COUNT_AT), 3u) << "setting the timeout is no keepalive";
    EXPECT_EQ(le32_at(fd, WATCHDOG_TIMEOUT_AT), 15u);
    close(fd);
}

TEST(Board, PioRequestsUseTheThreeWords)
{
    standin_dir d;
    int fd = d.file("dev/pio", PIO_FILE_SIZE);
    // Offset of the level word of group 2, pin 5. The same line's configuration and write count
    // lie at this offset past PIO_CONFIG_AT and PIO_WRITES_AT.
    const auto line = static_cast<off_t>(pio_level_at(2, 5));
    pio_rec r{2, 5, 7};
    EXPECT_EQ(board_ioctl(fd, PIO_CONFIG_REQ, &r), 0);
    EXPECT_EQ(le32_at(fd, PIO_CONFIG_AT + line), 7u);
    // Writes 1 and then 0. The file began as zeros, so the level alone could not show that
    // anything was written; the count of 2 does.
    r.value = 1;
    EXPECT_EQ(board_ioctl(fd, PIO_WRITE_REQ, &r), 0);
    r.value = 0;
    EXPECT_EQ(board_ioctl(fd, PIO_WRITE_REQ, &r), 0);
    EXPECT_EQ(le32_at(fd, line), 0u);
    EXPECT_EQ(le32_at(fd, PIO_WRITES_AT + line), 2u);
    // Puts a level of 5 into the file behind the driver's back, as a changing input would. The
    // record's value is cleared before the read, so the 5 can only have come from the file.
    unsigned char five[4] = {5, 0, 0, 0};
    ASSERT_EQ(pwrite(fd, five, 4, line), 4);
    r.value = 0;
    EXPECT_EQ(board_ioctl(fd, PIO_READ_REQ, &r), 0);
    EXPECT_EQ(r.value, 5u);
    // PIO_GROUPS is one past the last group number, the first that must be refused.
    pio_rec bad{PIO_GROUPS, 0, 0};
    EXPECT_EQ(board_ioctl(fd, PIO_READ_REQ, &bad), -1);
    close(fd);
}

TEST(Board, RtcRecordAndUnknownRequest)
{
    standin_dir d;
    int fd = d.file("dev/rtc0", 0);
    int rec[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(board_ioctl(fd, RTC_SET_TIME_REQ, rec), 0);
    EXPECT_EQ(fs::file_size(d.root / "dev/rtc0"), RTC_RECORD_SIZE);
    // The ninth int starts at byte 8 * 4 = 32.
    EXPECT_EQ(le32_at(fd, 32), 9u);
    EXPECT_EQ(board_ioctl(fd, 0x1234, nullptr), -1);
    close(fd);
}

TEST(Board, VirtualClockMovesByOffsetOnly)
{
    standin_dir d;
    std::time_t host = std::time(nullptr);
    // One second of slack here and below, because the two clocks are read one after the other and
    // a second may turn between them.
    EXPECT_LE(std::abs(board_time() - host), 1);
    ASSERT_EQ(board_settime(host + 86400 * 365), 0);
    EXPECT_LE(std::abs(board_time() - (host + 86400 * 365)), 1);
    EXPECT_LE(std::abs(std::time(nullptr) - host), 1); // host clock untouched
    timeval tv{};
    ASSERT_EQ(board_gettimeofday(&tv, nullptr), 0);
    EXPECT_LE(std::abs(tv.tv_sec - (host + 86400 * 365)), 1);
}

// With every descriptor taken, the virtual clock keeps the offset it read
// last rather than falling back to the host's clock; setting it fails,
// and says so by its result.
TEST(Board, VirtualClockKeepsItsOffsetWithNoDescriptorLeft)
{
    standin_dir d;
    const std::time_t year = 86400 * 365;
    ASSERT_EQ(board_settime(std::time(nullptr) + year), 0);
    // Reads the clock once while descriptors are still free, so that there is a last offset to
    // keep.
    ASSERT_LE(std::abs(board_time() - (std::time(nullptr) + year)), 1);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Only the soft limit is lowered, so it can be raised to the saved value again without
    // privilege; 64 keeps the loop below short.
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    // Opens until open fails, which leaves no descriptor number under the limit free.
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        taken.push_back(fd);
    // Both results are only stored here and judged once the descriptors are back. An assertion
    // that ended the test at this point would leave the rest of the process without any.
    const std::time_t now = board_time();
    const int set = board_settime(now - year);
    for (int fd : taken)
        close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_LE(std::abs(now - (std::time(nullptr) + year)), 1);
    EXPECT_EQ(set, -1);
    // The refused call asked for a time one year back. Had it taken effect all the same, this
    // would be 31536000 seconds out.
    EXPECT_LE(std::abs(board_time() - (std::time(nullptr) + year)), 1);
}

TEST(Board, ShortFramStandInIsRefused)
{
    standin_dir d;
    // The file is shorter than the mapping asked for. Touching a mapped page past a file's end
    // raises SIGBUS, so the shortage has to show as a failed mapping.
    int fd = d.file("dev/fram", 4096);
    errno = 0;
    EXPECT_EQ(board_map(fd, FRAM_SIZE), MAP_FAILED);
    close(fd);
    fd = d.file("dev/fram", FRAM_SIZE);
    void* m = board_map(fd, FRAM_SIZE);
    EXPECT_NE(m, MAP_FAILED);
    munmap(m, FRAM_SIZE);
    close(fd);
}

namespace {

// The settings init_with clears before and after each run. A listener setting left out of this
// list would leak in from the shell that runs the tests, or from one case into the next.
constexpr std::array<const char*, 4> LISTEN_SETTINGS = {"GATEWAY_TCP_PORT", "GATEWAY_TLS_PORT", "GATEWAY_TCP_ADDR",
                                                        "GATEWAY_TLS_ADDR"};

// board_init under these settings alone; what it printed.
std::string init_with(const std::map<std::string, std::string>& env)
{
    for (const char* name : LISTEN_SETTINGS)
        unsetenv(name);
    for (const auto& [name, value] : env)
        setenv(name.c_str(), value.c_str(), 1);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(board_init()) << "a listener setting must never stop the board";
    // Text still in stdio's buffer would miss the capture.
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // The environment is clean again, but the board keeps what board_init read: the port and
    // socket functions called afterwards go by that. Tests therefore end with init_with({}) to put
    // the defaults back.
    for (const char* name : LISTEN_SETTINGS)
        unsetenv(name);
    return out;
}

// The address a listener's socket is bound to, as text.
std::string bound_address(int fd)
{
    // Large enough for an address of either family; ss_family then tells which of the two it
    // holds.
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    std::array<char, INET6_ADDRSTRLEN> text{};
    const void* host = a.ss_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6&>(a).sin6_addr)
                                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in&>(a).sin_addr);
    inet_ntop(a.ss_family, host, text.data(), text.size());
    return text.data();
}

} // namespace

// Each listener is on, moved, off, or shut by a setting that is not what it
// should be (never left on its default, which the site meant to change);
// the board starts either way.
TEST(Board, ListenerSettingsFailClosed)
{
    struct setting_case {
        std::map<std::string, std::string> env;
        // The ports expected afterwards; 0 stands for a listener that is shut.
        std::uint16_t tcp, tls;
        std::string out; // every line board_init printed
    };
    const std::string bad_tcp_port = "modbus tcp off: GATEWAY_TCP_PORT is not a port number (1-65535) or off: ";
    // The port cases sit on the edges: 65535 is taken and 65536 is not, 00502 is decimal and not
    // octal, and the long number ending in 502 must not wrap round to a valid port. Blanks, signs
    // and other spellings of off are refused.
    const setting_case cases[] = {
        {{}, 502, 802, ""},
        {{{"GATEWAY_TCP_PORT", ""}, {"GATEWAY_TCP_ADDR", ""}}, 502, 802, ""}, // empty: the default
        {{{"GATEWAY_TCP_PORT", "1502"}, {"GATEWAY_TLS_PORT", "65535"}}, 1502, 65535, ""},
        {{{"GATEWAY_TCP_PORT", "00502"}}, 502, 802, ""},
        {{{"GATEWAY_TCP_PORT", "off"}}, 0, 802, "modbus tcp off: GATEWAY_TCP_PORT=off\n"},
        {{{"GATEWAY_TLS_PORT", "off"}}, 502, 0, "modbus tls off: GATEWAY_TLS_PORT=off\n"},
        {{{"GATEWAY_TCP_PORT", "off"}, {"GATEWAY_TLS_PORT", "off"}},
         0,
         0,
         "modbus tcp off: GATEWAY_TCP_PORT=off\nmodbus tls off: GATEWAY_TLS_PORT=off\n"},
        {{{"GATEWAY_TCP_PORT", "0"}}, 0, 802, bad_tcp_port + "0\n"},
        {{{"GATEWAY_TCP_PORT", "65536"}}, 0, 802, bad_tcp_port + "65536\n"},
        {{{"GATEWAY_TCP_PORT", "99999999999999999999502"}}, 0, 802, bad_tcp_port + "99999999999999999999502\n"},
        {{{"GATEWAY_TCP_PORT", "Off"}}, 0, 802, bad_tcp_port + "Off\n"},
        {{{"GATEWAY_TCP_PORT", "of"}}, 0, 802, bad_tcp_port + "of\n"},
        {{{"GATEWAY_TCP_PORT", " 502"}}, 0, 802, bad_tcp_port + " 502\n"},
        {{{"GATEWAY_TCP_PORT", "+502"}}, 0, 802, bad_tcp_port + "+502\n"},
        {{{"GATEWAY_TCP_PORT", "-1"}}, 0, 802, bad_tcp_port + "-1\n"},
        {{{"GATEWAY_TLS_PORT", "8o2"}},
         502,
         0,
         "modbus tls off: GATEWAY_TLS_PORT is not a port number (1-65535) or off: 8o2\n"},
        // TLS follows GATEWAY_TCP_ADDR unless it has an address of its own.
        {{{"GATEWAY_TCP_ADDR", "localhost"}},
         0,
         0,
         "modbus tcp off: GATEWAY_TCP_ADDR is not an IPv4 or IPv6 address: localhost\n"
         "modbus tls off: GATEWAY_TCP_ADDR is not an IPv4 or IPv6 address: localhost\n"},
        {{{"GATEWAY_TCP_ADDR", "localhost"}, {"GATEWAY_TLS_ADDR", "::1"}},
         0,
         802,
         "modbus tcp off: GATEWAY_TCP_ADDR is not an IPv4 or IPv6 address: localhost\n"},
        {{{"GATEWAY_TCP_ADDR", "127.0.0.1"}, {"GATEWAY_TLS_ADDR", "10.0.0.300"}},
         502,
         0,
         "modbus tls off: GATEWAY_TLS_ADDR is not an IPv4 or IPv6 address: 10.0.0.300\n"},
    };
    standin_dir d;
    for (const setting_case& c : cases) {
        std::string shown;
        for (const auto& [name, value] : c.env)
            shown += name + "='" + value + "' ";
        SCOPED_TRACE(shown);
        // Has to come before the port checks, since it runs the board_init whose outcome they
        // read.
        EXPECT_EQ(init_with(c.env), c.out);
        EXPECT_EQ(board_tcp_port(), c.tcp);
        EXPECT_EQ(board_tls_port(), c.tls);
    }
    (void)init_with({});
}

TEST(Board, ListenersBindTheirOwnAddresses)
{
    standin_dir d;
    // The second case has TLS follow the TCP address; in the third a TLS address of its own leaves
    // TCP on the wildcard.
    const struct {
        std::map<std::string, std::string> env;
        const char *tcp, *tls;
    } cases[] = {
        {{{"GATEWAY_TCP_ADDR", "127.0.0.1"}, {"GATEWAY_TLS_ADDR", "::1"}}, "127.0.0.1", "::1"},
        {{{"GATEWAY_TCP_ADDR", "::1"}}, "::1", "::1"},
        {{{"GATEWAY_TLS_ADDR", "127.0.0.1"}}, "::", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tcp) + " / " + c.tls);
        (void)init_with(c.env);
        bool ipv4_only = false;
        // Port 0 lets the kernel pick a free port, so the test needs no right to bind 502 or 802
        // and cannot collide with a running server.
        int tcp = board_tcp_socket(0, ipv4_only);
        int tls = board_tls_socket(0, ipv4_only);
        ASSERT_GE(tcp, 0) << std::strerror(errno);
        ASSERT_GE(tls, 0) << std::strerror(errno);
        EXPECT_EQ(bound_address(tcp), c.tcp);
        EXPECT_EQ(bound_address(tls), c.tls);
        close(tcp);
        close(tls);
    }
    (void)init_with({});
}

// On a host with net.ipv6.bindv6only=1 a new IPv6 socket takes IPv6 alone:
// the wildcard listeners must still take IPv4 masters. Tried in a network
// namespace of its own with that setting, so the host's stays as it is.
TEST(Board, WildcardListenersTakeIPv4UnderBindV6Only)
{
    standin_dir d;
    (void)init_with({});
    // The child's result: 0 both listeners took an IPv4 connection, 77 no
    // namespace could be had here, else the step that failed.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child reports by exit code, as a failed expectation in it would not reach the parent.
    // _exit also skips destructors and stdio buffers, so the child does not delete the parent's
    // board root.
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0)
            _exit(77);
        int sysctl = open("/proc/sys/net/ipv6/bindv6only", O_WRONLY);
        if (sysctl < 0 || write(sysctl, "1\n", 2) != 2)
            _exit(77);
        close(sysctl);
        int ctl = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq lo{};
        std::strcpy(lo.ifr_name, "lo");
        if (ctl < 0 || ioctl(ctl, SIOCGIFFLAGS, &lo) != 0)
            _exit(77);
        lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
        if (ioctl(ctl, SIOCSIFFLAGS, &lo) != 0)
            _exit(77);
        int step = 1;
        for (auto open_listener : {board_tcp_socket, board_tls_socket}) {
            bool ipv4_only = false;
            int fd = open_listener(0, ipv4_only);
            // A socket that reports ipv4_only counts as a failure: it would take the connection
            // below without showing that the IPv6 wildcard does.
            if (fd < 0 || ipv4_only || listen(fd, 1) != 0)
                _exit(step);
            // The kernel chose the port, so it is read back. It is already in network order and is
            // copied as it stands.
            sockaddr_in6 bound{};
            socklen_t len = sizeof bound;
            getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = bound.sin6_port;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            int master = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // connect succeeds once the kernel has queued the connection, so no accept is needed.
            if (connect(master, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
                _exit(step + 1);
            close(master);
            close(fd);
            step += 2;
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child ended by a signal has no exit code to read and fails here.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no network namespace of its own here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1, 3: a listener could not be had; 2 (port 502's), 4 (port 802's): "
                                         "127.0.0.1 was refused";
}
