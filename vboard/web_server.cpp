// The HTTP server that carries the board's page (Debian's cpp-httplib): it
// turns requests into web_handle calls and pushes web_event to each stream
// once a tick.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <httplib.h>
#include <memory>
#include <mutex>
#include <thread>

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

// Enough workers for several open pages, each holding one for its stream,
// with some always left for the controls and the page's files.
constexpr std::size_t WORKERS = 16;
constexpr int MOST_STREAMS = 12;
constexpr std::size_t LONGEST_BODY = 4096;

std::unique_ptr<httplib::Server> server;
std::thread listener, sampler;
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
    case 409:
        return "Conflict";
    case 408:
        return "Request Timeout";
    case 413:
        return "Payload Too Large";
    case 503:
        return "Service Unavailable";
    case 414:
        return "URI Too Long";
    case 431:
        return "Request Header Fields Too Large";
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
    web_response r;
    try {
        r = web_handle(q);
    } catch (const std::exception& e) {
        r = {500, "text/plain; charset=utf-8", std::string("failed: ") + e.what() + "\n", "", {}};
    }
    res.status = r.status;
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    if (!r.allow.empty())
        res.set_header("Allow", r.allow);
    if (!r.stream) {
        res.set_content(r.body, r.type);
        return;
    }
    if (open_streams.fetch_add(1) >= MOST_STREAMS) {
        open_streams.fetch_sub(1);
        res.status = 503;
        res.set_header("Connection", "close");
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

} // namespace

web_started web_start(const web_config& config, const std::string& addr, int port)
{
    web_configure(config);
    server = std::make_unique<httplib::Server>();
    server->new_task_queue = [] { return new httplib::ThreadPool(WORKERS); };
    server->set_payload_max_length(LONGEST_BODY);
    // An idle connection holds a worker until it times out.
    server->set_keep_alive_timeout(1);
    for (auto add : {&httplib::Server::Get, &httplib::Server::Put, &httplib::Server::Patch, &httplib::Server::Delete})
        (server.get()->*add)(".*", answer);
    server->Post(".*", answer);
    server->Options(".*", answer);
    // What the library refuses itself (a malformed request, a body too long)
    // still gets a one-line reason.
    server->set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty())
            res.set_content(std::to_string(res.status) + " " + reason(res.status) + "\n", "text/plain; charset=utf-8");
    });
    int bound = port == 0 ? server->bind_to_any_port(addr) : (server->bind_to_port(addr, port) ? port : -1);
    if (bound < 0) {
        server.reset();
        return {-1, "cannot listen on " + addr + " port " + std::to_string(port) + ": " + std::strerror(errno)};
    }
    web_config c = config;
    if (addr.starts_with("127.") || addr == "::1" || addr == "localhost") {
        const std::string p = ":" + std::to_string(bound);
        c.hosts = {"127.0.0.1" + p, "localhost" + p, "[::1]" + p};
        if (addr != "127.0.0.1" && addr != "::1" && addr != "localhost")
            c.hosts.push_back(addr + p);
    }
    web_configure(c);
    stopping = false;
    sampler = std::thread(sample_loop);
    listener = std::thread([] { server->listen_after_bind(); });
    return {bound, {}};
}

void web_stop()
{
    if (!server)
        return;
    stopping = true;
    ticked.notify_all();
    server->stop();
    if (listener.joinable())
        listener.join();
    if (sampler.joinable())
        sampler.join();
    server.reset();
}
