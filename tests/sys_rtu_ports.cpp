// RS-485 ports that are missing, that hang up, and a board root whose name
// a shell would take apart.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "support/rtu_line.hpp"

namespace {

// Checks how the gateway opens, keeps and loses its serial ports. Three tests run it inside a
// test_board and judge it by its console, its entry in /proc and a libmodbus master. The other two
// use direct_run, which runs run_gateway on a thread over pseudo-terminals whose far ends
// own_ports holds, so a test can write raw frames or close one end to hang a line up. Every test
// first waits for the gateway to report ports open.
const std::vector<std::uint8_t> READ_40001 = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};

TEST(RtuPorts, MissingPortLeavesTheOthersServed)
{
    board_options opts;
    opts.without = {"ttyS3"};
    test_board board(opts);
    for (int n : {1, 2, 4})
        ASSERT_TRUE(board.wait_console("rs485-" + std::to_string(n) + " open device successful.")) << board.console();
    for (int n : {1, 2, 4}) {
        modbus_t* ctx = rtu_master(board, n);
        ASSERT_NE(ctx, nullptr);
        std::uint16_t v;
        EXPECT_EQ(with_resend(ctx, [&] { return modbus_read_registers(ctx, 0, 1, &v); }), 1)
            << n << " " << modbus_strerror(errno);
        modbus_close(ctx);
        modbus_free(ctx);
    }
    // The missing port must not be reported open; the reads above show that its absence stopped
    // none of the other three.
    EXPECT_EQ(board.console_count("rs485-3 open device successful."), 0u);
    EXPECT_GE(board.console_count("open usart"), 1u);
}

// The board's service starts the gateway in a session of its own, as vboard
// does: none of the ports it opens may become its controlling terminal, or
// that line's hangup would end the gateway with SIGHUP.
TEST(RtuPorts, NoPortBecomesTheGatewaysTerminal)
{
    test_board board;
    ASSERT_TRUE(wait_lines_open(board)) << board.console();
    ASSERT_TRUE(board.wait_console("send:")) << board.console(); // the radio port too
    const pid_t gw = board.gateway_pid();
    // On Linux only a session leader can gain a controlling terminal by opening a port, so without
    // this check the test could pass for the wrong reason.
    ASSERT_EQ(getsid(gw), gw) << "the gateway leads no session of its own";
    // The controlling terminal is the seventh field of /proc/PID/stat.
    std::ifstream stat("/proc/" + std::to_string(gw) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name sits in parentheses and may itself hold spaces or parentheses, so fields
    // are counted from the last ')'. Skipping two characters lands on the state, the third field,
    // which makes tty_nr the fifth word read. 0 means no controlling terminal.
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string state, ppid, pgrp, session, tty_nr;
    rest >> state >> ppid >> pgrp >> session >> tty_nr;
    EXPECT_EQ(tty_nr, "0");
}

// The board restarts a gateway whose watchdog stalls; a master that keeps
// its port open all the while is served by the new one.
TEST(RtuPorts, LineOutlivesAGatewayRestart)
{
    board_options opts;
    opts.env["VBOARD_WATCHDOG_TIMEOUT"] = "3";
    test_board board(opts);
    ASSERT_TRUE(board.wait_console("rs485-1 open device successful.")) << board.console();
    modbus_t* ctx = rtu_master(board, 1);
    ASSERT_NE(ctx, nullptr);
    std::uint16_t v = 0;
    ASSERT_EQ(with_resend(ctx, [&] { return modbus_write_register(ctx, 7, 0x0707); }), 1) << modbus_strerror(errno);

    const pid_t first = board.gateway_pid();
    // The first gateway's own open line is already in the console, so the wait below asks for more
    // than this count.
    const std::size_t opens = board.console_count("rs485-1 open device successful.");
    // A stopped process still exists and holds its ports but no longer feeds the watchdog, which
    // is the stall wanted here; killing it would test an exit instead.
    kill(first, SIGSTOP);
    // The new gateway may open its ports before vboard has written its pid.
    ASSERT_TRUE(wait_until(
        [&] {
            return board.gateway_pid() > 0 && board.gateway_pid() != first &&
                   board.console_count("rs485-1 open device successful.") > opens;
        },
        60s))
        << board.console();
    EXPECT_EQ(with_resend(ctx, [&] { return modbus_read_registers(ctx, 7, 1, &v); }), 1) << modbus_strerror(errno);
    // The value was written through the first gateway and is read through the second, so it has to
    // outlive the process.
    EXPECT_EQ(v, 0x0707);
    modbus_close(ctx);
    modbus_free(ctx);
}

// The far ends of dev/ttyS1..4, held by the test itself.
struct own_ports {
    // Index n is the far end of ttyS(n+1), the line rs485-(n+1). -1 means nothing to close: a test
    // that closes an end itself must store -1, or the destructor would close that number again.
    std::array<int, 4> master{-1, -1, -1, -1};
    explicit own_ports(const fs::path& root)
    {
        fs::create_directories(root / "dev");
        std::ofstream(root / "dev/fram").close();
        fs::resize_file(root / "dev/fram", FRAM_SIZE);
        for (int n = 0; n < 4; ++n) {
            int slave = -1;
            EXPECT_EQ(openpty(&master[n], &slave, nullptr, nullptr, nullptr), 0);
            // A child process that inherited this end would keep the line up after the test closes
            // its own copy, and no hangup would be seen.
            fcntl(master[n], F_SETFD, FD_CLOEXEC);
            fs::create_symlink(ttyname(slave), root / "dev" / ("ttyS" + std::to_string(n + 1)));
            close(slave);
        }
    }
    ~own_ports()
    {
        for (int fd : master)
            if (fd >= 0)
                close(fd);
    }
    // Sends one request, without resending, and collects until 7 bytes are in, the reply to a
    // one-register read: address, function, byte count, two data bytes, two CRC bytes. A second
    // without data ends the wait, so a short or empty result means no whole reply.
    std::vector<std::uint8_t> ask(int n, const std::vector<std::uint8_t>& req) const
    {
        if (write(master[n], req.data(), req.size()) != static_cast<ssize_t>(req.size()))
            return {};
        std::vector<std::uint8_t> got;
        pollfd p{master[n], POLLIN, 0};
        while (got.size() < 7 && poll(&p, 1, 1000) > 0) {
            std::uint8_t buf[64];
            ssize_t r = read(master[n], buf, sizeof buf);
            if (r <= 0)
                break;
            got.insert(got.end(), buf, buf + r);
        }
        return got;
    }
};

// CPU time (clock ticks) of this process's children.
long children_cpu_ticks()
{
    long total = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::ifstream in(e.path() / "stat");
        std::string text;
        // Entries that are no process, or a process that ended during the scan, give no line and
        // are skipped.
        if (!std::getline(in, text))
            continue;
        auto close_paren = text.rfind(')');
        if (close_paren == std::string::npos)
            continue;
        std::istringstream rest(text.substr(close_paren + 2));
        std::string state;
        long ppid = 0, skip = 0, utime = 0, stime = 0;
        rest >> state >> ppid;
        // After the state and the parent come nine fields, 5 to 13, then utime and stime as 14 and
        // 15.
        for (int i = 0; i < 9; ++i)
            rest >> skip;
        rest >> utime >> stime;
        if (ppid == getpid())
            total += utime + stime;
    }
    return total;
}

// Runs a gateway for the length of a test. The ports must exist before the runner starts, since
// the gateway opens them by path. The runner thread writes result, so tests follow the run through
// the output file instead.
struct direct_run {
    fs::path base, root;
    std::unique_ptr<own_ports> ports;
    gateway_run result;
    std::atomic<bool> done{false};
    std::thread runner;
    explicit direct_run(const std::string& root_name)
    {
        std::string t = (fs::temp_directory_path() / "rtu-direct-XXXXXX").string();
        base = mkdtemp(t.data());
        root = base / root_name;
        ports = std::make_unique<own_ports>(root);
        // Until the test is done with it, however long that takes.
        runner = std::thread([this] { result = run_gateway(root, 600s, {}, &done); });
    }
    ~direct_run()
    {
        // The flag has to be set before the join, or the join could last the full 600 s. The
        // directory goes only after the run has ended, and the ports, as a member, close after
        // this body.
        done = true;
        if (runner.joinable())
            runner.join();
        fs::remove_all(base);
    }
    std::string out() const { return read_file(root / "direct.out"); }
    bool wait_out(const std::string& text) const
    {
        return wait_until([&] { return out().find(text) != std::string::npos; }, 60s);
    }
};

TEST(RtuPorts, RootWithShellCharactersWorksAndRunsNothingElse)
{
    // The name has no slash, so it remains a single directory under base, whatever else a shell
    // would make of it.
    direct_run run("board a;touch pwned;$(touch pwned2)`touch pwned3` & '\"|x");
    ASSERT_TRUE(run.wait_out("rs485-4 open device successful.")) << run.out();
    const std::string out = run.out();
    EXPECT_NE(out.find("stty -F" + (run.root / "dev/ttyS1").string() +
                       " 9600 cs8 -parenb -cstopb -crtscts -echo cbreak raw\n"),
              std::string::npos)
        << out;
    for (int n = 0; n < 4; ++n)
        EXPECT_EQ(run.ports->ask(n, READ_40001).size(), 7u) << n;
    // Each touch names a relative path, so its file would land in the working directory of
    // whatever ran it; both likely places are searched.
    for (const char* name : {"pwned", "pwned2", "pwned3"}) {
        EXPECT_FALSE(fs::exists(run.base / name)) << name;
        EXPECT_FALSE(fs::exists(run.root / name)) << name;
    }
}

TEST(RtuPorts, HungUpPortLeavesTheSetOnce)
{
    direct_run run("board");
    ASSERT_TRUE(run.wait_out("rs485-4 open device successful.")) << run.out();
    // Closing the far end hangs up rs485-2, index 1. A hung-up descriptor stays ready in poll, so
    // a server that kept it in its set would wake without end.
    close(run.ports->master[1]);
    run.ports->master[1] = -1;
    ASSERT_TRUE(run.wait_out("rs485-2 hung up")) << run.out();
    const long cpu_before = children_cpu_ticks();
    std::this_thread::sleep_for(1s);
    const long cpu_after = children_cpu_ticks();
    // A quarter of a second of CPU over about one second of waiting: at 100 ticks a second, fewer
    // than 25. A spinning loop would use far more.
    EXPECT_LT(cpu_after - cpu_before, sysconf(_SC_CLK_TCK) / 4) << "the server spins";
    std::string out = run.out();
    std::size_t first = out.find("rs485-2 hung up");
    // Searching from one past the first match finds a repeat; the second slept above gave the
    // server time to print one.
    EXPECT_EQ(out.find("rs485-2 hung up", first + 1), std::string::npos) << out;
    EXPECT_EQ(out.find("recv rs485-2:"), std::string::npos) << out;
    for (int n : {0, 2, 3})
        EXPECT_EQ(run.ports->ask(n, READ_40001).size(), 7u) << n;
}

} // namespace
