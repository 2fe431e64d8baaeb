// The HTTP server that carries the board's page: an event loop of its own
// takes each connection and collects its request, with a deadline for the
// whole of it; a request that has arrived in full goes to a worker, where
// Debian's cpp-httplib parses it and web_handle answers it. A connection
// that sends slowly (or never finishes) so holds no worker, and the page and
// its controls stay served however many such connections are open. A stream
// (/events) holds its worker and gets web_event once a tick.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <httplib.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "web.hpp"

// The library is not built for ThreadSanitizer: its own synchronisation is
// invisible to it, so what it reports from inside the library is noise. Our
// own code in its threads stays checked.
#if defined(__SANITIZE_THREAD__)
#define VBOARD_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VBOARD_TSAN 1
#endif
#endif
#ifdef VBOARD_TSAN
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libcpp-httplib.so\n";
}
#endif

namespace {

// Workers only ever get a whole request, so they are busy for as long as it
// takes to answer it, or for as long as a stream is open: enough for every
// stream taken and as many requests again.
constexpr int MOST_STREAMS = 12;
constexpr std::size_t WORKERS = 2 * MOST_STREAMS;
constexpr std::size_t LONGEST_BODY = 4096;
constexpr std::size_t LONGEST_HEAD = 16384;
// From its connection to its last byte, a request has this long; a browser
// sends one at once.
constexpr auto REQUEST_DEADLINE = std::chrono::seconds(5);
// Connections whose request is still coming in; past this many the loop
// takes no more until some complete or run out of time.
constexpr std::size_t MOST_PENDING = 256;
constexpr int LISTEN_BACKLOG = 256;
constexpr int WRITE_TIMEOUT_MS = 5000;

// On every answer, the library's own refusals included: no other site may
// frame the page or run anything in it, and the page runs its own file only.
const httplib::Headers PAGE_HEADERS = {
    {"Cache-Control", "no-store"},      {"X-Content-Type-Options", "nosniff"},           {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"}, {"Content-Security-Policy", WEB_CONTENT_POLICY},
};

// A request that has arrived in full, and the connection it came on. The
// library reads the request from here and nothing more: past what the loop
// collected (and bounded) it finds the end, so no worker ever waits on a
// peer, and no body the loop did not measure is read.
class request_stream final : public httplib::Stream {
public:
    request_stream(int fd, std::string request) : fd_(fd), head_(std::move(request)) { }
    bool is_readable() const override { return at_ < head_.size(); }
    bool is_writable() const override { return wait(POLLOUT, WRITE_TIMEOUT_MS); }
    ssize_t read(char* ptr, std::size_t size) override
    {
        std::size_t n = std::min(size, head_.size() - at_);
        std::memcpy(ptr, head_.data() + at_, n);
        at_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, std::size_t size) override
    {
        return is_writable() ? send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT) : -1;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { name_of(getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { name_of(getsockname, ip, port); }
    int socket() const override { return fd_; }

private:
    bool wait(short events, int ms) const
    {
        pollfd p{fd_, events, 0};
        return poll(&p, 1, ms) == 1 && (p.revents & events);
    }
    void name_of(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const
    {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        char host[NI_MAXHOST] = "", serv[NI_MAXSERV] = "";
        if (get(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
            getnameinfo(reinterpret_cast<sockaddr*>(&a), len, host, sizeof host, serv, sizeof serv,
                        NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
            ip = host;
            port = std::atoi(serv);
        }
    }
    int fd_;
    std::string head_;
    std::size_t at_ = 0;
};

// The library's request parsing and answering, for a request the loop has
// collected. One request a connection: the next one is collected afresh.
class page_server final : public httplib::Server {
public:
    void serve(int fd, std::string request)
    {
        request_stream s(fd, std::move(request));
        bool closed = false;
        process_request(s, true, closed, nullptr);
        shutdown(fd, SHUT_WR);
        close(fd);
    }
    // While set, streams keep going; cleared, each ends at its next push.
    void set_running(int fd) { svr_sock_ = fd; }
};

// A connection whose request is still arriving; touched by the loop only.
struct pending {
    int fd;
    std::chrono::steady_clock::time_point deadline;
    std::string got;
};

std::unique_ptr<page_server> server;
std::unique_ptr<httplib::ThreadPool> workers;
std::thread loop, sampler;
int listen_fd = -1, wake_fd = -1;
std::atomic<bool> stopping{false};
std::atomic<int> open_streams{0};
std::mutex tick_lock;
std::condition_variable ticked;

void sample_loop()
{
    auto next = std::chrono::steady_clock::now();
    while (!stopping.load()) {
        web_sample();
        {
            // A stream between its check and its wait sees this tick.
            std::lock_guard<std::mutex> hold(tick_lock);
        }
        ticked.notify_all();
        next += std::chrono::milliseconds(1000 / WEB_TICKS_PER_SECOND);
        std::unique_lock<std::mutex> hold(tick_lock);
        ticked.wait_until(hold, next, [] { return stopping.load(); });
    }
    ticked.notify_all();
}

// Waits for the tick after the one the stream last showed.
bool wait_tick(const web_client& c)
{
    std::unique_lock<std::mutex> hold(tick_lock);
    ticked.wait_for(hold, std::chrono::seconds(1), [&] { return stopping.load() || web_tick() > c.shown_tick; });
    return !stopping.load();
}

const char* reason(int status)
{
    switch (status) {
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 431:
        return "Request Header Fields Too Large";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

void answer(const httplib::Request& req, httplib::Response& res)
{
    web_request q;
    q.method = req.method;
    q.path = req.path;
    for (const auto& [k, v] : req.params)
        q.params.emplace(k, v);
    q.host = req.get_header_value("Host");
    q.from_page = req.has_header("X-Vboard");
    if (req.has_header("Origin"))
        q.origin = req.get_header_value("Origin");
    web_response r;
    try {
        r = web_handle(q);
    } catch (const std::exception& e) {
        r = {500, "text/plain; charset=utf-8", std::string("failed: ") + e.what() + "\n", "", {}};
    }
    res.status = r.status;
    if (!r.allow.empty())
        res.set_header("Allow", r.allow);
    if (!r.stream) {
        res.set_content(r.body, r.type);
        return;
    }
    if (open_streams.fetch_add(1) >= MOST_STREAMS) {
        open_streams.fetch_sub(1);
        res.status = 503;
        res.set_header("Retry-After", "5");
        res.set_content("too many pages open on this board (" + std::to_string(MOST_STREAMS) + "); close one\n",
                        "text/plain; charset=utf-8");
        return;
    }
    auto client = std::make_shared<web_client>(*r.stream);
    res.set_chunked_content_provider(
        r.type,
        [client](std::size_t, httplib::DataSink& sink) {
            std::string ev = web_event(*client);
            if (!sink.write(ev.data(), ev.size()))
                return false;
            return wait_tick(*client);
        },
        [](bool) { open_streams.fetch_sub(1); });
}

// An answer the loop gives itself, to a request it will not pass on.
void refuse(int fd, int status, const std::string& why)
{
    std::string a = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    for (const auto& [k, v] : PAGE_HEADERS)
        a += k + ": " + v + "\r\n";
    const std::string body = std::to_string(status) + " " + reason(status) + ": " + why + "\n";
    a += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
    // The socket's buffer takes a line this short at once; a peer that does
    // not read loses it.
    (void)!send(fd, a.data(), a.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    shutdown(fd, SHUT_WR);
    close(fd);
}

// A header's value in a request head, or nothing; name in lower case.
std::optional<std::string> header(std::string_view head, std::string_view name)
{
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
        std::size_t end = head.find("\r\n", at + 2);
        std::string_view line = head.substr(at + 2, end == std::string_view::npos ? end : end - at - 2);
        std::size_t colon = line.find(':');
        if (colon == name.size() && std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                return a == std::tolower(static_cast<unsigned char>(b));
            })) {
            std::string_view v = line.substr(colon + 1);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
                v.remove_prefix(1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
                v.remove_suffix(1);
            return std::string(v);
        }
        at = end;
    }
    return std::nullopt;
}

enum class request_state { incomplete, complete, refused };

// Whether what a connection sent so far is a whole request; refuses (and
// closes) what will never be one worth waiting for. A whole request is cut
// to its head and the body its Content-Length gives: a worker is handed
// nothing that was not measured.
request_state judge(pending& p)
{
    const std::string& got = p.got;
    std::size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (got.size() > LONGEST_HEAD) {
            refuse(p.fd, 431, "the request's head is longer than " + std::to_string(LONGEST_HEAD) + " bytes");
            return request_state::refused;
        }
        // What cannot become a request line goes on at once: the library
        // says why it is none.
        std::size_t method = 0;
        while (method < got.size() && method < 20 && std::isupper(static_cast<unsigned char>(got[method])))
            ++method;
        if (method < got.size() && (method == 0 || got[method] != ' '))
            return request_state::complete;
        std::size_t line = got.find('\n');
        if (line != std::string::npos && got.compare(line - std::min<std::size_t>(line, 10), 7, " HTTP/1") != 0)
            return request_state::complete;
        return request_state::incomplete;
    }
    const std::string_view head(got.data(), end + 2);
    const std::string method = got.substr(0, got.find(' '));
    // The page never sends a body in chunks, and a chunked body has no
    // length to judge before it is read: whatever else the head says
    // (a Content-Length of 0 too), it is refused here, unread.
    if (header(head, "transfer-encoding")) {
        refuse(p.fd, 411, "a body is taken with a Content-Length only, never in chunks (Transfer-Encoding)");
        return request_state::refused;
    }
    const auto length = header(head, "content-length");
    if (!length) {
        if (method == "POST" || method == "PUT" || method == "PATCH") {
            refuse(p.fd, 411, method + " needs a Content-Length");
            return request_state::refused;
        }
        p.got.resize(end + 4);
        return request_state::complete;
    }
    char* stop = nullptr;
    unsigned long long n = std::strtoull(length->c_str(), &stop, 10);
    if (length->empty() || *stop != '\0' || !std::isdigit(static_cast<unsigned char>(length->front()))) {
        refuse(p.fd, 400, "Content-Length is no number: " + length->substr(0, 40));
        return request_state::refused;
    }
    if (n > LONGEST_BODY) {
        refuse(p.fd, 413, "a body is at most " + std::to_string(LONGEST_BODY) + " bytes");
        return request_state::refused;
    }
    if (got.size() < end + 4 + n)
        return request_state::incomplete;
    p.got.resize(end + 4 + n);
    return request_state::complete;
}

void hand_over(pending& p)
{
    auto request = std::make_shared<std::string>(std::move(p.got));
    const int fd = p.fd;
    workers->enqueue([fd, request] { server->serve(fd, std::move(*request)); });
}

void accept_loop()
{
    std::vector<pending> open;
    std::vector<pollfd> fds;
    while (!stopping.load()) {
        fds.clear();
        fds.push_back({wake_fd, POLLIN, 0});
        fds.push_back({listen_fd, static_cast<short>(open.size() < MOST_PENDING ? POLLIN : 0), 0});
        for (const pending& p : open)
            fds.push_back({p.fd, POLLIN, 0});
        const auto now = std::chrono::steady_clock::now();
        auto next = now + std::chrono::seconds(1);
        for (const pending& p : open)
            next = std::min(next, p.deadline);
        const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1);
        if (poll(fds.data(), fds.size(), std::max(ms, 0)) < 0 && errno != EINTR)
            break;
        if (stopping.load())
            break;
        // What arrived first, then the deadlines: a loop that was kept from
        // running does not fail a request that came in meanwhile.
        std::vector<pending> still;
        for (std::size_t i = 0; i < open.size(); ++i) {
            pending& p = open[i];
            bool closed = false;
            if (fds[i + 2].revents) {
                char buf[4096];
                for (;;) {
                    ssize_t n = recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
                    if (n > 0) {
                        p.got.append(buf, static_cast<std::size_t>(n));
                        if (p.got.size() > LONGEST_HEAD + LONGEST_BODY)
                            break;
                        continue;
                    }
                    closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
                    break;
                }
            }
            request_state s = p.got.empty() ? request_state::incomplete : judge(p);
            if (s == request_state::complete)
                hand_over(p);
            else if (s == request_state::refused)
                continue;
            else if (closed)
                close(p.fd);
            else if (std::chrono::steady_clock::now() >= p.deadline)
                refuse(p.fd, 408,
                       "the request did not arrive within " + std::to_string(REQUEST_DEADLINE.count()) + " s");
            else
                still.push_back(std::move(p));
        }
        open = std::move(still);
        if (fds[1].revents & POLLIN) {
            while (open.size() < MOST_PENDING) {
                int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0)
                    break;
                open.push_back({fd, std::chrono::steady_clock::now() + REQUEST_DEADLINE, {}});
            }
        }
    }
    for (const pending& p : open)
        close(p.fd);
}

// A listening socket on addr:port (port 0: any free one), its port in *bound.
int listen_on(const std::string& addr, int port, int* bound, std::string* error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int e = getaddrinfo(addr.c_str(), std::to_string(port).c_str(), &hints, &found); e != 0) {
        *error = gai_strerror(e);
        return -1;
    }
    int fd = -1;
    int err = 0;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        int on = 1, off = 0;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // The wildcard IPv6 address takes IPv4 too.
        if (a->ai_family == AF_INET6)
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, LISTEN_BACKLOG) != 0) {
            err = errno;
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        *error = std::strerror(err);
        return -1;
    }
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *bound = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    return fd;
}

} // namespace

web_started web_start(const web_config& config, const std::string& addr, int port)
{
    web_configure(config);
    int bound = -1;
    std::string error;
    listen_fd = listen_on(addr, port, &bound, &error);
    if (listen_fd < 0)
        return {-1, "cannot listen on " + addr + " port " + std::to_string(port) + ": " + error};
    server = std::make_unique<page_server>();
    server->set_payload_max_length(LONGEST_BODY);
    server->set_default_headers(PAGE_HEADERS);
    for (auto add : {&httplib::Server::Get, &httplib::Server::Put, &httplib::Server::Patch, &httplib::Server::Delete})
        (server.get()->*add)(".*", answer);
    server->Post(".*", answer);
    server->Options(".*", answer);
    // What the library refuses itself (a malformed request) still gets a
    // one-line reason.
    server->set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty())
            res.set_content(std::to_string(res.status) + " " + reason(res.status) + "\n", "text/plain; charset=utf-8");
    });
    server->set_running(listen_fd);
    web_config c = config;
    c.hosts = web_host_names(addr, bound);
    c.listen = addr;
    web_configure(c);
    stopping = false;
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    workers = std::make_unique<httplib::ThreadPool>(WORKERS);
    sampler = std::thread(sample_loop);
    loop = std::thread(accept_loop);
    return {bound, {}};
}

void web_stop()
{
    if (!server)
        return;
    stopping = true;
    ticked.notify_all();
    std::uint64_t one = 1;
    (void)!write(wake_fd, &one, sizeof one);
    if (loop.joinable())
        loop.join();
    server->set_running(-1);
    workers->shutdown();
    if (sampler.joinable())
        sampler.join();
    close(listen_fd);
    close(wake_fd);
    listen_fd = wake_fd = -1;
    workers.reset();
    server.reset();
}
