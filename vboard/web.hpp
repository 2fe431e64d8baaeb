// The board's page: what it serves and takes, apart from the HTTP server
// that carries it (web_server.cpp), so that every request can be tried in a
// unit test. The page can set the board's stand-ins and nothing else; it
// sets them through the same functions as the vboard commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/layout.hpp"

struct web_config {
    std::filesystem::path root;
    // Host header values taken (the DNS-rebinding guard); empty takes any.
    std::vector<std::string> hosts;
    int watchdog_timeout = 15; // seconds, as vboard enforces it
    std::string listen;        // the address the page and the gateway listen on ("::": every interface)
};

// Where the page's own files may come from, and who may frame it (nobody).
inline constexpr const char* WEB_CONTENT_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// The Host header values a page served on addr:port may carry: the address
// (every interface's for a wildcard one), localhost, and this machine's name
// where it is a qualified one. A page from a name made to resolve here names
// none of them; nor does a bare name such as "gw", which any LAN's DNS or
// search domain may point at this machine.
std::vector<std::string> web_host_names(const std::string& addr, int port);

// One stream of board events (server-sent events): where it stands.
struct web_client {
    unsigned from = HOLD_AREA.first, count = 16; // the register table
    std::uint64_t console_seq = 0, history_seq = 0, shown_tick = 0;
};

struct web_request {
    std::string method, path;
    std::map<std::string, std::string> params; // query and form fields
    std::string host;                          // the Host header
    bool from_page = false;                    // carries the page's X-Vboard header
    std::optional<std::string> origin;         // the Origin header, where there is one
};

struct web_response {
    int status = 200;
    std::string type = "text/plain; charset=utf-8";
    std::string body;
    std::string allow;                // the methods a path takes, with 405
    std::optional<web_client> stream; // set for /events: a stream of web_event
};

// Pushes per second: at least 4, and a gateway cycle (100 ms) apart.
constexpr int WEB_TICKS_PER_SECOND = 10;

void web_configure(const web_config& config);
// Once a tick: reads the board and updates what the page plots and counts.
void web_sample();
// The tick web_sample last completed (0 before the first).
std::uint64_t web_tick();
web_response web_handle(const web_request& request);
// The next event for a stream: "data: {...}\n\n".
std::string web_event(web_client& client);

// Serves the page on addr:port (port 0: any free one) in threads of its own;
// the port it listens on, or the reason it cannot.
struct web_started {
    int port = -1;
    std::string error;
};
web_started web_start(const web_config& config, const std::string& addr, int port);
void web_stop();
