// The board's page as a running vboard serves it: malformed, hostile and
// abandoned requests each get an answer or a closed connection, never a
// crash or a stuck server, and the event stream keeps coming.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "sockets.hpp"
#include "support/board_fixture.hpp"

namespace {

int connect_to(std::uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What the server sends on fd until it closes, until stop says enough, or
// until it has been quiet for quiet.
std::string read_answer(int fd, const std::function<bool(const std::string&)>& stop = nullptr,
                        std::chrono::milliseconds quiet = 20s)
{
    std::string got;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, static_cast<int>(quiet.count())) == 1) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
        if (stop && stop(got))
            break;
    }
    return got;
}

// An answer with its head and as much body as its Content-Length says.
bool complete(const std::string& s)
{
    std::size_t end = s.find("\r\n\r\n");
    if (end == std::string::npos)
        return false;
    std::size_t at = s.find("Content-Length: ");
    std::size_t length = at < end ? std::strtoul(s.c_str() + at + 16, nullptr, 10) : 0;
    return s.size() >= end + 4 + length;
}

// Sends request and returns the answer (empty when the server closes
// without one). A half-close would end the connection before the answer.
std::string send_raw(std::uint16_t port, const std::string& request)
{
    int fd = connect_to(port);
    if (fd < 0)
        return "(no connection)";
    for (std::size_t done = 0; done < request.size();) {
        ssize_t n = send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            break; // the server may close on a request it has read enough of
        done += static_cast<std::size_t>(n);
    }
    std::string a = read_answer(fd, complete);
    close(fd);
    return a;
}

std::uint16_t page_port(const test_board& b)
{
    std::uint16_t port = 0;
    wait_until(
        [&] { return (port = static_cast<std::uint16_t>(std::atoi(read_file(b.root() / "http_port").c_str()))) != 0; },
        10s);
    return port;
}

std::string status_line(const std::string& answer)
{
    return answer.substr(0, answer.find("\r\n"));
}

TEST(VboardPage, EveryRequestGetsAnAnswerAndTheServerStaysUp)
{
    test_board b;
    const std::uint16_t port = page_port(b);
    ASSERT_NE(port, 0) << b.err();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    std::string junk(4096, '\0');
    for (std::size_t i = 0; i < junk.size(); ++i)
        junk[i] = static_cast<char>((i * 2654435761u) >> 13);
    struct raw_case {
        const char* what;
        std::string request;
        const char* status; // the answer's status line, or "" for a closed connection
    };
    const std::vector<raw_case> cases = {
        {"a good request", "GET /state?count=1 HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", "HTTP/1.1 200 OK"},
        {"no request line", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"a method nobody has", "BREW / HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 400 Bad Request"},
        {"bytes that are no HTTP", junk, "HTTP/1.1 400 Bad Request"},
        {"a header line of 20 kB", "GET / HTTP/1.1\r\n" + host + "X-Long: " + std::string(20000, 'a') + "\r\n\r\n", ""},
        {"a body past the limit",
         "POST /temperature HTTP/1.1\r\n" + host + "X-Vboard: 1\r\nContent-Length: 10000\r\n\r\n" +
             std::string(10000, '1'),
         "HTTP/1.1 413 Payload Too Large"},
        // The server waits for the rest until the request's deadline (5 s).
        {"a body shorter than it says",
         "POST /temperature HTTP/1.1\r\n" + host +
             "X-Vboard: 1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
             "Content-Length: 50\r\n\r\ncelsius=99",
         "HTTP/1.1 408 Request Timeout"},
        // Answered at once: no waiting for a body of no stated length.
        {"a control with no Content-Length",
         "POST /radio?mode=silent HTTP/1.1\r\n" + host + "X-Vboard: 1\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 411 Length Required"},
        {"a control in chunks",
         "POST /radio?mode=silent HTTP/1.1\r\n" + host + "X-Vboard: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 411 Length Required"},
        // A length of 0 would make the head look whole; the chunks after it
        // are never read.
        {"a control in chunks that says its length is 0",
         "POST /radio?mode=silent HTTP/1.1\r\n" + host +
             "X-Vboard: 1\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nmode=\r\n",
         "HTTP/1.1 411 Length Required"},
        {"a page asked for with a body in chunks",
         "GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n1\r\nX\r\n", "HTTP/1.1 411 Length Required"},
        {"a path with escapes", "GET /%00%ff/../dev/fram HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
         "HTTP/1.1 404 Not Found"},
        {"a stream of a range that is none", "GET /events?from=x HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"a control from another site",
         "POST /radio?mode=silent HTTP/1.1\r\n" + host + "Content-Length: 0\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 403 Forbidden"},
        {"a control from another page",
         "POST /radio?mode=silent HTTP/1.1\r\n" + host +
             "X-Vboard: 1\r\nOrigin: http://rebound.example\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 403 Forbidden"},
        {"a control by another name",
         "POST /radio?mode=silent HTTP/1.1\r\nHost: rebound.example\r\nX-Vboard: 1\r\nContent-Length: 0\r\n"
         "Connection: close\r\n\r\n",
         "HTTP/1.1 403 Forbidden"},
        {"a request cut short", "GET /state HTTP/1.1\r\nHo", ""},
    };
    for (const raw_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string a = send_raw(port, c.request);
        if (*c.status) {
            EXPECT_EQ(status_line(a), c.status) << a.substr(0, 300);
            // No other site may frame the page, whatever the answer.
            const std::string head = a.substr(0, a.find("\r\n\r\n") + 2);
            EXPECT_NE(head.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << head;
            EXPECT_NE(head.find("\r\nContent-Security-Policy: "), std::string::npos) << head;
            EXPECT_NE(head.find("frame-ancestors 'none'"), std::string::npos) << head;
            EXPECT_NE(head.find("script-src 'self';"), std::string::npos) << head;
        } else
            EXPECT_TRUE(a.empty() || a.rfind("HTTP/1.1 4", 0) == 0) << a.substr(0, 300);
        EXPECT_EQ(waitpid(b.vboard_pid(), nullptr, WNOHANG), 0) << "vboard ended";
        std::string after = send_raw(port, "GET /state?count=1 HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
        EXPECT_EQ(status_line(after), "HTTP/1.1 200 OK");
    }
    EXPECT_EQ(read_file(b.root() / "sim/radio"), "ok\n");
    EXPECT_EQ(read_file(b.root() / "sim/temperature"), "25.0\n");
}

TEST(VboardPage, OnEveryInterfaceItAnswersOnlyToTheNamesItListensBy)
{
    // A page from a name made to resolve to this machine (DNS rebinding)
    // names its own host: refused, though the board listens on every
    // interface. Its own addresses, and localhost, are taken.
    board_options every;
    every.args = {"--listen", "any"};
    test_board b(every);
    const std::uint16_t port = page_port(b);
    ASSERT_NE(port, 0) << b.err();
    const std::string p = ":" + std::to_string(port);
    std::vector<std::pair<std::string, const char*>> cases = {
        {"127.0.0.1" + p, "HTTP/1.1 200 OK"},
        {"localhost" + p, "HTTP/1.1 200 OK"},
        {"rebound.example" + p, "HTTP/1.1 403 Forbidden"},
        {"rebound.example", "HTTP/1.1 403 Forbidden"},
    };
    // A LAN address of this machine, where it has one.
    ifaddrs* all = nullptr;
    ASSERT_EQ(getifaddrs(&all), 0);
    for (ifaddrs* i = all; i; i = i->ifa_next) {
        char a[INET6_ADDRSTRLEN] = "";
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, a, sizeof a);
        else if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET6 &&
                 !IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr))
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, a, sizeof a);
        const std::string addr = a;
        if (addr.empty() || addr == "127.0.0.1" || addr == "::1")
            continue;
        cases.emplace_back(addr.find(':') == std::string::npos ? addr + p : "[" + addr + "]" + p, "HTTP/1.1 200 OK");
    }
    freeifaddrs(all);
    for (const auto& [host, status] : cases) {
        SCOPED_TRACE(host);
        const std::string a = send_raw(port, "POST /radio?mode=silent HTTP/1.1\r\nHost: " + host +
                                                 "\r\nX-Vboard: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(status_line(a), status) << a.substr(0, 300);
        const bool taken = std::string(status) == "HTTP/1.1 200 OK";
        EXPECT_EQ(read_file(b.root() / "sim/radio"), taken ? "silent\n" : "ok\n");
        std::ofstream(b.root() / "sim/radio") << "ok\n";
    }
}

TEST(VboardPage, ConnectionsThatTrickleBytesLeaveThePageAndItsControlsServed)
{
    test_board b;
    const std::uint16_t port = page_port(b);
    ASSERT_NE(port, 0) << b.err();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // More than the server has workers: each sends a header line now and
    // then, and never ends its request.
    constexpr int TRICKLING = 40;
    std::vector<int> slow;
    for (int i = 0; i < TRICKLING; ++i) {
        int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        const std::string start = "GET / HTTP/1.1\r\n" + host;
        ASSERT_EQ(send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
        slow.push_back(fd);
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done.load()) {
            for (int fd : slow)
                (void)!send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(200ms);
        }
    });
    const std::string page = send_raw(port, "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    EXPECT_EQ(status_line(page), "HTTP/1.1 200 OK");
    EXPECT_NE(page.find("<title>Virtual board</title>"), std::string::npos);
    const std::string control = send_raw(port, "POST /radio?mode=silent HTTP/1.1\r\n" + host +
                                                   "X-Vboard: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_line(control), "HTTP/1.1 200 OK");
    EXPECT_EQ(read_file(b.root() / "sim/radio"), "silent\n");
    // Each trickling request runs out of time and is told so.
    done = true;
    trickle.join();
    for (int fd : slow) {
        std::string a = read_answer(fd, complete);
        EXPECT_EQ(status_line(a), "HTTP/1.1 408 Request Timeout");
    }
    for (int fd : slow)
        close(fd);
    // Connects queue while the server is busy: its backlog is no handful.
    EXPECT_GE(tcp_listen_backlog(port).value_or(0), 128u);
}

// vboard's resident memory, in KiB.
long resident_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

TEST(VboardPage, ChunkedBodiesAreRefusedBeforeAnyOfThemIsRead)
{
    test_board b;
    const std::uint16_t port = page_port(b);
    ASSERT_NE(port, 0) << b.err();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string chunked = "POST /radio?mode=silent HTTP/1.1\r\n" + host +
                                "X-Vboard: 1\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n";
    // More such connections than the server has workers, each sending a
    // chunk now and then: none of them may hold one.
    constexpr int TRICKLING = 32;
    std::vector<int> slow;
    for (int i = 0; i < TRICKLING; ++i) {
        int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, chunked.data(), chunked.size(), MSG_NOSIGNAL), static_cast<ssize_t>(chunked.size()));
        slow.push_back(fd);
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done.load()) {
            for (int fd : slow)
                (void)!send(fd, "1\r\nX\r\n", 6, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(400ms);
        }
    });
    const std::string page = send_raw(port, "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    EXPECT_EQ(status_line(page), "HTTP/1.1 200 OK");
    const std::string control = send_raw(port, "POST /radio?mode=transparent HTTP/1.1\r\n" + host +
                                                   "X-Vboard: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_line(control), "HTTP/1.1 200 OK");
    done = true;
    trickle.join();
    for (int fd : slow) {
        EXPECT_EQ(status_line(read_answer(fd, complete)), "HTTP/1.1 411 Length Required");
        close(fd);
    }
    // None of the chunked controls was applied.
    EXPECT_EQ(read_file(b.root() / "sim/radio"), "transparent\n");

    // A big chunked body is not taken in: it is refused at its head, and
    // vboard does not grow by what was sent.
    const long before = resident_kib(b.vboard_pid());
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    std::string chunk = "100000\r\n" + std::string(0x100000, 'x') + "\r\n";
    std::size_t sent = 0;
    if (send(fd, chunked.data(), chunked.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(chunked.size())) {
        for (int i = 0; i < 64; ++i) {
            ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
    }
    const std::string a = read_answer(fd, complete);
    close(fd);
    EXPECT_EQ(status_line(a), "HTTP/1.1 411 Length Required") << sent << " bytes sent";
    const long after = resident_kib(b.vboard_pid());
    EXPECT_LT(after - before, 16 * 1024) << before << " KiB before, " << after << " KiB after " << sent << " bytes";
    EXPECT_EQ(status_line(send_raw(port, "GET /state?count=1 HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n")),
              "HTTP/1.1 200 OK");
}

TEST(VboardPage, CountsTheTcpMastersConnectionsAndTheirRequestsASecond)
{
    test_board b;
    const std::uint16_t port = page_port(b);
    ASSERT_NE(port, 0) << b.err();
    const std::string ask =
        "GET /state?count=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    // Requests a second as the page shows them, for `connections` masters.
    auto rate = [&](int connections) -> double {
        const std::string a = send_raw(port, ask);
        const std::string key = "\"tcp\":{\"connections\":" + std::to_string(connections) + ",\"segments_per_s\":";
        std::size_t at = a.find(key);
        return at == std::string::npos ? -1 : std::atof(a.c_str() + at + key.size());
    };
    ASSERT_TRUE(wait_until([&] { return rate(0) == 0; }, 20s)) << send_raw(port, ask);
    // The gateway may still be starting.
    int master = -1;
    ASSERT_TRUE(wait_until([&] { return (master = connect_to(b.tcp_port())) >= 0; }, 20s)) << b.err();
    // One read of 40001 at a time, each waiting for its reply.
    std::atomic<bool> done{false};
    std::atomic<int> replies{0};
    std::thread poller([&] {
        const unsigned char read_40001[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
        while (!done.load()) {
            if (send(master, read_40001, sizeof read_40001, MSG_NOSIGNAL) != sizeof read_40001)
                break;
            if (read_answer(
                    master, [](const std::string& r) { return r.size() >= 11; }, 5s)
                    .size() < 11)
                break;
            ++replies;
            std::this_thread::sleep_for(20ms);
        }
    });
    EXPECT_TRUE(wait_until([&] { return rate(1) > 0; }, 20s)) << send_raw(port, ask);
    done = true;
    poller.join();
    EXPECT_GT(replies.load(), 0);
    close(master);
    // A master gone is a connection less, and its requests stop.
    EXPECT_TRUE(wait_until([&] { return rate(0) == 0; }, 20s)) << send_raw(port, ask);
}

TEST(VboardPage, StreamsPushEveryTickAndLeaveNoWorkerBehindWhenClosed)
{
    test_board b;
    const std::uint16_t port = page_port(b);
    ASSERT_NE(port, 0) << b.err();
    const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    auto events = [](const std::string& s) {
        std::size_t n = 0;
        for (std::size_t at = s.find("\ndata: {"); at != std::string::npos; at = s.find("\ndata: {", at + 1))
            ++n;
        return n;
    };
    auto open_stream = [&] {
        int fd = connect_to(port);
        if (fd >= 0 && send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            close(fd);
            fd = -1;
        }
        return fd;
    };
    // A stream the server takes, once it has let go of those closed before
    // (it notices a closed one when its next push fails).
    auto wait_stream = [&](std::string* got) {
        int fd = -1;
        wait_until(
            [&] {
                fd = open_stream();
                *got = fd < 0 ? "" : read_answer(fd, [&](const std::string& s) {
                    return events(s) >= 5 || (complete(s) && s.find("text/event-stream") == std::string::npos);
                });
                if (fd >= 0 && events(*got) >= 5)
                    return true;
                if (fd >= 0)
                    close(fd);
                return false;
            },
            20s);
        return fd;
    };
    // More streams than the server takes, each abandoned after a while: the
    // page reloaded many times.
    for (int round = 0; round < 3; ++round) {
        std::string first;
        std::vector<int> fds = {wait_stream(&first)};
        ASSERT_GE(fds.front(), 0) << first.substr(0, 300);
        EXPECT_NE(first.find("Content-Type: text/event-stream"), std::string::npos);
        for (int i = 0; i < 23; ++i) {
            fds.push_back(open_stream());
            ASSERT_GE(fds.back(), 0);
        }
        // Past the streams it takes, a page is told why; the controls still
        // answer. Which of them are refused is the workers' race.
        std::size_t refused = 0;
        for (std::size_t i = 1; i < fds.size(); ++i) {
            const int fd = fds[i];
            const std::string a = read_answer(fd, complete);
            const std::string status = status_line(a);
            refused += status == "HTTP/1.1 503 Service Unavailable";
            EXPECT_TRUE(status == "HTTP/1.1 200 OK" || status == "HTTP/1.1 503 Service Unavailable")
                << a.substr(0, 300);
        }
        // The first holds one of the 12.
        EXPECT_GE(refused, fds.size() - 12);
        std::string control = send_raw(port, "POST /radio?mode=ok HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                                 "\r\nX-Vboard: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(status_line(control), "HTTP/1.1 200 OK");
        for (int fd : fds)
            close(fd);
    }
    // The server is free again for the next page.
    std::string s;
    int fd = wait_stream(&s);
    EXPECT_GE(fd, 0) << s.substr(0, 300);
    close(fd);
    EXPECT_EQ(waitpid(b.vboard_pid(), nullptr, WNOHANG), 0) << "vboard ended";
}

TEST(VboardPage, APortThatCannotBeHadIsRefusedWithItsReason)
{
    // A port this test holds.
    int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(held, 1), 0);
    socklen_t len = sizeof a;
    getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string port = std::to_string(ntohs(a.sin_port));

    std::string t = (fs::temp_directory_path() / "vboard-page-XXXXXX").string();
    const fs::path root = mkdtemp(t.data());
    pid_t pid = fork();
    if (pid == 0) {
        int err = open((root / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        setenv("GATEWAY_TCP_PORT", std::to_string(free_tcp_port()).c_str(), 1);
        setenv("VBOARD_GATEWAY", gateway_binary().c_str(), 1);
        exec_args({VBOARD_BIN, "run", (root / "board").string(), "--http", port});
    }
    int status = -1;
    ASSERT_TRUE(wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20s)) << "vboard still runs";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string err = read_file(root / "err");
    EXPECT_NE(err.find("page: cannot listen on 127.0.0.1 port " + port), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(root / "board/gateway.pid")) << "no gateway started";
    close(held);
    fs::remove_all(root);
}

} // namespace
