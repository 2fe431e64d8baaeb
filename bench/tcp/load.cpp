// Modbus TCP load generator: N connections spread over a few threads, each
// keeping D requests outstanding (D = 1: closed loop; D > 1: pipelined).
// Prints requests per second and latency percentiles; with -n, each
// connection stops after that many replies, for counting a fixed amount of
// work (instructions) rather than a rate.
//
//   tcp_load [-r KIND] [-n REPLIES] [-p PID] HOST PORT CONNECTIONS DEPTH SECONDS [THREADS] [WARMUP_SECONDS]
// KIND: fc3:N (read N holding registers, the default fc3:10), fc1:N (read N
// coils), fc16:N (write N registers), fc15:N (write N coils). -p PID adds
// the processor time process PID (the server) took per request counted.
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <netdb.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../proc_cpu.hpp"

namespace {

using clk = std::chrono::steady_clock;

// One request kind: its PDU (unit byte on) and the length of its reply.
struct kind_t {
    // Starts at the unit byte: unit, function code, address in bytes 2 and 3, quantity in bytes 4
    // and 5, then data for the writes. put_request() puts the six bytes before it.
    std::vector<std::uint8_t> pdu;
    // Counts the whole frame, MBAP header included, so it compares directly with 6 + the length
    // field of a reply.
    std::size_t reply = 0;
};

// Written by main() before any worker starts and only read afterwards, which is why the workers
// share it without a lock.
kind_t kind;
std::uint64_t replies_wanted = 0; // per connection; 0: for SECONDS

// Builds the request and its expected reply length from text such as "fc3:10". The quantity limits
// keep the frame within Modbus bounds and the byte count within one byte. k is partly overwritten
// even when this returns false.
bool parse_kind(const char* text, kind_t& k)
{
    unsigned fc = 0, n = 0;
    if (std::sscanf(text, "fc%u:%u", &fc, &n) != 2)
        return false;
    auto hi = static_cast<std::uint8_t>(n >> 8), lo = static_cast<std::uint8_t>(n);
    k.pdu = {1, static_cast<std::uint8_t>(fc), 0, 0, hi, lo};
    if (fc == 3 && n >= 1 && n <= 125) {
        // Six header bytes, then unit, function code and byte count, then the data: 10 registers
        // give 29 bytes.
        k.reply = 6 + 3 + 2 * n;
    } else if (fc == 1 && n >= 1 && n <= 2000) {
        // Coils are packed eight to a byte, rounded up: 10 coils take 2 bytes, an 11-byte reply.
        k.reply = 6 + 3 + (n + 7) / 8;
    } else if (fc == 16 && n >= 1 && n <= 123) {
        k.pdu.push_back(static_cast<std::uint8_t>(2 * n));
        // Each register is set to its own index, high byte first: fc16:3 sends byte count 6 and 0
        // 0 0 1 0 2.
        for (unsigned i = 0; i < n; ++i)
            k.pdu.insert(k.pdu.end(), {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
        // A write's reply echoes only address and quantity, so its length does not depend on n.
        k.reply = 12;
    } else if (fc == 15 && n >= 1 && n <= 1968) {
        k.pdu.push_back(static_cast<std::uint8_t>((n + 7) / 8));
        for (unsigned i = 0; i < (n + 7) / 8; ++i)
            k.pdu.push_back(static_cast<std::uint8_t>(0x5A ^ i));
        k.reply = 12;
    } else {
        return false;
    }
    return true;
}

// Latency histogram in microseconds; the last bucket holds everything longer.
constexpr std::size_t BUCKETS = 200000;

// Belongs to one worker once the threads run. inflight holds the identifier and queueing time of
// each unanswered request, oldest first; in holds received bytes not yet forming a whole frame.
struct conn {
    int fd = -1;
    std::uint16_t next_tid = 0;
    std::uint64_t sent = 0;
    bool finished = false;
    std::deque<std::pair<std::uint16_t, clk::time_point>> inflight;
    std::vector<std::uint8_t> in;
};

// One per worker, so counting needs no atomics; main() adds them up after the join.
struct worker_stats {
    std::uint64_t done = 0;
    std::uint64_t errors = 0;
    std::vector<std::uint64_t> hist = std::vector<std::uint64_t>(BUCKETS);
};

std::atomic<bool> measuring{false};
std::atomic<bool> stop{false};
// Connections still short of their -n replies; the worker that brings it to 0 stops them all.
std::atomic<int> unfinished{0};

int connect_to(const addrinfo* ai)
{
    int fd = socket(ai->ai_family, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        close(fd);
        return -1;
    }
    // Without this, a small pipelined request could be held back until earlier data is
    // acknowledged, and that wait would show up as latency.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Appends one request to out and records it as in flight; the caller does the sending, so several
// requests can share one send. Once the -n quota is sent it adds nothing, which lets the pipeline
// drain.
void put_request(conn& c, std::vector<std::uint8_t>& out, clk::time_point now)
{
    if (replies_wanted != 0 && c.sent == replies_wanted)
        return;
    ++c.sent;
    // Wraps from 65535 to 0; replies are matched in order, so reuse does no harm while fewer than
    // 65536 are outstanding.
    std::uint16_t t = c.next_tid++;
    const auto len = static_cast<std::uint16_t>(kind.pdu.size());
    const std::uint8_t head[6] = {std::uint8_t(t >> 8),   std::uint8_t(t),  0, 0,
                                  std::uint8_t(len >> 8), std::uint8_t(len)};
    out.insert(out.end(), head, head + 6);
    out.insert(out.end(), kind.pdu.begin(), kind.pdu.end());
    c.inflight.emplace_back(t, now);
}

// Repeats until the blocking socket has taken everything, since one send may accept only part.
// MSG_NOSIGNAL turns a broken connection into a false return instead of a SIGPIPE.
bool send_all(int fd, const std::vector<std::uint8_t>& out)
{
    std::size_t at = 0;
    while (at < out.size()) {
        ssize_t n = send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

void run_worker(std::vector<conn>* conns, int depth, worker_stats* st)
{
    int ep = epoll_create1(0);
    for (std::size_t i = 0; i < conns->size(); ++i) {
        // The event carries the index into conns, so a ready socket leads straight to its state.
        epoll_event ev{EPOLLIN, {.u64 = i}};
        epoll_ctl(ep, EPOLL_CTL_ADD, (*conns)[i].fd, &ev);
    }
    std::vector<std::uint8_t> out;
    // Fills each pipeline to depth once; from here on a request is only sent in exchange for a
    // reply, which keeps the number outstanding constant.
    for (conn& c : *conns) {
        out.clear();
        for (int d = 0; d < depth; ++d)
            put_request(c, out, clk::now());
        send_all(c.fd, out);
    }
    std::array<epoll_event, 64> evs;
    std::array<std::uint8_t, 65536> buf;
    while (!stop.load(std::memory_order_relaxed)) {
        // The 100 ms timeout lets a worker with no traffic notice stop.
        int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 100);
        for (int k = 0; k < n; ++k) {
            conn& c = (*conns)[evs[k].data.u64];
            // One receive per event is enough: epoll is level-triggered and reports the socket
            // again if bytes remain.
            ssize_t got = recv(c.fd, buf.data(), buf.size(), 0);
            if (got <= 0) {
                std::fprintf(stderr, "connection lost\n");
                std::exit(1);
            }
            c.in.insert(c.in.end(), buf.data(), buf.data() + got);
            auto now = clk::now();
            // Read once per receive, so all replies of one batch are counted or none are.
            bool count = measuring.load(std::memory_order_relaxed);
            std::size_t at = 0;
            out.clear();
            while (c.in.size() - at >= 6) {
                std::size_t len = std::size_t(c.in[at + 4]) << 8 | c.in[at + 5];
                if (c.in.size() - at < 6 + len)
                    break;
                std::uint16_t tid = static_cast<std::uint16_t>(c.in[at] << 8 | c.in[at + 1]);
                // Replies must come in request order and at the exact length. An exception reply,
                // 9 bytes in all, therefore counts as an error. The oldest request is still
                // retired below, so the pipeline keeps moving.
                if (c.inflight.empty() || tid != c.inflight.front().first || 6 + len != kind.reply)
                    ++st->errors;
                if (!c.inflight.empty()) {
                    if (count || replies_wanted != 0) {
                        auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - c.inflight.front().second)
                                      .count();
                        // Anything of 199999 us or longer lands in the last bucket.
                        ++st->hist[std::min<std::size_t>(static_cast<std::size_t>(us), BUCKETS - 1)];
                        ++st->done;
                    }
                    c.inflight.pop_front();
                }
                at += 6 + len;
                put_request(c, out, now);
            }
            // Keeps a partial frame for the next receive: of 70 bytes with 29-byte replies, 58 are
            // consumed and 12 stay.
            c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(at));
            // With -n 5 and depth 2, two requests go out at first, three more follow replies, and
            // the connection is finished when the last two are answered. The finished flag
            // prevents a second decrement.
            if (replies_wanted != 0 && c.sent == replies_wanted && c.inflight.empty() && !c.finished) {
                c.finished = true;
                if (--unfinished == 0)
                    stop = true;
            }
            if (!out.empty() && !send_all(c.fd, out)) {
                std::fprintf(stderr, "send failed\n");
                std::exit(1);
            }
        }
    }
    close(ep);
}

// Returns the first bucket whose running count exceeds p * total. With 4 samples and p 0.50, want
// is 2, so the third smallest is the answer. With no samples it returns the bucket count.
double percentile(const std::vector<std::uint64_t>& hist, std::uint64_t total, double p)
{
    auto want = static_cast<std::uint64_t>(p * static_cast<double>(total));
    std::uint64_t seen = 0;
    for (std::size_t us = 0; us < hist.size(); ++us) {
        seen += hist[us];
        if (seen > want)
            return static_cast<double>(us);
    }
    return static_cast<double>(hist.size());
}

} // namespace

int main(int argc, char** argv)
{
    parse_kind("fc3:10", kind);
    int opt;
    long pid = 0;
    const char* kind_text = "fc3:10";
    unsigned long address = 0;
    while ((opt = getopt(argc, argv, "r:n:p:a:")) != -1) {
        // A valid option continues the loop; anything else falls through to argc = 0, which ends
        // in the usage message.
        if (opt == 'p' && (pid = std::atol(optarg)) > 0)
            continue;
        if (opt == 'a' && (address = std::strtoul(optarg, nullptr, 10)) <= 0xFFFF)
            continue;
        if (opt == 'r' && parse_kind(optarg, kind)) {
            kind_text = optarg;
            continue;
        }
        if (opt == 'n' && (replies_wanted = std::strtoull(optarg, nullptr, 10)) != 0)
            continue;
        argc = 0;
        break;
    }
    // The request's protocol address (-a), 0 unless given.
    parse_kind(kind_text, kind);
    // Has to follow the last parse_kind(), which resets the address bytes to 0.
    kind.pdu[2] = static_cast<std::uint8_t>(address >> 8);
    kind.pdu[3] = static_cast<std::uint8_t>(address);
    // Shifts the arguments so that HOST is argv[1] whatever options came before: with "-p 12"
    // optind is 3 and both move by 2.
    argv += optind - 1;
    argc -= optind - 1;
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: tcp_load [-r fc3:N|fc1:N|fc16:N|fc15:N] [-a ADDRESS] [-n REPLIES] [-p PID] HOST PORT "
                     "CONNECTIONS DEPTH SECONDS [THREADS] [WARMUP]\n");
        return 2;
    }
    const char* host = argv[1];
    const char* port = argv[2];
    int nconn = std::atoi(argv[3]);
    int depth = std::atoi(argv[4]);
    double seconds = std::atof(argv[5]);
    int nthreads = argc > 6 ? std::atoi(argv[6]) : 4;
    double warmup = argc > 7 ? std::atof(argv[7]) : 1.0;
    // Leaves no thread without a connection.
    if (nthreads > nconn)
        nthreads = nconn;
    // Must be set before the first worker starts, since a short -n run can finish at once.
    unfinished = nconn;

    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* ai = nullptr;
    if (getaddrinfo(host, port, &hints, &ai) != 0 || ai == nullptr) {
        std::fprintf(stderr, "cannot resolve %s:%s\n", host, port);
        return 1;
    }
    std::vector<std::vector<conn>> groups(static_cast<std::size_t>(nthreads));
    for (int i = 0; i < nconn; ++i) {
        conn c;
        c.fd = connect_to(ai);
        if (c.fd < 0) {
            std::perror("connect");
            return 1;
        }
        // Deals connections out in turn: 10 over 4 threads gives 3, 3, 2 and 2.
        groups[static_cast<std::size_t>(i % nthreads)].push_back(std::move(c));
    }
    freeaddrinfo(ai);

    // Sized in full before the threads start, because each worker keeps a pointer to its element.
    std::vector<worker_stats> stats(static_cast<std::size_t>(nthreads));
    std::vector<std::thread> threads;
    for (int t = 0; t < nthreads; ++t)
        threads.emplace_back(run_worker, &groups[static_cast<std::size_t>(t)], depth,
                             &stats[static_cast<std::size_t>(t)]);
    // With -n the clock starts here and the workers stop themselves; a timed run restarts it after
    // the warm-up.
    auto t0 = clk::now();
    double cpu = 0;
    if (replies_wanted == 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
        // Sampled on both sides of the measured interval, so the warm-up's processor time is left
        // out.
        cpu = pid != 0 ? proc_cpu_seconds(pid) : 0;
        measuring = true;
        t0 = clk::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        measuring = false;
        cpu = pid != 0 ? proc_cpu_seconds(pid) - cpu : 0;
        stop = true;
    }
    if (replies_wanted == 0)
        stop = true;
    for (auto& th : threads)
        th.join();
    double elapsed = std::chrono::duration<double>(clk::now() - t0).count();

    // Summing the buckets gives percentiles over all connections, which averaging per-thread
    // percentiles would not.
    std::vector<std::uint64_t> hist(BUCKETS);
    std::uint64_t done = 0, errors = 0;
    for (const worker_stats& s : stats) {
        done += s.done;
        errors += s.errors;
        for (std::size_t i = 0; i < BUCKETS; ++i)
            hist[i] += s.hist[i];
    }
    std::printf("connections %d depth %d: %.0f req/s  latency us p50 %.0f p90 %.0f p99 %.0f p99.9 %.0f  errors %llu\n",
                nconn, depth, static_cast<double>(done) / elapsed, percentile(hist, done, 0.50),
                percentile(hist, done, 0.90), percentile(hist, done, 0.99), percentile(hist, done, 0.999),
                static_cast<unsigned long long>(errors));
    if (pid != 0 && done != 0)
        std::printf("server %ld: %.2f us per request\n", pid, cpu * 1e6 / static_cast<double>(done));
    return errors == 0 ? 0 : 1;
}
