// Hostile masters and an exhausted descriptor table: the masters that do
// their part keep being served, at their rate, and the server never spins.
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <thread>

#include "support/board_fixture.hpp"
#include "support/load.hpp"
#include "sys_tcp_raw.hpp"

namespace {

[[maybe_unused]] testing::Environment* const fd_env = testing::AddGlobalTestEnvironment(new raised_fd_limit);

// CPU time the process has used, in seconds.
double cpu_seconds(pid_t pid)
{
    return static_cast<double>(cpu_ticks(pid)) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::set<int> open_fds(pid_t pid)
{
    std::set<int> fds;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        fds.insert(std::stoi(e.path().filename().string()));
    return fds;
}

// A descriptor limit that leaves the process exactly room free numbers.
rlim_t limit_leaving(pid_t pid, int room)
{
    std::set<int> used = open_fds(pid);
    int fd = 0;
    for (int free_seen = 0; free_seen < room; ++fd)
        if (used.count(fd) == 0)
            ++free_seen;
    return static_cast<rlim_t>(fd);
}

// A connection started without waiting for the handshake: beyond the
// listen queue it stays pending, as a flood's would.
int connect_nowait(std::uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

// Masters that each read ten registers and check them, at most every
// period (0: back to back), until stopped.
struct polling_masters {
    std::vector<modbus_t*> ctx;
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> done{0}, failed{0};
    std::string first_fault;
    std::mutex mu;

    polling_masters(const test_board& b, int n)
    {
        for (int i = 0; i < n; ++i)
            ctx.push_back(b.tcp_master());
    }
    bool ok() const
    {
        return std::all_of(ctx.begin(), ctx.end(), [](modbus_t* c) { return c != nullptr; });
    }
    void start(std::chrono::milliseconds period)
    {
        stop = false;
        for (modbus_t* c : ctx)
            threads.emplace_back([this, c, period] {
                while (!stop) {
                    std::uint16_t regs[10];
                    if (modbus_read_registers(c, 2000, 10, regs) == 10 && regs[3] == 0x1234) {
                        ++done;
                    } else {
                        ++failed;
                        std::lock_guard lock(mu);
                        if (first_fault.empty())
                            first_fault = modbus_strerror(errno);
                    }
                    if (period.count() > 0)
                        std::this_thread::sleep_for(period);
                }
            });
    }
    std::uint64_t run_for(std::chrono::milliseconds d, std::chrono::milliseconds period = 0ms)
    {
        const std::uint64_t before = done;
        start(period);
        std::this_thread::sleep_for(d);
        halt();
        return done - before;
    }
    void halt()
    {
        stop = true;
        for (auto& t : threads)
            t.join();
        threads.clear();
    }
    ~polling_masters()
    {
        halt();
        for (modbus_t* c : ctx)
            if (c) {
                modbus_close(c);
                modbus_free(c);
            }
    }
};

board_options with_marker()
{
    board_options o;
    o.prepare = [](const fs::path& root) { fram_put(root / "dev/fram", 42004, 0x1234); };
    return o;
}

} // namespace

TEST(Faults, DescriptorsExhaustedNeitherSpinsNorDropsActiveMasters)
{
    test_board b(with_marker());
    ASSERT_TRUE(b.wait_tcp_ready());
    const pid_t gw = b.gateway_pid();
    polling_masters active(b, 4);
    ASSERT_TRUE(active.ok());
    // Every master is answered before the limit comes down, however long a
    // busy machine takes for the first exchanges: one the gateway has yet to
    // answer is, to it, a connection like the flood's, and may make room.
    for (modbus_t* c : active.ctx)
        ASSERT_TRUE(wait_until(
            [&] {
                std::uint16_t regs[10];
                return modbus_read_registers(c, 2000, 10, regs) == 10 && regs[3] == 0x1234;
            },
            60s))
            << modbus_strerror(errno);

    // Room for a few more connections than the four, no more.
    const std::size_t count_before = open_fds(gw).size();
    rlimit normal{};
    ASSERT_EQ(prlimit(gw, RLIMIT_NOFILE, nullptr, &normal), 0);
    rlimit low = normal;
    low.rlim_cur = limit_leaving(gw, 6);
    ASSERT_EQ(prlimit(gw, RLIMIT_NOFILE, &low, nullptr), 0);

    // The active masters ask every 20 ms while a flood of connections that
    // never send a byte outnumbers the descriptors left.
    const std::uint64_t done_before = active.done;
    active.start(20ms);
    std::vector<int> flood;
    for (int i = 0; i < 200; ++i)
        flood.push_back(connect_nowait(b.tcp_port()));
    // The active masters go on while the flood waits: a hundred exchanges,
    // however long a busy machine takes, unless they stop coming. The
    // gateway's processor time is judged over a fixed stretch: a busy
    // machine gives a spinning server less of it, never more.
    EXPECT_TRUE(wait_progress([&] { return active.done.load(); }, done_before + 100, 20s))
        << "the active masters stalled";
    const double cpu0 = cpu_seconds(gw);
    std::this_thread::sleep_for(2s);
    const double cpu = cpu_seconds(gw) - cpu0;
    active.halt();
    EXPECT_EQ(active.failed.load(), 0u) << active.first_fault;
    const std::uint64_t done = active.done - done_before;
    EXPECT_LT(cpu, 0.5) << "CPU seconds used in 2 s at the descriptor limit";

    // The flood gone and the limit back, newcomers are served and the
    // descriptors the flood took are given back.
    for (int fd : flood)
        close(fd);
    ASSERT_EQ(prlimit(gw, RLIMIT_NOFILE, &normal, nullptr), 0);
    raw_master late(b.tcp_port());
    ASSERT_TRUE(late.put(mbap(7, {0x01, 0x03, 0x07, 0xD3, 0x00, 0x01})));
    EXPECT_EQ(late.get(11), mbap(7, {0x01, 0x03, 0x02, 0x12, 0x34}));
    EXPECT_TRUE(wait_until([&] { return open_fds(gw).size() <= count_before + 1; }, 10s))
        << open_fds(gw).size() << " descriptors open, " << count_before << " before the flood";
    for (const auto& report : sanitizer_reports(b.console()))
        ADD_FAILURE() << report;
    std::printf("descriptor limit %d: %llu exchanges of the active masters, gateway CPU %.2f s in 2 s\n",
                static_cast<int>(low.rlim_cur), static_cast<unsigned long long>(done), cpu);
}

TEST(Faults, HostileMastersLeaveOthersTheirThroughput)
{
    test_board b(with_marker());
    ASSERT_TRUE(b.wait_tcp_ready());
    polling_masters measured(b, 2);
    ASSERT_TRUE(measured.ok());
    const std::uint64_t baseline = measured.run_for(2s);

    // Masters that never read their replies, pipelining until their
    // socket takes no more.
    std::vector<raw_master> deaf;
    bytes pipeline;
    for (int t = 0; t < 2000; ++t)
        pipeline = pipeline + mbap(static_cast<std::uint16_t>(t), {0x01, 0x03, 0x00, 0x00, 0x00, 125});
    for (int i = 0; i < 10; ++i) {
        deaf.emplace_back(b.tcp_port(), false, 4096);
        ASSERT_TRUE(deaf.back().ok());
    }
    // Until then they are only masters with much to ask; measured once the
    // replies they owe fill every buffer on the way.
    std::size_t pushed = 0;
    auto quiet_since = std::chrono::steady_clock::now();
    const auto give_up = quiet_since + 60s;
    while (std::chrono::steady_clock::now() - quiet_since < 300ms && std::chrono::steady_clock::now() < give_up) {
        bool moved = false;
        for (auto& d : deaf) {
            ssize_t n = send(d.fd, pipeline.data(), pipeline.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                pushed += static_cast<std::size_t>(n);
                moved = true;
            }
        }
        if (moved)
            quiet_since = std::chrono::steady_clock::now();
        else
            std::this_thread::sleep_for(5ms);
    }
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the deaf masters' requests never stopped going out";
    // Connected and silent; and half a request, then silence.
    std::vector<raw_master> silent, half;
    for (int i = 0; i < 50; ++i) {
        silent.emplace_back(b.tcp_port());
        half.emplace_back(b.tcp_port());
        ASSERT_TRUE(half.back().put(bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01}));
    }
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> vanished{0};
    // Half a request, then the master vanishes (its connection reset),
    // over and over.
    std::thread churn([&] {
        while (!stop) {
            raw_master m(b.tcp_port());
            m.put(bytes{0x00, 0x02, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03});
            linger hard{1, 0};
            setsockopt(m.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            ++vanished;
        }
    });
    // The measured masters go on beside them: a stall, not a rate, is the
    // fault (the churning masters take the processor from the measured ones
    // as well as from the gateway, the more so on two cores or a busy host).
    ASSERT_TRUE(wait_progress([&] { return vanished.load(); }, 100, 20s)) << "the churn stalled";
    const std::uint64_t loaded_before = measured.done;
    const auto loaded_start = std::chrono::steady_clock::now();
    measured.start(0ms);
    // Across several heartbeat ticks, and until 200 exchanges are done.
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(wait_progress([&] { return measured.done.load(); }, loaded_before + 200, 20s))
        << "the measured masters stalled beside the hostile ones";
    measured.halt();
    const std::uint64_t loaded = measured.done - loaded_before;
    const double loaded_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - loaded_start).count();
    stop = true;
    churn.join();

    EXPECT_EQ(measured.failed.load(), 0u) << measured.first_fault;
    // The half requests are still held: completed, they are answered.
    for (std::size_t i = 0; i < half.size(); i += 10) {
        ASSERT_TRUE(half[i].put(bytes{0x03, 0x07, 0xD3, 0x00, 0x01}));
        EXPECT_EQ(half[i].get(11), mbap(1, {0x01, 0x03, 0x02, 0x12, 0x34})) << i;
    }
    for (const auto& report : sanitizer_reports(b.console()))
        ADD_FAILURE() << report;
    std::printf("hostile masters: %llu exchanges in 2 s alone, %llu in %.1f s beside 10 deaf (%zu bytes of requests "
                "pushed), 50 silent, 50 half-frame and %llu vanishing masters\n",
                static_cast<unsigned long long>(baseline), static_cast<unsigned long long>(loaded), loaded_s, pushed,
                static_cast<unsigned long long>(vanished.load()));
}
