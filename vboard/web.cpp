// The board's page: routes, checks and the board's state as JSON.
#include "web.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <ifaddrs.h>
#include <map>
#include <mutex>
#include <netdb.h>
#include <string_view>
#include <unistd.h>

#include "console.hpp"
#include "control.hpp"
#include "sockets.hpp"
#include "vboard.hpp"
#include "web_assets.hpp"

namespace fs = std::filesystem;

namespace {

// How long the temperature plot reaches back, one point a second.
constexpr std::size_t HISTORY_POINTS = 600;
// Bounds the work of one event: web_event reads the registers one by one and names each, for a
// stream again at every tick.
constexpr long MAX_TABLE = 256;

// seq counts up from 1, so a client whose history_seq is still 0 is sent every point kept.
struct history_point {
    std::uint64_t seq;
    long long host_ms;
    float celsius;
};

// A line's frame counts a second ago and now, for frames per second.
struct line_rate {
    // Holds up to WEB_TICKS_PER_SECOND + 1 readings, because ten intervals of a tenth of a second
    // lie between eleven readings.
    std::deque<serial_frames> window; // one entry a tick, the last second
    double to_gateway = 0, from_gateway = 0;
    // Empty while the line is not served, which the page gets as "served":false.
    std::optional<serial_frames> total;
};

// What masters do on one of the gateway's TCP ports, from the kernel's
// socket table: its connections, and the data segments they sent over the
// last second. A master that waits for each reply sends one request a
// segment, so segments a second are its requests a second.
struct port_activity {
    // Replaced as a whole each tick, so sockets that have closed drop out of it.
    std::map<std::uint64_t, std::uint64_t> segments; // by socket, as last seen
    std::deque<std::uint64_t> window;                // segments received, one entry a tick
    // Until seen is set there is nothing to compare with, and the first reading only lays down the
    // starting counts.
    bool seen = false, readable = false;
    std::size_t connections = 0;
    double per_second = 0;
};

// Plot points are taken from the gateway's first pass on: until then the
// temperature registers hold what the FRAM held (0, or the last run's).
struct first_pass {
    // The gateway process being followed; another pid means a restart, and the wait for a first
    // pass begins again.
    pid_t pid = -1;
    std::array<std::uint16_t, CLOCK_FIELDS> clock{};
    int passes_seen = 0; // 2: the pass that changed the clock has ended
};

// The gateway's starts as the page saw them: each new pid is a start. The
// watchdog counts its own restarts; every other one followed a gateway that
// ended (exited or crashed) and was started again.
struct gateway_starts {
    pid_t pid = -1;
    unsigned restarts = 0;          // new pids after the first seen
    unsigned watchdog_at_first = 0; // the watchdog's count when the first was seen
    long long last_ms = 0;          // host time of the last start seen
};

constexpr std::size_t SETTINGS_SHOWN = 12;

// Everything below is guarded by lock: web_sample writes it in the
// server's sampling thread, requests read it in the server's workers.
std::mutex lock;
web_config config;
std::uint64_t tick = 0;
std::string board_json; // the board part of every event, made once a tick
std::deque<history_point> history;
std::uint64_t history_seq = 0;
std::array<line_rate, RS485_LINES> rates;
port_activity tcp_activity, tls_activity;
first_pass gateway_pass;
gateway_starts starts;
std::vector<std::string> settings;

long long host_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void append_string(std::string& out, std::string_view s)
{
    out += '"';
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

// JSON has no way to write NaN or infinity, so those become null; other values keep six
// significant digits, 23.456789 giving 23.4568.
std::string number(double v)
{
    if (!std::isfinite(v))
        return "null";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

std::string utc_text(long long seconds)
{
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // The "-" stays in place when gmtime_r cannot express the time.
    char buf[32] = "-";
    if (gmtime_r(&t, &tm))
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Call with lock held. A port text that is no number from 1 to 65535 ends up the same way as a
// socket table that cannot be read: not readable, all counts cleared.
void sample_port(port_activity& a, const std::string& port_text)
{
    auto port = whole_number(port_text, 1, 65535);
    auto now = port ? tcp_connections(static_cast<std::uint16_t>(*port)) : std::nullopt;
    a.readable = now.has_value();
    if (!now) {
        // Clearing seen as well makes the next readable tick a new starting point; otherwise
        // everything the open connections ever sent would count as one tick's traffic.
        a = {};
        return;
    }
    std::uint64_t got = 0;
    std::map<std::uint64_t, std::uint64_t> segments;
    for (const tcp_connection& c : *now) {
        // A socket last seen at 40 segments and now at 47 adds 7; one not seen before that stands
        // at 5 adds 5. The min keeps the unsigned subtraction from wrapping should a count ever be
        // lower than before, which then adds 0.
        auto before = a.segments.find(c.cookie);
        // A connection new since the last tick sent all it has in that tick.
        if (a.seen)
            got += c.segments_in - (before == a.segments.end() ? 0 : std::min(before->second, c.segments_in));
        segments[c.cookie] = c.segments_in;
    }
    a.segments = std::move(segments);
    a.seen = true;
    a.connections = now->size();
    a.window.push_back(got);
    while (a.window.size() > WEB_TICKS_PER_SECOND)
        a.window.pop_front();
    std::uint64_t sum = 0;
    for (std::uint64_t n : a.window)
        sum += n;
    // Divides by the ticks really held, so the rate is usable before the window fills: 6 segments
    // over 3 ticks give 6 * 10 / 3 = 20 a second.
    a.per_second = static_cast<double>(sum) * WEB_TICKS_PER_SECOND / static_cast<double>(a.window.size());
}

// null says the socket table could not be read, as distinct from a port with zero connections.
std::string port_json(const port_activity& a)
{
    if (!a.readable)
        return "null";
    return "{\"connections\":" + std::to_string(a.connections) + ",\"segments_per_s\":" + number(a.per_second) + "}";
}

// What the gateway does with a reference, for the register table.
std::string register_name(unsigned ref)
{
    // Same order as the clock registers, which make_board_json also relies on when it picks them
    // by index.
    static constexpr std::array<const char*, CLOCK_FIELDS> clock = {"year", "month",  "day",   "weekday",
                                                                    "hour", "minute", "second"};
    auto in = [&](unsigned first, unsigned count) { return ref >= first && ref < first + count; };
    if (in(REF_OUTPUTS, IO_LINES))
        return "output " + std::to_string(ref - REF_OUTPUTS + 1);
    // One comparison tells the two input ranges apart, which holds only while REF_INPUT_WORDS lies
    // above all the REF_INPUTS references.
    if (in(REF_INPUTS, IO_LINES) || in(REF_INPUT_WORDS, IO_LINES))
        return "input " + std::to_string(ref - (ref >= REF_INPUT_WORDS ? REF_INPUT_WORDS : REF_INPUTS) + 1);
    if (ref == REF_RADIO_STATE)
        return "radio state";
    if (in(REF_CLOCK, CLOCK_FIELDS))
        return std::string("clock ") + clock[ref - REF_CLOCK];
    if (ref == REF_CLOCK_SET)
        return "clock set";
    if (in(REF_CLOCK_NEW, CLOCK_FIELDS))
        return std::string("set ") + clock[ref - REF_CLOCK_NEW];
    if (ref == REF_TEMPERATURE)
        return "temperature lo";
    if (ref == REF_TEMPERATURE + 1)
        return "temperature hi";
    // A reference without a known use gets an empty name; web_event still sends it, so names and
    // values stay in step.
    return {};
}

// The board part of an event, from a fresh read of the board; lock held.
std::string make_board_json(const board_state& s, long long now_ms)
{
    std::string j = "{\"leds\":{\"run\":";
    append_string(j, s.led_run);
    j += ",\"err\":";
    append_string(j, s.led_err);
    j += "},\"inputs\":[";
    for (std::size_t i = 0; i < IO_LINES; ++i)
        j += std::string(i ? "," : "") + (s.inputs[i] ? "1" : "0");
    j += "],\"outputs\":[";
    for (std::size_t i = 0; i < IO_LINES; ++i)
        j += std::string(i ? "," : "") + (s.outputs[i] ? "1" : "0");
    j += "],\"published_inputs\":[";
    for (std::size_t i = 0; i < IO_LINES; ++i)
        j += std::string(i ? "," : "") + std::to_string(s.reg_inputs[i]);
    j += "],\"radio_reset\":{\"level\":" + std::to_string(s.radio_reset_level) +
         ",\"writes\":" + std::to_string(s.radio_reset_writes) + "},\"temperature\":";
    append_string(j, s.temperature);
    j += ",\"published_temperature\":" + number(static_cast<double>(s.reg_temperature));
    j += ",\"radio\":{\"mode\":";
    append_string(j, s.radio_mode);
    j += ",\"state\":";
    append_string(j, s.radio_state);
    j += ",\"status\":" + std::to_string(s.reg_radio) + "},\"lines\":[";
    for (std::size_t i = 0; i < RS485_LINES; ++i) {
        const line_rate& r = rates[i];
        j += std::string(i ? "," : "") + "{\"n\":" + std::to_string(i + 1) +
             ",\"served\":" + (r.total ? "true" : "false") + ",\"fault\":";
        append_string(j, s.line_faults[i]);
        j += ",\"to_gateway_fps\":" + number(r.to_gateway) + ",\"from_gateway_fps\":" + number(r.from_gateway) +
             ",\"to_gateway\":" + std::to_string(r.total ? r.total->to_gateway : 0) +
             ",\"from_gateway\":" + std::to_string(r.total ? r.total->from_gateway : 0) + "}";
    }
    j += "],\"watchdog\":{\"present\":" + std::string(s.has_watchdog ? "true" : "false") +
         ",\"feeds\":" + std::to_string(s.watchdog_feeds) +
         ",\"age_s\":" + (s.feed_age ? number(*s.feed_age) : "null") +
         ",\"restarts\":" + std::to_string(whole_number(s.watchdog_restarts, 0, 1L << 30).value_or(0)) +
         ",\"timeout_s\":" + std::to_string(config.watchdog_timeout) + "}";
    const unsigned by_watchdog = static_cast<unsigned>(whole_number(s.watchdog_restarts, 0, 1L << 30).value_or(0));
    const unsigned watchdog_seen = by_watchdog - std::min(by_watchdog, starts.watchdog_at_first);
    j += ",\"gateway\":{\"pid\":" + std::to_string(s.gateway_pid) +
         ",\"running\":" + (s.gateway_running ? "true" : "false") +
         ",\"restarts_after_end\":" + std::to_string(starts.restarts - std::min(starts.restarts, watchdog_seen)) +
         ",\"last_start_ms\":" + std::to_string(starts.last_ms) + "}";
    const auto& c = s.reg_clock;
    char published[64];
    std::snprintf(published, sizeof published, "20%02u-%02u-%02u %02u:%02u:%02u", c[0], c[1], c[2], c[4], c[5], c[6]);
    j += ",\"clock\":{\"host\":";
    append_string(j, utc_text(now_ms / 1000));
    j += ",\"board\":";
    append_string(j, utc_text(now_ms / 1000 + s.clock_offset));
    j += ",\"offset\":" + std::to_string(s.clock_offset) + ",\"published\":";
    append_string(j, published);
    j += ",\"weekday\":" + std::to_string(c[3]) + ",\"trigger\":" + std::to_string(s.reg_trigger) + "}";
    j += ",\"connect\":{\"listen\":";
    append_string(j, config.listen);
    j += ",\"tcp_port\":";
    append_string(j, s.tcp_port);
    j += ",\"tls_port\":";
    append_string(j, s.tls_port);
    j += ",\"rs485\":[";
    for (unsigned n = 1; n <= RS485_LINES; ++n) {
        j += n > 1 ? "," : "";
        append_string(j, fs::absolute(config.root / "bus" / ("rs485-" + std::to_string(n))).string());
    }
    j += "],\"tcp\":" + port_json(tcp_activity) + ",\"tls\":" + port_json(tls_activity) + "}";
    j += ",\"settings\":[";
    for (std::size_t i = 0; i < settings.size(); ++i) {
        j += i ? "," : "";
        append_string(j, settings[i]);
    }
    j += "],\"tick\":" + std::to_string(tick) + "}";
    return j;
}

web_response text(int status, const std::string& line)
{
    web_response r;
    r.status = status;
    r.body = line + "\n";
    return r;
}

// Nothing comes back for a parameter that is missing, empty, longer than nine characters or
// followed by other text. Nine digits fit a 32-bit long, so strtol cannot overflow. A sign is
// accepted, so "-1" comes back as -1 and the caller must check the range.
std::optional<long> param_number(const std::map<std::string, std::string>& params, const char* name)
{
    auto it = params.find(name);
    if (it == params.end() || it->second.empty() || it->second.size() > 9)
        return std::nullopt;
    char* end = nullptr;
    long v = std::strtol(it->second.c_str(), &end, 10);
    if (*end != '\0')
        return std::nullopt;
    return v;
}

// A missing field reads as empty text, which leaves it to the check functions to judge both alike.
std::string field(const std::map<std::string, std::string>& params, const char* name)
{
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

// A setter's answer: 400 for a value the commands refuse too, 409 when the
// board cannot take it (no dev/pio), else 200.
web_response setter(const std::string& check, const std::function<std::string()>& set)
{
    // The check comes first, so a value it refuses never reaches set and the board stays as it
    // was.
    if (!check.empty())
        return text(400, check);
    std::string why = set();
    return why.empty() ? text(200, "ok") : text(409, why);
}

// serve is a plain function pointer, so a lambda in the table must not capture anything.
struct route {
    std::string_view path;
    std::string_view method; // GET (HEAD too) or POST
    web_response (*serve)(const web_request&, const fs::path& root);
};

web_response asset(std::string_view body, const char* type)
{
    web_response r;
    r.type = type;
    r.body = body;
    return r;
}

// Returns the reason for a refusal, or "" when c is filled in. c changes only after both values
// have passed, and a parameter left out keeps web_client's default.
std::string table_error(const web_request& q, web_client& c)
{
    auto from = param_number(q.params, "from");
    auto count = param_number(q.params, "count");
    // param_number gives nothing for a missing and for a malformed value alike; params.count tells
    // them apart, so only the malformed one is an error.
    if (q.params.count("from") && (!from || *from < 1 || *from > HOLD_AREA.last()))
        return "from is a reference number 1-" + std::to_string(HOLD_AREA.last());
    if (q.params.count("count") && (!count || *count < 1 || *count > MAX_TABLE))
        return "count is 1-" + std::to_string(MAX_TABLE);
    if (from)
        c.from = static_cast<unsigned>(*from);
    if (count)
        c.count = static_cast<unsigned>(*count);
    return {};
}

// Sends no event itself: it hands over a new client with its cursors at 0, and the server calls
// web_event with it for each push. The first event therefore carries all the history kept.
web_response serve_events(const web_request& q, const fs::path&)
{
    web_client c;
    if (std::string e = table_error(q, c); !e.empty())
        return text(400, e);
    web_response r;
    r.type = "text/event-stream";
    r.stream = c;
    return r;
}

// Builds one event for a client that is then thrown away, so each answer holds the full history
// and not just what is new.
web_response serve_state(const web_request& q, const fs::path&)
{
    web_client c;
    if (std::string e = table_error(q, c); !e.empty())
        return text(400, e);
    std::string ev = web_event(c);
    // "data: " ... "\n\n" around the JSON.
    web_response r;
    r.type = "application/json";
    // 6 bytes of "data: " in front and 2 newlines behind make the 8: of a 100-byte event, the 92
    // bytes from offset 6 remain. A change to web_event's framing must be matched here.
    r.body = ev.substr(6, ev.size() - 8) + "\n";
    return r;
}

web_response serve_input(const web_request& q, const fs::path& root)
{
    const std::string n = field(q.params, "n"), value = field(q.params, "value");
    // Capturing by reference is sound because setter runs the lambda before it returns.
    return setter(check_input(n, value), [&] { return set_input(root, n, value); });
}

// A temperature as typed on the page, as the sensor will hold it: a sign
// of "+", a decimal comma (a phone's keypad) and a point with no digit on
// one side are taken; the value goes to the sensor's nearest step of
// 0.0625 degrees, and the answer says so when that is not what was typed.
// Anything else goes on as it is, for the commands' checks to refuse.
struct page_temperature {
    std::string value, note;
};

page_temperature normal_temperature(const std::string& typed)
{
    std::string t = typed;
    if (std::none_of(t.begin(), t.end(), [](unsigned char ch) { return std::isdigit(ch); }))
        return {t, {}};
    if (t.size() > 1 && t.front() == '+' && t[1] != '-')
        t.erase(0, 1);
    std::replace(t.begin(), t.end(), ',', '.');
    const std::size_t digits_from = !t.empty() && t.front() == '-' ? 1 : 0;
    if (t.size() > digits_from && t[digits_from] == '.')
        t.insert(digits_from, "0");
    if (t.size() > digits_from + 1 && t.back() == '.')
        t.pop_back();
    if (!check_temperature(t).empty() || t == "fail" || t == "silent")
        return {t, {}};
    const double c = std::strtod(t.c_str(), nullptr);
    char kept[32];
    std::snprintf(kept, sizeof kept, "%.4f", std::round(c * 16.0) / 16.0);
    std::string v = kept;
    while (v.back() == '0')
        v.pop_back();
    if (v.back() == '.')
        v.pop_back();
    if (v == "-0")
        v = "0";
    if (std::strtod(v.c_str(), nullptr) == c)
        return {v, {}};
    return {v, typed + " kept as " + v + ", the sensor's nearest step (it reads in steps of 0.0625 \u00b0C)"};
}

web_response serve_temperature(const web_request& q, const fs::path& root)
{
    const page_temperature t = normal_temperature(field(q.params, "celsius"));
    web_response r = setter(check_temperature(t.value), [&] { return set_temperature(root, t.value); });
    // What was set, for the page to show in its field.
    if (r.status == 200)
        r.body = "set " + t.value + (t.note.empty() ? "" : ": " + t.note) + "\n";
    return r;
}

web_response serve_radio(const web_request& q, const fs::path& root)
{
    const std::string m = field(q.params, "mode");
    return setter(check_radio(m), [&] { return set_radio(root, m); });
}

web_response serve_line(const web_request& q, const fs::path& root)
{
    const std::string n = field(q.params, "n"), m = field(q.params, "mode");
    return setter(check_line_fault(n, m), [&] { return set_line_fault(root, n, m); });
}

// The size has to match the entries: one too many does not compile, one too few leaves a blank
// route with a null serve.
constexpr std::array<route, 11> routes = {{
    {"/", "GET", [](const web_request&, const fs::path&) { return asset(web_index_html, "text/html; charset=utf-8"); }},
    {"/app.js", "GET",
     [](const web_request&, const fs::path&) { return asset(web_app_js, "text/javascript; charset=utf-8"); }},
    {"/style.css", "GET",
     [](const web_request&, const fs::path&) { return asset(web_style_css, "text/css; charset=utf-8"); }},
    {"/registers.md", "GET",
     [](const web_request&, const fs::path&) { return asset(web_registers_md, "text/plain; charset=utf-8"); }},
    {"/events", "GET", serve_events},
    {"/state", "GET", serve_state},
    {"/input", "POST", serve_input},
    {"/temperature", "POST", serve_temperature},
    {"/radio", "POST", serve_radio},
    {"/line", "POST", serve_line},
    {"/favicon.ico", "GET",
     [](const web_request&, const fs::path&) {
         // Browsers ask for this icon unprompted; 204 answers them without a body and without an
         // error.
         return web_response{204, "image/x-icon", "", "", {}};
     }},
}};

} // namespace

std::vector<std::string> web_host_names(const std::string& addr, int port)
{
    std::vector<std::string> names = {"localhost", "127.0.0.1", "[::1]"};
    auto add = [&](std::string name) {
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
        if (name.find(':') != std::string::npos && name.front() != '[')
            name = "[" + name + "]";
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    };
    char self[256] = "";
    if (gethostname(self, sizeof self - 1) == 0 && std::strchr(self, '.'))
        add(self);
    if (addr == "::" || addr == "0.0.0.0" || addr.empty()) {
        ifaddrs* all = nullptr;
        if (getifaddrs(&all) == 0) {
            for (ifaddrs* i = all; i; i = i->ifa_next) {
                if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6))
                    continue;
                char host[NI_MAXHOST];
                socklen_t len = i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
                // A link-local address carries its interface ("%eth0"), which
                // no browser puts in a Host header.
                if (getnameinfo(i->ifa_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0 &&
                    !std::strchr(host, '%'))
                    add(host);
            }
            freeifaddrs(all);
        }
    } else {
        add(addr);
    }
    std::vector<std::string> hosts;
    for (const std::string& n : names) {
        hosts.push_back(n + ":" + std::to_string(port));
        // A browser leaves out the port it need not say.
        if (port == 80)
            hosts.push_back(n);
    }
    return hosts;
}

void web_configure(const web_config& c)
{
    set_setting_source("page");
    std::lock_guard<std::mutex> hold(lock);
    config = c;
    tick = 0;
    board_json.clear();
    history.clear();
    rates = {};
    tcp_activity = tls_activity = {};
    gateway_pass = {};
    starts = {};
    settings.clear();
}

void web_sample()
{
    fs::path root;
    {
        std::lock_guard<std::mutex> hold(lock);
        root = config.root;
    }
    const board_state s = read_board(root);
    const long long now = host_ms();
    std::vector<std::string> set = settings_log(root, SETTINGS_SHOWN);
    std::lock_guard<std::mutex> hold(lock);
    settings = std::move(set);
    sample_port(tcp_activity, s.tcp_port);
    sample_port(tls_activity, s.tls_port);
    if (s.gateway_running && s.gateway_pid != starts.pid) {
        if (starts.pid < 0)
            starts.watchdog_at_first =
                static_cast<unsigned>(whole_number(s.watchdog_restarts, 0, 1L << 30).value_or(0));
        else
            ++starts.restarts;
        starts.pid = s.gateway_pid;
        starts.last_ms = now;
    }
    first_pass& g = gateway_pass;
    if (!s.gateway_running) {
        g = {};
    } else if (g.pid != s.gateway_pid) {
        g = {s.gateway_pid, s.reg_clock, 0};
    } else if (g.passes_seen == 0 && s.reg_clock != g.clock) {
        g.passes_seen = 1;
    } else if (g.passes_seen == 1) {
        g.passes_seen = 2;
    }
    for (std::size_t i = 0; i < RS485_LINES; ++i) {
        line_rate& r = rates[i];
        r.total = serial_line_frames(static_cast<int>(i + 1));
        if (!r.total) {
            r.window.clear();
            r.to_gateway = r.from_gateway = 0;
            continue;
        }
        r.window.push_back(*r.total);
        while (r.window.size() > WEB_TICKS_PER_SECOND + 1)
            r.window.pop_front();
        double seconds = static_cast<double>(r.window.size() - 1) / WEB_TICKS_PER_SECOND;
        if (seconds > 0) {
            r.to_gateway = static_cast<double>(r.window.back().to_gateway - r.window.front().to_gateway) / seconds;
            r.from_gateway =
                static_cast<double>(r.window.back().from_gateway - r.window.front().from_gateway) / seconds;
        }
    }
    ++tick;
    if (tick % WEB_TICKS_PER_SECOND == 1 && g.passes_seen == 2) {
        history.push_back({++history_seq, now, s.reg_temperature});
        if (history.size() > HISTORY_POINTS)
            history.pop_front();
    }
    board_json = make_board_json(s, now);
}

// Streams call this from wait_tick while holding tick_lock, so code that holds lock must not go on
// to take tick_lock.
std::uint64_t web_tick()
{
    std::lock_guard<std::mutex> hold(lock);
    return tick;
}

std::string web_event(web_client& c)
{
    std::string j = "data: {\"board\":";
    bool sampled;
    {
        std::lock_guard<std::mutex> hold(lock);
        sampled = !board_json.empty();
    }
    if (!sampled)
        web_sample(); // a request before the first tick still gets the board
    fs::path root;
    {
        std::lock_guard<std::mutex> hold(lock);
        j += board_json;
        c.shown_tick = tick;
        root = config.root;
        j += ",\"history\":[";
        bool first = true;
        for (const history_point& p : history) {
            if (p.seq <= c.history_seq)
                continue;
            j += std::string(first ? "" : ",") + "[" + std::to_string(p.host_ms) + "," +
                 number(static_cast<double>(p.celsius)) + "]";
            first = false;
            c.history_seq = p.seq;
        }
        j += "]";
    }
    j += ",\"console\":[";
    bool first = true;
    for (const console_line& l : console_lines_after(c.console_seq)) {
        j += first ? "{\"error\":" : ",{\"error\":";
        j += l.error ? "true" : "false";
        j += ",\"text\":";
        append_string(j, l.text);
        j += "}";
        first = false;
        c.console_seq = l.seq;
    }
    j += "],\"table\":{\"from\":" + std::to_string(c.from) + ",\"last\":" + std::to_string(HOLD_AREA.last()) +
         ",\"values\":[";
    for (unsigned i = 0; i < c.count; ++i) {
        auto v = read_register(root, c.from + i);
        j += std::string(i ? "," : "") + (v ? std::to_string(*v) : "null");
    }
    j += "],\"names\":[";
    for (unsigned i = 0; i < c.count; ++i) {
        j += i ? "," : "";
        append_string(j, register_name(c.from + i));
    }
    j += "]}}\n\n";
    return j;
}

web_response web_handle(const web_request& q)
{
    std::vector<std::string> hosts;
    fs::path root;
    {
        std::lock_guard<std::mutex> hold(lock);
        hosts = config.hosts;
        root = config.root;
    }
    // A page from elsewhere that a browser was made to send here, by a name
    // that resolves to this machine, names another host.
    std::string host = q.host;
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (!hosts.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end())
        return text(403, "this board answers to " + hosts.front() + ", not to '" + q.host + "'");
    const route* found = nullptr;
    std::string allow;
    for (const route& r : routes) {
        if (r.path != q.path)
            continue;
        allow = r.method == "GET" ? "GET, HEAD" : "POST";
        if (q.method == r.method || (r.method == "GET" && q.method == "HEAD"))
            found = &r;
    }
    if (!found && allow.empty())
        return text(404, "no such page: " + q.path.substr(0, 200));
    if (!found) {
        web_response r = text(405, q.path + " takes " + allow + ", not " + q.method.substr(0, 20));
        r.allow = allow;
        return r;
    }
    // A form on another site can post here; it cannot add this header
    // without the browser asking first, which this server never allows.
    if (found->method == "POST" && !q.from_page)
        return text(403, "controls are taken from the board's page only (X-Vboard header)");
    // A browser names the page a control comes from; it must be this one. A
    // client that is no browser names none.
    if (found->method == "POST" && q.origin && *q.origin != "http://" + host)
        return text(403, "controls are taken from the board's page only, not from '" + q.origin->substr(0, 100) +
                             "' (Origin header)");
    return found->serve(q, root);
}
