// A SCADA-style master for the fleet bench: one thread, one epoll set, one
// connection per board. Every cycle it polls each connected board (inputs,
// radio state, clock, temperature; every few cycles a write and its
// read-back), drops a board whose reply is late and reconnects it, and
// once a second samples each board's gateway (memory, processor time, the
// connections it holds for masters that are gone). At the end it writes
// the summary, the timelines and the fault marks for the plot.
//
//   fleet_poller BOARDS_FILE OUT_DIR SECONDS [--period-ms N] [--timeout-ms N]
//                [--connect-timeout-ms N] [--reconnect-ms N] [--write-every N]
// BOARDS_FILE: one line per board, "ADDRESS BOARD_DIR". Faults the bench
// script made are read from OUT_DIR/events.log at the end.
#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fleet.hpp"

namespace {

using clk = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

constexpr std::uint16_t MODBUS_PORT = 502;

struct options {
    std::string boards_file, out;
    double seconds = 0;
    ms period{1000};          // a scan a second
    ms timeout{2000};         // a reply later than this: the board is lost
    ms connect_timeout{3000}; // a connect that takes longer is given up
    ms reconnect{1000};       // pause before the next attempt
    unsigned write_every = 5; // cycles between writes to one board
};

// A board's connection: down (waiting to connect again), connecting, idle
// (connected, between polls) or waiting for a reply.
enum class link : std::uint8_t { down, connecting, idle, waiting };

// fd is -1 exactly while state is down. The board's index in boards is what epoll hands back with
// an event, so the vector must not be reordered once connecting has begun.
struct board_t {
    sockaddr_in addr{};
    std::string dir;
    int fd = -1;
    link state = link::down;
    clk::time_point deadline{}; // of the connect or reply; down: the next attempt
    std::array<std::uint8_t, FLEET_REPLY_MAX> rx{};
    std::size_t rx_len = 0;
    poll_plan plan;
    std::size_t step = 0;
    std::uint16_t tid = 0;
    // The board still owes an answer for the current cycle; the cycle ends when no board has this
    // set.
    bool in_cycle = false;
    clk::time_point poll_start{};
    // Kept across reconnects, so a write cut off by a lost connection is still judged on the next
    // read-back.
    write_ledger ledger;
    std::uint16_t next_value = 0;
    std::vector<double> answers;                  // seconds since start, a cycle's poll done
    std::vector<std::pair<double, double>> polls; // (when, how long in ms)
    // Sampled once a second.
    pid_t gw_pid = 0, vb_pid = 0;
    unsigned long long gw_ticks = 0, vb_ticks = 0;
    unsigned long long gw_used = 0, vb_used = 0; // ticks used during the run
    unsigned half_open = 0;
};

// The counts overlap: a late reply adds to both timeouts and drops, a wrong one to both
// bad_replies and drops. A connection that never came up counts in connect_failures and not in
// drops.
struct counters {
    std::uint64_t requests = 0, timeouts = 0, connect_failures = 0, drops = 0, bad_replies = 0;
    std::uint64_t lost_writes = 0, connects = 0;
    std::map<std::string, std::uint64_t> why; // wrong replies by reason
};

struct cycle_rec {
    double t, ms;
    unsigned answered, polled, connected;
};

struct sample_rec {
    double t;
    unsigned half_open_total, half_open_max, connected;
    long rss_max_kib, vboard_rss_max_kib;
    double ms;    // how long the sample held up the loop
    double load1; // the machine's one-minute load average: the other work on it too
};

// Setting a flag of this type is allowed in a signal handler. main reads it once per pass and then
// ends the run in the normal way, results included.
volatile std::sig_atomic_t stop_asked = 0;
void on_stop(int)
{
    stop_asked = 1;
}

std::vector<board_t> boards;
counters cnt;
int ep = -1;
ms reconnect_after{1000};
// The run's origin on two clocks, read together in main: t0 measures intervals and doesn't jump,
// t0_real lets event times from the log be moved onto the same axis.
clk::time_point t0;
double t0_real = 0;

double rel(clk::time_point t)
{
    return std::chrono::duration<double>(t - t0).count();
}

// A file that can't be opened gives an empty string, which callers parse as pid 0 or as no
// figures. Reading to the end of the stream also suits /proc, whose files report a size of 0.
std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The one way a connection ends once it is in the epoll set; closing the descriptor takes it out
// of the set. The old state and plan are looked at before they are reset: they tell whether a
// write was in doubt and whether a live connection was lost.
void forget(board_t& b, clk::time_point now, bool abort)
{
    if (b.fd >= 0) {
        if (abort) {
            // As a master that gives up: the connection is reset, and in a
            // partition the reset reaches nobody.
            linger l{1, 0};
            setsockopt(b.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close(b.fd);
    }
    // The request may have reached the board before the connection went, so the value is booked as
    // unsure, neither written nor lost.
    if (b.state == link::waiting && b.plan.steps[b.step].step == poll_step::write)
        b.ledger.unanswered(b.plan.steps[b.step].field);
    if (b.state == link::idle || b.state == link::waiting)
        ++cnt.drops;
    b.fd = -1;
    b.state = link::down;
    b.in_cycle = false;
    b.rx_len = 0;
    b.deadline = now + reconnect_after;
}

// On failure the state stays down and the deadline moves on, so the main loop tries again after
// the pause.
void start_connect(board_t& b, std::size_t i, clk::time_point now, const options& o)
{
    b.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (b.fd < 0) {
        b.deadline = now + o.reconnect;
        return;
    }
    int one = 1;
    setsockopt(b.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // On a non-blocking socket EINPROGRESS is the normal result. An immediate success takes the
    // same path, as the socket then turns writable and on_event completes the connect.
    int r = connect(b.fd, reinterpret_cast<const sockaddr*>(&b.addr), sizeof b.addr);
    if (r != 0 && errno != EINPROGRESS) {
        ++cnt.connect_failures;
        close(b.fd);
        b.fd = -1;
        b.deadline = now + o.reconnect;
        return;
    }
    epoll_event ev{EPOLLIN | EPOLLOUT, {.u64 = i}};
    epoll_ctl(ep, EPOLL_CTL_ADD, b.fd, &ev);
    b.state = link::connecting;
    b.deadline = now + o.connect_timeout;
}

void connected(board_t& b, std::size_t i)
{
    // EPOLLOUT is dropped because a connected socket is nearly always writable and level-triggered
    // epoll would then wake the loop without pause.
    epoll_event ev{EPOLLIN, {.u64 = i}};
    epoll_ctl(ep, EPOLL_CTL_MOD, b.fd, &ev);
    b.state = link::idle;
    ++cnt.connects;
}

void send_step(board_t& b, clk::time_point now, const options& o)
{
    std::array<std::uint8_t, FLEET_REQUEST_SIZE> req{};
    ++b.tid;
    fleet_request(req, b.tid, b.plan.steps[b.step]);
    ++cnt.requests;
    // Set before sending, so that if send fails forget sees a waiting board: it counts the drop
    // and books a write as unanswered.
    b.state = link::waiting;
    // The deadline restarts with each step. Six steps at 2000 ms each could take almost 12 s
    // without a timeout.
    b.deadline = now + o.timeout;
    // A short send counts as failure, as the rest is not kept for later. MSG_NOSIGNAL turns a
    // write to a closed connection into an error instead of a SIGPIPE that would end the process.
    if (send(b.fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
        forget(b, now, false);
}

void poll_done(board_t& b, clk::time_point now)
{
    b.in_cycle = false;
    b.state = link::idle;
    // answers stays ascending because the steady clock doesn't go back; recovery_s depends on
    // that.
    b.answers.push_back(rel(now));
    b.polls.emplace_back(rel(b.poll_start), std::chrono::duration<double, std::milli>(now - b.poll_start).count());
}

void on_reply(board_t& b, clk::time_point now, const options& o)
{
    const poll_request& rq = b.plan.steps[b.step];
    reply_t r = fleet_reply(std::span(b.rx).first(b.rx_len), b.tid, rq);
    if (r.verdict == reply_verdict::incomplete)
        return;
    // One request is outstanding at a time, so nothing may follow its reply. Left in the buffer,
    // the extra bytes would be taken for the start of the next one.
    if (r.verdict == reply_verdict::ok && b.rx_len != r.length)
        r = {reply_verdict::wrong, r.length, 0, "bytes beyond the reply"};
    if (r.verdict == reply_verdict::wrong) {
        ++cnt.bad_replies;
        ++cnt.why[std::string(r.why)];
        forget(b, now, true);
        return;
    }
    b.rx_len = 0;
    if (rq.step == poll_step::write)
        b.ledger.acknowledged(rq.field);
    // read_back adopts the value it sees, so one loss adds one to the count and the connection
    // stays up.
    if (rq.step == poll_step::readback && !b.ledger.read_back(r.value))
        ++cnt.lost_writes;
    if (++b.step < b.plan.count)
        send_step(b, now, o);
    else
        poll_done(b, now);
}

void on_event(board_t& b, std::size_t i, std::uint32_t events, clk::time_point now, const options& o)
{
    if (b.state == link::connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        // A non-blocking connect leaves its result in SO_ERROR; 0 together with EPOLLOUT means it
        // is established.
        getsockopt(b.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            ++cnt.connect_failures;
            forget(b, now, false);
            return;
        }
        if (events & EPOLLOUT)
            connected(b, i);
        return;
    }
    if (!(events & (EPOLLIN | EPOLLERR | EPOLLHUP)))
        return;
    // The room left is above 0: a full buffer holds FLEET_REPLY_MAX bytes, which fleet_reply
    // judges ok or wrong, and either way on_reply or forget empties it. A zero length would make
    // recv return 0 and look like a close.
    ssize_t n = recv(b.fd, b.rx.data() + b.rx_len, b.rx.size() - b.rx_len, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        forget(b, now, false);
        return;
    }
    if (b.state != link::waiting) {
        ++cnt.bad_replies;
        ++cnt.why["bytes nobody asked for"];
        forget(b, now, true);
        return;
    }
    b.rx_len += static_cast<std::size_t>(n);
    on_reply(b, now, o);
}

// utime + stime of a process, in clock ticks; 0 when it is gone.
unsigned long long cpu_ticks(pid_t pid)
{
    std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
    // The second field is the command name in brackets and may itself hold blanks or brackets, so
    // counting fields starts behind the last ')'. The + 2 below skips it and the blank after it.
    std::size_t close_paren = s.rfind(')');
    if (close_paren == std::string::npos)
        return 0;
    std::istringstream in(s.substr(close_paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 3 .. 13, then utime (14) and stime (15).
    for (int k = 3; k <= 13 && in >> field; ++k) {
    }
    in >> utime >> stime;
    return utime + stime;
}

long rss_kib(pid_t pid)
{
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
    // The line looks like "VmRSS:   1234 kB"; atol skips the blanks and stops at the unit. A
    // process that is gone has no such line and gives 0.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

pid_t pid_in(const std::string& file)
{
    return static_cast<pid_t>(std::atol(slurp(file).c_str()));
}

// Adds the ticks since the last sample to used. The same process going from 100 to 130 adds 30; a
// new process found at 12 adds 12, unless this is the first sample, where it becomes the baseline.
void account(pid_t pid, pid_t& last_pid, unsigned long long& last_ticks, unsigned long long& used, bool first)
{
    if (pid <= 0)
        return;
    unsigned long long t = cpu_ticks(pid);
    if (t == 0 && pid != last_pid)
        return;
    if (pid == last_pid)
        used += t >= last_ticks ? t - last_ticks : 0;
    else if (!first)
        used += t; // started during the run: all of its time counts
    last_pid = pid;
    last_ticks = t;
}

sample_rec sample(clk::time_point now, bool first)
{
    sample_rec s{rel(now), 0, 0, 0, 0, 0, 0, std::atof(slurp("/proc/loadavg").c_str())};
    for (board_t& b : boards) {
        const pid_t gw = pid_in(b.dir + "/gateway.pid");
        account(gw, b.gw_pid, b.gw_ticks, b.gw_used, first);
        const pid_t vb = pid_in(b.dir + "/vboard.pid");
        account(vb, b.vb_pid, b.vb_ticks, b.vb_used, first);
        if (vb > 0)
            s.vboard_rss_max_kib = std::max(s.vboard_rss_max_kib, rss_kib(vb));
        if (gw > 0) {
            const std::string proc = "/proc/" + std::to_string(gw);
            s.rss_max_kib = std::max(s.rss_max_kib, rss_kib(gw));
            // Every connection established at the gateway but the master's
            // live one was left by a master that is gone. (The master's
            // connect completes a moment before the gateway's accept does:
            // the count is then one short, never one too many.)
            const unsigned live = b.state == link::idle || b.state == link::waiting ? 1 : 0;
            // Read through the gateway's own /proc entry, net/snmp shows the counters of its
            // network namespace, not of the poller's.
            const auto established = current_established(slurp(proc + "/net/snmp"));
            // Compared before subtracting, as the unsigned result would wrap: 3 established less 1
            // live gives 2, while 0 with 1 live gives 0.
            b.half_open = established && *established > live ? *established - live : 0;
        } else {
            b.half_open = 0;
        }
        s.half_open_total += b.half_open;
        s.half_open_max = std::max(s.half_open_max, b.half_open);
        s.connected += b.state == link::idle || b.state == link::waiting;
    }
    s.ms = std::chrono::duration<double, std::milli>(clk::now() - now).count();
    return s;
}

// An absent value becomes a JSON null rather than a 0 that would read as a measurement.
std::string num(std::optional<double> v, int digits = 1)
{
    if (!v)
        return "null";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, *v);
    return buf;
}

// The first answer of board b (1-based) at or after t, less t.
std::optional<double> answered_after(unsigned b, double t)
{
    std::vector<std::vector<double>> one{boards[b - 1].answers};
    std::vector<unsigned> which{1};
    return b >= 1 && b <= boards.size() ? recovery_s(one, which, t) : std::nullopt;
}

// Turns the run into four files in the output directory: fault marks, two tables and the summary.
// One that can't be opened is skipped. Without events.log the fault pointers below stay null and
// their figures come out as 0 or null.
void write_results(const options& o, const std::vector<cycle_rec>& cycles, const std::vector<sample_rec>& samples,
                   double elapsed)
{
    const std::string& d = o.out;
    // Faults, relative to the poller's start.
    std::vector<fleet_event> events;
    {
        std::ifstream in(d + "/events.log");
        for (std::string line; std::getline(in, line);)
            if (auto ev = parse_event(line)) {
                ev->t -= t0_real;
                events.push_back(*ev);
            }
    }
    auto find = [&](const std::string& name) -> const fleet_event* {
        for (const auto& e : events)
            if (e.name == name)
                return &e;
        return nullptr;
    };
    const fleet_event* cut = find("cut");
    const fleet_event* heal = find("heal");
    const fleet_event* slow = find("slow");
    const fleet_event* unslow = find("unslow");
    const fleet_event* kill = find("kill");

    std::FILE* gp = std::fopen((d + "/faults.gp").c_str(), "w");
    if (gp) {
        auto mark = [&](const fleet_event* a, const fleet_event* b, const char* colour, const char* label) {
            if (!a)
                return;
            // A fault with no end event is drawn to the end of the run. The box is at least 0.6 s
            // wide: one from 40.0 to 40.2 is drawn to 40.6.
            const double end = b ? b->t : elapsed;
            std::fprintf(
                gp, "set object rect from %.2f, graph 0 to %.2f, graph 1 fc rgb '%s' fs solid 0.35 noborder behind\n",
                a->t, std::max(end, a->t + 0.6), colour);
            std::fprintf(gp, "set label \"%s\" at %.2f, graph 0.96 left font ',9'\n", label, a->t + 0.5);
        };
        char what[96];
        std::snprintf(what, sizeof what, "partition: %zu cut", cut ? cut->boards.size() : 0u);
        mark(cut, heal, "#f4a0a0", what);
        std::snprintf(what, sizeof what, "slow link: %zu", slow ? slow->boards.size() : 0u);
        mark(slow, unslow, "#a0c4f4", what);
        if (kill && !kill->boards.empty()) { // an instant, not a span
            std::fprintf(gp, "set arrow from %.2f, graph 0 to %.2f, graph 1 nohead lw 2 lc rgb '#606060'\n", kill->t,
                         kill->t);
            std::fprintf(gp, "set label \"gateway %u killed\" at %.2f, graph 0.82 left font ',9'\n", kill->boards[0],
                         kill->t + 0.5);
        }
        std::fclose(gp);
    }

    if (std::FILE* f = std::fopen((d + "/cycles.dat").c_str(), "w")) {
        std::fprintf(f, "# t_s cycle_ms answered polled connected\n");
        for (const auto& c : cycles)
            std::fprintf(f, "%.3f %.2f %u %u %u\n", c.t, c.ms, c.answered, c.polled, c.connected);
        std::fclose(f);
    }
    if (std::FILE* f = std::fopen((d + "/samples.dat").c_str(), "w")) {
        std::fprintf(f, "# t_s half_open_total half_open_max connected gateway_rss_kib_max sample_ms load1\n");
        for (const auto& s : samples)
            std::fprintf(f, "%.3f %u %u %u %ld %.1f %.2f\n", s.t, s.half_open_total, s.half_open_max, s.connected,
                         s.rss_max_kib, s.ms, s.load1);
        std::fclose(f);
    }

    std::vector<double> cyc;
    for (const auto& c : cycles)
        cyc.push_back(c.ms);
    // The poll cycles once the fleet was up, before the first fault.
    std::vector<double> calm;
    const double first_fault = cut ? cut->t : elapsed;
    // A cycle has to end before first_fault as well: one that starts at 9.5 and takes 800 ms ends
    // at 10.3 and is left out when first_fault is 10.
    for (const auto& c : cycles)
        if (c.t >= 3.0 && c.t + c.ms / 1000.0 < first_fault)
            calm.push_back(c.ms);
    std::vector<double> polls_all, polls_slow;
    for (std::size_t i = 0; i < boards.size(); ++i) {
        const bool is_slow = slow && std::find(slow->boards.begin(), slow->boards.end(), i + 1) != slow->boards.end();
        for (auto [t, m] : boards[i].polls) {
            // A slow board's polls go to their own list just for the time of the fault; before and
            // after it they count with the rest. Without an unslow event that time runs to the
            // end.
            if (is_slow && t >= slow->t && (!unslow || t < unslow->t))
                polls_slow.push_back(m);
            else
                polls_all.push_back(m);
        }
    }
    const unsigned at_end = cycles.empty() ? 0 : cycles.back().answered;
    long rss_max = 0, vb_rss_max = 0;
    unsigned ho_max = 0, ho_total_max = 0;
    double sample_ms_max = 0, load_min = samples.empty() ? 0 : samples.front().load1, load_max = 0;
    for (const auto& s : samples) {
        rss_max = std::max(rss_max, s.rss_max_kib);
        vb_rss_max = std::max(vb_rss_max, s.vboard_rss_max_kib);
        ho_max = std::max(ho_max, s.half_open_max);
        ho_total_max = std::max(ho_total_max, s.half_open_total);
        sample_ms_max = std::max(sample_ms_max, s.ms);
        load_min = std::min(load_min, s.load1);
        load_max = std::max(load_max, s.load1);
    }
    // How long after the heal the gateways still held connections for
    // masters that were gone; null when some still did at the end.
    std::optional<double> ho_cleared;
    if (heal) {
        for (auto it = samples.begin(); it != samples.end(); ++it) {
            if (it->t < heal->t)
                continue;
            // The total has to stay 0 to the end. With a heal at 60 and totals of 4, 0, 1, 0 at
            // 60.5, 61.5, 62.5 and 63.5 the answer is 3.5, not 1.5.
            if (std::all_of(it, samples.end(), [](const sample_rec& s) { return s.half_open_total == 0; })) {
                ho_cleared = std::max(0.0, it->t - heal->t);
                break;
            }
        }
    }
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    // The ticks were gathered between the first and last sample, so the share is taken over that
    // time.
    const double span = samples.size() >= 2 ? samples.back().t - samples.front().t : elapsed;
    unsigned long long gw_used = 0, vb_used = 0;
    for (const auto& b : boards) {
        gw_used += b.gw_used;
        vb_used += b.vb_used;
    }
    // Dividing ticks used by this gives the mean percent of one core per board: 10 boards over 60
    // s at 100 ticks a second give 600, so 300 ticks used come to 0.5.
    const double per_board = static_cast<double>(boards.size()) * span * ticks / 100.0;
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const double poller_cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                              static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;

    std::optional<double> recovered;
    unsigned not_recovered = 0;
    if (cut && heal) {
        std::vector<std::vector<double>> ans;
        for (const auto& b : boards)
            ans.push_back(b.answers);
        // Null as soon as one cut board has not answered since; not_recovered then tells how many.
        recovered = recovery_s(ans, cut->boards, heal->t);
        for (unsigned b : cut->boards)
            not_recovered += !answered_after(b, heal->t).has_value();
    }
    std::uint64_t acked = 0;
    for (const auto& b : boards)
        acked += b.ledger.acknowledged_count();

    std::FILE* f = std::fopen((d + "/summary.json").c_str(), "w");
    if (!f)
        return;
    std::fprintf(f, "{\n");
    std::fprintf(f, "  \"boards\": %zu,\n  \"seconds\": %.1f,\n  \"cycles\": %zu,\n", boards.size(), elapsed,
                 cycles.size());
    std::fprintf(f, "  \"period_ms\": %lld,\n  \"timeout_ms\": %lld,\n", static_cast<long long>(o.period.count()),
                 static_cast<long long>(o.timeout.count()));
    std::fprintf(f, "  \"poll_cycle_ms\": {\"p50\": %.1f, \"p99\": %.1f, \"max\": %.1f},\n", percentile(cyc, 50),
                 percentile(cyc, 99), percentile(cyc, 100));
    std::fprintf(f, "  \"poll_cycle_ms_before_faults\": {\"p50\": %.1f, \"p99\": %.1f, \"max\": %.1f},\n",
                 percentile(calm, 50), percentile(calm, 99), percentile(calm, 100));
    std::fprintf(f, "  \"board_poll_ms\": {\"p50\": %.2f, \"p99\": %.2f, \"max\": %.1f},\n", percentile(polls_all, 50),
                 percentile(polls_all, 99), percentile(polls_all, 100));
    std::fprintf(f,
                 "  \"partition\": {\"boards_cut\": %zu, \"cut_s\": %s, \"recovered_within_s\": %s, "
                 "\"not_recovered\": %u},\n",
                 cut ? cut->boards.size() : 0u,
                 num(cut && heal ? std::optional(heal->t - cut->t) : std::nullopt).c_str(), num(recovered, 2).c_str(),
                 not_recovered);
    std::fprintf(f, "  \"slow_link\": {\"boards\": %zu, \"board_poll_ms_p50\": %.1f, \"board_poll_ms_max\": %.1f},\n",
                 slow ? slow->boards.size() : 0u, percentile(polls_slow, 50), percentile(polls_slow, 100));
    std::fprintf(
        f, "  \"gateway_killed\": {\"board\": %u, \"answered_again_s\": %s},\n",
        kill && !kill->boards.empty() ? kill->boards[0] : 0u,
        num(kill && !kill->boards.empty() ? answered_after(kill->boards[0], kill->t) : std::nullopt, 2).c_str());
    std::fprintf(f, "  \"answering_at_end\": %u,\n", at_end);
    std::fprintf(f, "  \"lost_writes\": %llu,\n  \"writes_acknowledged\": %llu,\n",
                 static_cast<unsigned long long>(cnt.lost_writes), static_cast<unsigned long long>(acked));
    std::fprintf(f, "  \"gateway_rss_kib_max\": %ld,\n  \"vboard_rss_kib_max\": %ld,\n", rss_max, vb_rss_max);
    std::fprintf(f, "  \"gateway_cpu_percent\": %.3f,\n  \"vboard_cpu_percent\": %.3f,\n",
                 static_cast<double>(gw_used) / per_board, static_cast<double>(vb_used) / per_board);
    std::fprintf(f, "  \"poller_cpu_percent\": %.2f,\n", 100.0 * poller_cpu / elapsed);
    std::fprintf(f, "  \"half_open_max\": %u,\n  \"half_open_total_max\": %u,\n  \"half_open_at_end\": %u,\n", ho_max,
                 ho_total_max, samples.empty() ? 0u : samples.back().half_open_total);
    std::fprintf(f, "  \"half_open_cleared_after_heal_s\": %s,\n", num(ho_cleared).c_str());
    std::fprintf(f, "  \"requests\": %llu,\n  \"timeouts\": %llu,\n  \"connect_failures\": %llu,\n",
                 static_cast<unsigned long long>(cnt.requests), static_cast<unsigned long long>(cnt.timeouts),
                 static_cast<unsigned long long>(cnt.connect_failures));
    std::fprintf(f, "  \"sample_ms_max\": %.1f,\n", sample_ms_max);
    std::fprintf(f, "  \"host_load_1min\": {\"min\": %.1f, \"max\": %.1f, \"cores\": %ld},\n", load_min, load_max,
                 sysconf(_SC_NPROCESSORS_ONLN));
    std::fprintf(f, "  \"connections_lost\": %llu,\n  \"connects\": %llu,\n  \"bad_replies\": %llu",
                 static_cast<unsigned long long>(cnt.drops), static_cast<unsigned long long>(cnt.connects),
                 static_cast<unsigned long long>(cnt.bad_replies));
    if (!cnt.why.empty()) {
        std::fprintf(f, ",\n  \"bad_reply_reasons\": {");
        bool first = true;
        for (const auto& [why, n] : cnt.why) {
            // The reasons are string literals from fleet_reply, on_reply and on_event and go out
            // unescaped, so a new one must hold no double quote or backslash.
            std::fprintf(f, "%s\"%s\": %llu", first ? "" : ", ", why.c_str(), static_cast<unsigned long long>(n));
            first = false;
        }
        std::fprintf(f, "}");
    }
    std::fprintf(f, "\n}\n");
    std::fclose(f);
}

// Options come as name and value pairs. atol gives 0 for text, so a value that isn't a positive
// number is refused, and the last line refuses a name left without a value.
bool parse(int argc, char** argv, options& o)
{
    if (argc < 4)
        return false;
    o.boards_file = argv[1];
    o.out = argv[2];
    o.seconds = std::atof(argv[3]);
    for (int i = 4; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const long v = std::atol(argv[i + 1]);
        if (v <= 0)
            return false;
        if (a == "--period-ms")
            o.period = ms(v);
        else if (a == "--timeout-ms")
            o.timeout = ms(v);
        else if (a == "--connect-timeout-ms")
            o.connect_timeout = ms(v);
        else if (a == "--reconnect-ms")
            o.reconnect = ms(v);
        else if (a == "--write-every")
            o.write_every = static_cast<unsigned>(v);
        else
            return false;
    }
    return o.seconds > 0 && (argc - 4) % 2 == 0;
}

} // namespace

int main(int argc, char** argv)
{
    options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s BOARDS_FILE OUT_DIR SECONDS [--period-ms N] [--timeout-ms N] "
                     "[--connect-timeout-ms N] [--reconnect-ms N] [--write-every N]\n",
                     argv[0]);
        return 2;
    }
    {
        std::ifstream in(o.boards_file);
        for (std::string addr, dir; in >> addr >> dir;) {
            board_t b;
            b.addr.sin_family = AF_INET;
            b.addr.sin_port = htons(MODBUS_PORT);
            if (inet_pton(AF_INET, addr.c_str(), &b.addr.sin_addr) != 1) {
                std::fprintf(stderr, "fleet_poller: not an IPv4 address: %s\n", addr.c_str());
                return 2;
            }
            b.dir = dir;
            // Each board starts in its own thousand: the first at 1, the fourth at 3001. The cast
            // wraps, so index 66 starts at 66001 - 65536 = 465.
            b.next_value = static_cast<std::uint16_t>(boards.size() * 1000u + 1u);
            boards.push_back(std::move(b));
        }
    }
    if (boards.empty()) {
        std::fprintf(stderr, "fleet_poller: no boards in %s\n", o.boards_file.c_str());
        return 2;
    }
    reconnect_after = o.reconnect;
    std::signal(SIGINT, on_stop);
    std::signal(SIGTERM, on_stop);
    ep = epoll_create1(EPOLL_CLOEXEC);
    t0 = clk::now();
    t0_real = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto end = t0 + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(o.seconds));
    const bool tty = isatty(2);

    std::vector<cycle_rec> cycles;
    // The baseline: time that processes already running had used before is not counted. It also
    // means samples is never empty, which the progress line relies on.
    std::vector<sample_rec> samples{sample(t0, true)};
    // Samples fall half-way between cycle starts, where a cycle of even a
    // large fleet is over: the time they take is not counted in a cycle.
    auto next_sample = t0 + std::chrono::milliseconds(1500);
    auto next_progress = t0 + std::chrono::seconds(1);
    std::uint64_t cycle_no = 0;
    bool in_cycle = false;
    // The first cycle starts at once, while the boards are still connecting, so it asks nobody and
    // closes in the same pass; later ones follow a period apart unless one runs over.
    clk::time_point cycle_start{}, next_cycle = t0;
    unsigned polled = 0;
    std::array<epoll_event, 256> evs{};

    for (std::size_t i = 0; i < boards.size(); ++i)
        start_connect(boards[i], i, t0, o);

    while (!stop_asked) {
        auto now = clk::now();
        if (now >= end)
            break;
        // Start a cycle: every connected board between polls gets its first request.
        if (!in_cycle && now >= next_cycle) {
            in_cycle = true;
            ++cycle_no;
            cycle_start = now;
            polled = 0;
            for (std::size_t i = 0; i < boards.size(); ++i) {
                board_t& b = boards[i];
                if (b.state != link::idle)
                    continue;
                // Spreads the writes over the cycles: with write_every 5, cycle 5 writes to boards
                // 0, 5, 10 and so on, cycle 6 to 4, 9, 14.
                const bool write = (cycle_no + i) % o.write_every == 0;
                b.plan = fleet_plan(write, write ? b.next_value++ : 0);
                b.step = 0;
                // Set before send_step: a failed send calls forget, which clears it. Set
                // afterwards, it would leave the cycle waiting for a board that is down.
                b.in_cycle = true;
                b.poll_start = now;
                ++polled;
                send_step(b, now, o);
            }
        }
        // Deadlines: replies and connects overdue, reconnects due.
        clk::time_point wake = std::min({end, next_sample, in_cycle ? end : next_cycle});
        for (std::size_t i = 0; i < boards.size(); ++i) {
            board_t& b = boards[i];
            // An idle board still has the deadline of its last request or connect, so it is passed
            // over here and left out of wake; a past time there would make the loop spin.
            if (now >= b.deadline) {
                switch (b.state) {
                case link::waiting:
                    ++cnt.timeouts;
                    forget(b, now, true);
                    break;
                case link::connecting:
                    ++cnt.connect_failures;
                    forget(b, now, false);
                    break;
                case link::down:
                    start_connect(b, i, now, o);
                    break;
                case link::idle:
                    break;
                }
            }
            if (b.state != link::idle)
                wake = std::min(wake, b.deadline);
        }
        if (in_cycle && std::none_of(boards.begin(), boards.end(), [](const board_t& b) { return b.in_cycle; })) {
            unsigned answered = 0, conn = 0;
            for (const board_t& b : boards) {
                // A board dropped in this cycle has its last answer from an earlier one and isn't
                // counted.
                answered += !b.answers.empty() && b.answers.back() >= rel(cycle_start);
                conn += b.state == link::idle || b.state == link::waiting;
            }
            cycles.push_back({rel(cycle_start), std::chrono::duration<double, std::milli>(now - cycle_start).count(),
                              answered, polled, conn});
            in_cycle = false;
            // An overrun starts the next cycle straight away and missed starts are not made up:
            // begun at 10 and over at 12.4 with a period of 1 s, the next begins at 12.4. The loop
            // goes round again because wake was worked out without next_cycle.
            next_cycle = std::max(cycle_start + o.period, now);
            continue;
        }
        if (now >= next_sample) {
            samples.push_back(sample(now, false));
            // Added to the planned time, not to now, so delays don't shift the later samples.
            next_sample += std::chrono::seconds(1);
        }
        if (now >= next_progress) {
            next_progress += std::chrono::seconds(tty ? 1 : 5);
            const sample_rec& s = samples.back();
            std::fprintf(stderr,
                         "%sfleet %5.0f/%.0f s  cycle %7.1f ms  answering %u/%zu  connected %u  half-open %u  "
                         "timeouts %llu  writes lost %llu%s",
                         tty ? "\r" : "", rel(now), o.seconds, cycles.empty() ? 0.0 : cycles.back().ms,
                         cycles.empty() ? 0u : cycles.back().answered, boards.size(), s.connected, s.half_open_total,
                         static_cast<unsigned long long>(cnt.timeouts),
                         static_cast<unsigned long long>(cnt.lost_writes), tty ? "   " : "\n");
        }
        // Rounded up, as rounding down would wake the loop just before the deadline and spin
        // through waits of 0 ms. The floor of zero matters too: a negative timeout would make
        // epoll_wait block without limit.
        const auto wait = std::chrono::ceil<ms>(std::max(wake - clk::now(), clk::duration::zero()));
        // A signal makes this return -1; the loop below then does nothing and stop_asked ends the
        // run.
        const int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), static_cast<int>(wait.count()));
        now = clk::now();
        for (int k = 0; k < n; ++k) {
            const std::size_t i = evs[static_cast<std::size_t>(k)].data.u64;
            board_t& b = boards[i];
            // Sockets are opened in the deadline pass and not in this loop, so an event can't
            // belong to an earlier connection of the same board.
            if (b.fd >= 0)
                on_event(b, i, evs[static_cast<std::size_t>(k)].events, now, o);
        }
    }
    if (tty)
        std::fputc('\n', stderr);
    const double elapsed = rel(clk::now());
    // A last sample carries processor time and half-open counts up to the end, also when a signal
    // cut the run short.
    samples.push_back(sample(clk::now(), false));
    write_results(o, cycles, samples, elapsed);
    return 0;
}
