// Serial port driver: the stty command of a first open, the termios steps
// of later opens, the port table, and the wait for stty beside a SIGCHLD
// handler that reaps any child.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <pty.h>
#include <sys/ioctl.h>
#include <cstring>
#include <sstream>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "drivers/board.hpp"
#include "drivers/usart_driver.hpp"
#include "support/board_fixture.hpp"

namespace {

// Tests the serial driver from its pure parts up: the stty words and termios bits, then the calls
// that change a line, then usart_open and usart_close with their shared descriptor.
// Pseudo-terminals take the place of ports; driver_board links them into a temporary GATEWAY_ROOT
// and puts a recording stty first on PATH, so the command can be checked both as printed and as
// received. Environment, signal handler and open counts belong to the whole process, so tests
// restore them and match each successful open with a close.
usart_cfg_t defaults()
{
    usart_cfg_t cfg;
    usart_set_default(&cfg);
    return cfg;
}

std::string stty_line(const char* path, const usart_cfg_t& cfg)
{
    usart_stty_t cmd;
    usart_stty_args(cmd, path, cfg);
    std::array<char, 512> line;
    usart_stty_line(cmd, line);
    return line.data();
}

TEST(UsartDefaults, NullAndRecord)
{
    EXPECT_EQ(usart_set_default(nullptr), 0);
    usart_cfg_t cfg;
    // Filled with a value that no field should end up with, so a field the function fails to set
    // shows in the checks below.
    std::memset(&cfg, 0xAB, sizeof cfg);
    EXPECT_EQ(usart_set_default(&cfg), 1);
    EXPECT_EQ(cfg.station, 1);
    EXPECT_EQ(cfg.protocol, 1);
    EXPECT_EQ(cfg.state, 0);
    EXPECT_EQ(cfg.duplex, 1);
    EXPECT_EQ(cfg.baud, 9600u);
    EXPECT_EQ(cfg.parity, 4);
    EXPECT_EQ(cfg.data_bits, 3);
    EXPECT_EQ(cfg.stop_bits, 0);
    EXPECT_EQ(cfg.port_type, 1);
    EXPECT_EQ(cfg.time_out, 100);
    EXPECT_EQ(cfg.time_delay, 0);
}

TEST(UsartStty, CommandLines)
{
    struct row {
        unsigned baud;
        int data_bits, parity, stop_bits;
        const char* words;
    };
    // Data bits 0 to 3 give cs5 to cs8, and 4 or 255 fall back to cs8. Parity 0 is even and 1 is
    // odd; the other codes here give -parenb. Only stop bits 2 gives cstopb.
    const row rows[] = {
        {9600, 3, 4, 0, "9600 cs8 -parenb -cstopb"},
        {19200, 2, 1, 2, "19200 cs7 parenb parodd cstopb"},
        {4800, 0, 0, 0, "4800 cs5 parenb -parodd -cstopb"},
        {1200, 1, 2, 1, "1200 cs6 -parenb -cstopb"},
        {9600, 4, 3, 7, "9600 cs8 -parenb -cstopb"},
        {9600, 255, 9, 0, "9600 cs8 -parenb -cstopb"},
    };
    for (const row& r : rows) {
        usart_cfg_t cfg = defaults();
        cfg.baud = r.baud;
        cfg.data_bits = static_cast<std::uint8_t>(r.data_bits);
        cfg.parity = static_cast<std::uint8_t>(r.parity);
        cfg.stop_bits = static_cast<std::uint8_t>(r.stop_bits);
        EXPECT_EQ(stty_line("/dev/ttyS5", cfg),
                  std::string("stty -F/dev/ttyS5 ") + r.words + " -crtscts -echo cbreak raw")
            << r.words;
    }
}

TEST(UsartStty, PathIsOneArgument)
{
    usart_stty_t cmd;
    // The blank, the semicolon and the $(x) must stay inside argv[1] as plain characters.
    usart_stty_args(cmd, "/tmp/a b;$(x)/dev/ttyS1", defaults());
    EXPECT_STREQ(cmd.argv[0], "stty");
    EXPECT_STREQ(cmd.argv[1], "-F/tmp/a b;$(x)/dev/ttyS1");
    EXPECT_STREQ(cmd.argv[2], "9600");
    // The null pointer ends the list, as the exec functions need. It is at index 10 because the
    // defaults make ten words; a parity setting adds one, since -parenb becomes parenb and parodd.
    EXPECT_EQ(cmd.argv[10], nullptr);
}

// A pseudo-terminal standing in for a port; master is the far end.
struct pty_pair {
    int master = -1, slave = -1;
    pty_pair()
    {
        EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        termios t{};
        tcgetattr(slave, &t);
        // Raw mode makes bytes readable at once instead of holding them until a newline; the speed
        // test counts two such bytes.
        cfmakeraw(&t);
        // Starts at the speed that the speed test later asks for again, so that request changes
        // nothing.
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        tcsetattr(slave, TCSANOW, &t);
    }
    ~pty_pair()
    {
        close(master);
        close(slave);
    }
    termios attrs() const
    {
        termios t{};
        tcgetattr(slave, &t);
        return t;
    }
};

TEST(UsartTermios, ParityTable)
{
    struct row {
        int databits, stopbits, parity;
        int result;
        tcflag_t csize;
        bool parenb, parodd, inpck, cstopb;
    };
    // Parity 2 and 4 both switch parity off, but 2 leaves input checking on and 4 clears it.
    const row rows[] = {
        {3, 0, 4, 1, CS8, false, false, false, false},
        {0, 2, 0, 1, CS5, true, false, true, true},
        {1, 0, 1, 1, CS6, true, true, true, false},
        {2, 0, 2, 1, CS7, false, false, true, false},
        {4, 0, 4, 1, CS8, false, false, false, false},
        {255, 0, 4, 1, CS8, false, false, false, false},
    };
    for (const row& r : rows) {
        termios t{};
        // Starts with bits set that most rows must clear, so a function that only adds bits would
        // fail. CREAD belongs to none of the settings and must survive.
        t.c_cflag = CS5 | PARODD | CSTOPB | CREAD;
        t.c_iflag = INPCK;
        t.c_cc[VMIN] = 1;
        EXPECT_EQ(us_parity_attrs(t, r.databits, r.stopbits, r.parity), r.result);
        EXPECT_EQ(t.c_cflag & CREAD, static_cast<tcflag_t>(CREAD));
        SCOPED_TRACE(testing::Message() << r.databits << " " << r.stopbits << " " << r.parity);
        EXPECT_EQ(t.c_cflag & CSIZE, r.csize);
        EXPECT_EQ((t.c_cflag & PARENB) != 0, r.parenb);
        // PARODD has no effect without PARENB, so it is compared only when parity is on.
        if (r.parenb) {
            EXPECT_EQ((t.c_cflag & PARODD) != 0, r.parodd);
        }
        EXPECT_EQ((t.c_iflag & INPCK) != 0, r.inpck);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, r.cstopb);
        EXPECT_EQ(t.c_cc[VMIN], 0);
        // VTIME counts tenths of a second: with VMIN at 0, a read gives up after one second
        // without data.
        EXPECT_EQ(t.c_cc[VTIME], 10);
    }
}

// A pty keeps its character size and parity whatever is asked, so the line
// shows the rest: stop bits, input checking and read timing.
TEST(UsartTermios, ParityAppliedToTheLine)
{
    pty_pair p;
    EXPECT_EQ(us_setparity(p.slave, 3, 2, 0), 1);
    termios t = p.attrs();
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    EXPECT_NE(t.c_iflag & INPCK, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 10);
    // A descriptor that cannot be set gives -1, apart from the 0 that a refused code gives.
    EXPECT_EQ(us_setparity(-1, 3, 0, 4), -1);
}

TEST(UsartTermios, RefusedCodesLeaveTheLine)
{
    struct row {
        int stopbits, parity;
        const char* message;
    };
    // The stty side takes some of these codes, turning parity 3 into -parenb and stop bits 1 into
    // -cstopb; the termios side refuses them with 0.
    const row rows[] = {{0, 3, "Unsupported parity\n"}, {0, 5, "Unsupported parity\n"},
                        {1, 4, "Unsupported stop bits\n"}};
    for (const row& r : rows) {
        pty_pair p;
        termios before = p.attrs();
        testing::internal::CaptureStderr();
        EXPECT_EQ(us_setparity(p.slave, 2, r.stopbits, r.parity), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message);
        termios after = p.attrs();
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        // The read timing is compared too, so a refusal that came after part of the settings were
        // applied would show.
        EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
    }
}

TEST(UsartTermios, Speed)
{
    pty_pair p;
    // Bytes waiting on the line show whether anything was discarded.
    ASSERT_EQ(write(p.master, "ab", 2), 2);
    // 14400 has no termios speed constant and 9600 is already set; both calls return 0, and
    // neither may discard the waiting input or change the speed.
    EXPECT_EQ(us_setspeed(p.slave, 14400), 0);
    EXPECT_EQ(us_setspeed(p.slave, 9600), 0);
    int pending = 0;
    ASSERT_TRUE(wait_until([&] { return ioctl(p.slave, FIONREAD, &pending) == 0 && pending == 2; }, 30s));
    termios same = p.attrs();
    EXPECT_EQ(cfgetospeed(&same), B9600);

    EXPECT_EQ(us_setspeed(p.slave, 115200), 0);
    termios t = p.attrs();
    EXPECT_EQ(cfgetospeed(&t), B115200);
    EXPECT_EQ(cfgetispeed(&t), B115200);
    EXPECT_EQ(us_setspeed(-1, 9600), -1);
}

TEST(UsartTermios, DuplexClearsFlowControlOnly)
{
    for (int duplex : {0, 1, 2, 255}) {
        pty_pair p;
        termios t = p.attrs();
        // Flow control is switched on first, since clearing a bit that is already clear would
        // prove nothing.
        t.c_cflag |= CRTSCTS;
        tcsetattr(p.slave, TCSANOW, &t);
        termios before = p.attrs();
        EXPECT_EQ(us_setduplex(p.slave, duplex), 1);
        termios after = p.attrs();
        EXPECT_EQ(after.c_cflag, before.c_cflag & ~static_cast<tcflag_t>(CRTSCTS));
        EXPECT_EQ(after.c_iflag, before.c_iflag);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(us_setduplex(-1, 1), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Setup Serial 1"), std::string::npos);
}

// A board root whose name a shell would take apart, with dev/ttyS1 and
// dev/ttyS5 on pseudo-terminals, and a stand-in stty first on PATH that
// records its arguments (one per line) and exits with STTY_EXIT.
struct driver_board {
    fs::path base, root, tools;
    // Members are initialised before the constructor body runs: the terminals are already open
    // when ttyname asks for their names, and PATH is saved before it is changed. PATH must be set
    // in the environment.
    pty_pair s1, s5;
    std::string old_path = std::getenv("PATH");
    driver_board()
    {
        std::string t = (fs::temp_directory_path() / "usart-unit-XXXXXX").string();
        base = mkdtemp(t.data());
        // If this path went through a shell, the touch commands in it would run and leave files
        // named pwned, pwned2 or pwned3.
        root = base / "board a;touch pwned;$(touch pwned2)`touch pwned3`'\"&|";
        tools = base / "bin";
        fs::create_directories(root / "dev");
        fs::create_directories(tools);
        fs::create_symlink(ttyname(s1.slave), root / "dev/ttyS1");
        fs::create_symlink(ttyname(s5.slave), root / "dev/ttyS5");
        // "$@" in quotes keeps each argument whole, blanks included. The log is appended to, so it
        // grows with each open, and STTY_EXIT is read at each run, so a test can change the result
        // between opens.
        std::ofstream(tools / "stty") << "#!/bin/sh\n"
                                         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$STTY_LOG\"\n"
                                         "exit ${STTY_EXIT:-0}\n";
        fs::permissions(tools / "stty", fs::perms::owner_all);
        setenv("PATH", (tools.string() + ":" + old_path).c_str(), 1);
        setenv("STTY_LOG", (base / "stty.log").c_str(), 1);
        setenv("STTY_EXIT", "0", 1);
        setenv("GATEWAY_ROOT", root.c_str(), 1);
        EXPECT_TRUE(board_init());
    }
    ~driver_board()
    {
        setenv("PATH", old_path.c_str(), 1);
        // Back to the machine's own paths, asked for as a host build must.
        setenv("GATEWAY_ROOT", "/", 1);
        // Has to run before the variable is unset, so that the board leaves the temporary tree
        // before it is deleted.
        EXPECT_TRUE(board_init());
        unsetenv("GATEWAY_ROOT");
        // Removes the links themselves, not the terminals they point to.
        fs::remove_all(base);
    }
    std::string log() const
    {
        std::ifstream in(base / "stty.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

std::string captured_open(int port, usart_cfg_t* cfg, int* fd)
{
    testing::internal::CaptureStdout();
    *fd = usart_open(port, cfg);
    // The capture works on the descriptor, so output still in stdio's buffer is pushed out first.
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(UsartOpen, FirstOpenRunsSttyDirectlyThenShares)
{
    driver_board b;
    usart_cfg_t cfg = defaults();
    const std::string dev = (b.root / "dev/ttyS1").string();

    int fd = -1;
    // Port 0 is dev/ttyS1; the failure test uses port 4, which is dev/ttyS5.
    std::string out = captured_open(0, &cfg, &fd);
    EXPECT_GT(fd, 0);
    EXPECT_EQ(out, "stty -F" + dev + " 9600 cs8 -parenb -cstopb -crtscts -echo cbreak raw\n");
    // One line per argument shows that the path arrived as a single argument, which the printed
    // command cannot tell.
    EXPECT_EQ(b.log(), "-F" + dev + "\n9600\ncs8\n-parenb\n-cstopb\n-crtscts\n-echo\ncbreak\nraw\n");
    for (const char* name : {"pwned", "pwned2", "pwned3"}) {
        EXPECT_FALSE(fs::exists(b.base / name)) << name;
        // A relative touch would create its file in the working directory, so that is checked as
        // well as the base.
        EXPECT_FALSE(fs::exists(fs::path(name))) << name;
    }

    // Later opens share the descriptor and apply termios, without stty.
    termios t = b.s1.attrs();
    // Spoils the read timing on purpose: finding 10 again below proves that the second open
    // applied its settings.
    t.c_cc[VTIME] = 0;
    t.c_cc[VMIN] = 1;
    tcsetattr(b.s1.slave, TCSANOW, &t);
    int again = -1;
    EXPECT_EQ(captured_open(0, &cfg, &again), "");
    EXPECT_EQ(again, fd);
    EXPECT_EQ(b.s1.attrs().c_cc[VTIME], 10);
    // With a null record the open only shares the descriptor, but it still counts as one, hence
    // three closes below.
    EXPECT_EQ(captured_open(0, nullptr, &again), "");
    EXPECT_EQ(again, fd);

    // Three opens, three closes: the next open is a first open again.
    usart_close(0);
    usart_close(0);
    // Two of the three closes are done, so the descriptor is still valid. The close-on-exec flag
    // keeps it from being inherited by programs the process starts.
    EXPECT_EQ(fcntl(fd, F_GETFD), 0 | FD_CLOEXEC);
    usart_close(0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    out = captured_open(0, &cfg, &fd);
    EXPECT_GT(fd, 0);
    EXPECT_NE(out.find("stty -F"), std::string::npos);
    usart_close(0);
}

TEST(UsartOpen, FailuresAndRange)
{
    driver_board b;
    usart_cfg_t cfg = defaults();
    int fd = 0;
    EXPECT_EQ(captured_open(7, &cfg, &fd), "");
    // A port outside the table gives 0 and a failed open gives -1, so only a value above 0 is a
    // usable descriptor.
    EXPECT_EQ(fd, 0);
    EXPECT_EQ(usart_open(-1, &cfg), 0);

    cfg.baud = 19200;
    cfg.data_bits = 2;
    cfg.parity = 1;
    cfg.stop_bits = 2;
    setenv("STTY_EXIT", "1", 1);
    testing::internal::CaptureStderr();
    std::string out = captured_open(4, &cfg, &fd);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(out, "stty -F" + (b.root / "dev/ttyS5").string() +
                       " 19200 cs7 parenb parodd cstopb -crtscts -echo cbreak raw\n");
    EXPECT_NE(err.find("open usart: stty exited with status 1\n"), std::string::npos) << err;
    // An exit status sets no errno, so a message built from errno could read "Success" after a
    // failure.
    EXPECT_EQ(err.find("Success"), std::string::npos) << err;
    // Not open: a later open with a null record has nothing to share.
    EXPECT_EQ(usart_open(4, nullptr), -1);

    // stty done but no device: "us err:".
    setenv("STTY_EXIT", "0", 1);
    cfg = defaults();
    testing::internal::CaptureStderr();
    captured_open(2, &cfg, &fd);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fd, -1);
    EXPECT_NE(err.find("us err:"), std::string::npos);

    // Port 6 has no device.
    testing::internal::CaptureStderr();
    EXPECT_EQ(usart_open(6, &cfg), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("open usart"), std::string::npos);
    EXPECT_EQ(usart_set_config(6, &cfg), 0);
    EXPECT_EQ(usart_set_config(7, &cfg), 0);
}

std::atomic<int> reaped{0};
// Loops because pending SIGCHLDs merge: one delivery can stand for several finished children.
// errno is put back so that the interrupted code does not see it change.
void reap_any(int)
{
    int saved = errno;
    while (wait3(nullptr, WNOHANG, nullptr) > 0)
        reaped.fetch_add(1, std::memory_order_relaxed);
    errno = saved;
}

// The gateway's SIGCHLD handler reaps whatever child has finished, on
// whichever thread the signal lands. Here it always lands on another thread
// than the one waiting for stty; every open must still succeed.
TEST(UsartOpen, SttyWaitSurvivesAReapingHandler)
{
    driver_board b;
    struct sigaction sa {}, old{};
    sa.sa_handler = reap_any;
    sigaction(SIGCHLD, &sa, &old);
    std::atomic<bool> done{false};
    // Gives the signal a thread to land on, and is started before SIGCHLD is blocked below,
    // because a new thread inherits its creator's mask.
    std::thread other([&] {
        while (!done)
            std::this_thread::yield();
    });
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &chld, nullptr);

    usart_cfg_t cfg = defaults();
    int failures = 0;
    // Each open prints its stty command, which would otherwise flood the test output.
    testing::internal::CaptureStdout();
    // Forty opens at least, and on until the handler has taken a child from
    // under the driver at least once: on a busy machine the other thread may
    // not run in time for many of them.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    for (int i = 0; i < 40 || (reaped.load() == 0 && std::chrono::steady_clock::now() < give_up); ++i) {
        int fd = usart_open(0, &cfg);
        if (fd <= 0)
            ++failures;
        else
            usart_close(0);
    }
    std::fflush(stdout);
    testing::internal::GetCapturedStdout();

    // The mask is lifted while reap_any is still installed, so a late SIGCHLD still finds it; the
    // old action comes back only after the other thread has ended.
    pthread_sigmask(SIG_UNBLOCK, &chld, nullptr);
    done = true;
    other.join();
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(failures, 0);
    // Without at least one child reaped by the handler, the opens would have succeeded without
    // ever meeting the situation under test.
    EXPECT_GT(reaped.load(), 0);
}

} // namespace
