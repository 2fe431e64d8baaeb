// vboard: makes the board directory, runs the emulators and the gateway on
// them, restarts the gateway when its watchdog stalls, and lets a person or
// a test look at and drive a running board.
//
// This file is the command line: the commands and the options of `run`,
// with the usage text made from their tables. The commands live in
// commands.cpp, `run` in run.cpp, the gateway's supervisor in supervisor.cpp
// and the port choice in ports.cpp.
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "cli.hpp"
#include "commands.hpp"
#include "control.hpp"
#include "names.hpp"
#include "run.hpp"

namespace fs = std::filesystem;

namespace {

// The stand-ins `run --without` may leave out ("tls": no test credentials).
constexpr std::array<std::string_view, 13> STAND_INS = {
    "fram", "watchdog", "pio", "rtc0", "leds", "i2c-0", "ttyS1", "ttyS2", "ttyS3", "ttyS4", "ttyS5", "ttyS6", "tls",
};

// One option of `vboard run`: its name, its value's name (none for a flag),
// what it does, and how it goes into the configuration (false and why when
// the value is wrong).
struct run_option {
    // Matched whole against an argument, so "--http=80" is an unknown option; the value has to be
    // the next argument.
    std::string_view name;
    std::string_view value;
    std::string_view what;
    // Gets an empty string for a flag. It fills in why only when it returns false, and parse_run
    // puts the option's name in front of that text.
    bool (*apply)(run_config& rc, const std::string& value, std::string& why);
};

// Both parse_run and usage() walk this table, so an entry here is accepted and listed with no
// other change; the array's size has to grow with it.
const std::array<run_option, 4> RUN_OPTIONS = {{
    {"--without", "NAME", "leave a stand-in out, as a missing device (repeatable)",
     [](run_config& rc, const std::string& v, std::string& why) {
         if (!one_of(STAND_INS, v)) {
             why = "no stand-in named '" + v + "' (" + joined(STAND_INS, ", ") + ")";
             return false;
         }
         rc.without.insert(v);
         return true;
     }},
    {"--listen", "ADDR", "Modbus TCP and TLS on this IPv4 or IPv6 address, or 'any' interface (default 127.0.0.1)",
     [](run_config& rc, const std::string& v, std::string& why) {
         // An empty listen stands for every interface. An empty argument cannot get there by
         // accident, as inet_pton below refuses it.
         if (v == "any") {
             rc.listen.clear();
             return true;
         }
         // The parsed addresses are thrown away; only the verdict counts, and the text itself is
         // kept. inet_pton takes numeric addresses only, so a host name such as "localhost" is
         // refused.
         in6_addr a6{};
         in_addr a4{};
         if (inet_pton(AF_INET6, v.c_str(), &a6) != 1 && inet_pton(AF_INET, v.c_str(), &a4) != 1) {
             why = "not an IPv4 or IPv6 address, nor 'any': " + v;
             return false;
         }
         rc.listen = v;
         return true;
     }},
    {"--http", "PORT", "the board's page on this port (default 8502, or a free one; 0: any free one)",
     [](run_config& rc, const std::string& v, std::string& why) {
         auto p = whole_number(v, 0, 65535);
         if (!p) {
             why = "not a port number, 0-65535: " + v;
             return false;
         }
         // rc.http is left alone, so --no-http wins whichever of the two comes first.
         rc.http_port = static_cast<int>(*p);
         return true;
     }},
    {"--no-http", "", "no page",
     [](run_config& rc, const std::string&, std::string&) {
         rc.http = false;
         return true;
     }},
}};

// Finds the gateway from where this program itself lies: for /b/vboard/vboard it tries /b/gateway,
// then /b/vboard/gateway. If the link cannot be read, ec stays set and both tries are skipped. The
// bare name left at the end has no slash, so parse_run does not check that it can be executed.
std::string default_gateway()
{
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    fs::path beside = self.parent_path().parent_path() / "gateway";
    if (!ec && fs::exists(beside))
        return beside.string();
    beside = self.parent_path() / "gateway";
    if (!ec && fs::exists(beside))
        return beside.string();
    return "gateway";
}

// The whole command line and environment of `run`, checked before anything
// is created.
run_config parse_run(const std::vector<std::string>& args)
{
    run_config rc;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Whatever starts with a dash is taken for an option, so a board directory with such a
        // name has to be given as "./-name".
        if (a.starts_with("-")) {
            auto opt =
                std::find_if(RUN_OPTIONS.begin(), RUN_OPTIONS.end(), [&](const run_option& o) { return o.name == a; });
            if (opt == RUN_OPTIONS.end())
                throw usage_error("unknown option for run: " + a);
            // Checked before the ++args below steps onto the value. The value is taken whatever it
            // looks like: "--listen --http" hands "--http" to --listen, which refuses it.
            if (!opt->value.empty() && i + 1 >= args.size())
                throw usage_error(a + " needs a value (" + std::string(opt->value) + ")");
            std::string why;
            if (!opt->apply(rc, opt->value.empty() ? std::string() : args[++i], why))
                throw usage_error(a + ": " + why);
        } else if (rc.root_given) {
            throw usage_error("run takes one board directory, not also '" + a + "'");
        } else {
            rc.root = a;
            rc.root_given = true;
        }
    }
    // Only something that exists and is no directory is refused here; a missing directory passes.
    if (fs::exists(rc.root) && !fs::is_directory(rc.root))
        throw usage_error(rc.root.string() + " is not a directory");
    // An empty setting is an unset one, as the gateway takes its own.
    auto setting = [](const char* name) -> const char* {
        const char* v = std::getenv(name);
        return v != nullptr && *v != '\0' ? v : nullptr;
    };
    if (const char* t = setting("VBOARD_WATCHDOG_TIMEOUT")) {
        auto v = whole_number(t, 1, 86400);
        if (!v)
            throw usage_error(std::string("VBOARD_WATCHDOG_TIMEOUT must be whole seconds, 1 or more: ") + t);
        rc.watchdog_timeout = static_cast<int>(*v);
    }
    // Both ports follow the same rules, so the loop goes over pointers to their fields. A variable
    // that is unset or empty leaves the defaults in rc alone, and "off" sets only the flag. Unlike
    // with --http, 0 is refused; the range also makes the cast to 16 bits lossless.
    for (auto [var, asked, off] : {std::tuple{"GATEWAY_TCP_PORT", &rc.asked_port, &rc.tcp_off},
                                   std::tuple{"GATEWAY_TLS_PORT", &rc.asked_tls_port, &rc.tls_off}}) {
        if (const char* p = setting(var)) {
            if (std::string_view(p) == "off") {
                *off = true;
                continue;
            }
            auto v = whole_number(p, 1, 65535);
            if (!v)
                throw usage_error(std::string(var) + " must be a port number, 1-65535, or off: " + p);
            *asked = static_cast<std::uint16_t>(*v);
        }
    }
    if (const char* a = setting("GATEWAY_TLS_ADDR"))
        rc.tls_listen = a;
    const char* gw = std::getenv("VBOARD_GATEWAY");
    rc.gateway = gw && *gw ? gw : default_gateway();
    // Only a name with a slash is a path that can be checked from here.
    if (rc.gateway.find('/') != std::string::npos && access(rc.gateway.c_str(), X_OK) != 0)
        throw refusal("no gateway program at " + rc.gateway + " (build it, or set VBOARD_GATEWAY)");
    // Split at blanks with no quoting: "qemu-arm -L /opt/arm" becomes three words, and a path with
    // a blank in it cannot be given.
    if (const char* emu = setting("VBOARD_EMULATOR")) {
        std::istringstream words(emu);
        for (std::string w; words >> w;)
            rc.emulator.push_back(w);
    }
    return rc;
}

int cmd_run(const std::vector<std::string>& args)
{
    return run_board(parse_run(args));
}

// One row of the command table: main() picks it by name, usage() prints it. run gets the arguments
// after the command's name, and what it returns is the exit status.
struct command {
    std::string_view name;
    std::string_view args;
    std::string_view what;
    int (*run)(const std::vector<std::string>& args);
};

const std::array<command, 7> COMMANDS = {{
    {"run", "[DIR] [OPTION]...", "run the board (default DIR ./board) until Ctrl-C", cmd_run},
    {"where", "DIR", "where to connect to the board running in DIR", cmd_where},
    {"state", "DIR [REF]...", "show the board, and registers by reference number", cmd_state},
    {"set-input", "DIR N 0|1", "set digital input N (1-4)", cmd_set_input},
    {"set-temp", "DIR CELSIUS|fail|silent",
     "set the sensor's temperature (-128 to 127.9375), or a dead sensor: fail, silent", cmd_set_temp},
    {"radio", "DIR MODE", "set the radio module's mode: ok, silent, bad-status, transparent", cmd_radio},
    {"line", "DIR N FAULT", "fault on RS-485 line N (1-4): ok, drop, corrupt, noise", cmd_line},
}};

void usage(std::FILE* to)
{
    std::fputs("usage:\n", to);
    for (const command& c : COMMANDS) {
        std::string head = "  vboard " + std::string(c.name) + " " + std::string(c.args);
        // 38 is the width in the %-38s below. "  vboard set-temp DIR CELSIUS|fail|silent" has 41
        // characters, so it gets a line of its own, and the emptied head pads the next line up to
        // the text's column.
        if (head.size() > 38) { // too wide for the column: the text goes below
            std::fprintf(to, "%s\n", head.c_str());
            head.clear();
        }
        std::fprintf(to, "%-38s %s\n", head.c_str(), std::string(c.what).c_str());
    }
    std::fprintf(to, "%-38s %s\n", "  vboard --help", "this text, also after a command");
    std::fputs("options of run:\n", to);
    for (const run_option& o : RUN_OPTIONS) {
        std::string head = "  " + std::string(o.name) + " " + std::string(o.value);
        std::fprintf(to, "%-38s %s\n", head.c_str(), std::string(o.what).c_str());
    }
    std::fprintf(to,
                 "NAME: %s\n"
                 "environment of run (set but empty counts as unset):\n"
                 "  GATEWAY_TCP_PORT (the port, which must then be free; default 502,\n"
                 "  or a free port when 502 cannot be had; off: no plain Modbus TCP),\n"
                 "  GATEWAY_TLS_PORT (the same for TLS, 802), GATEWAY_TLS_ADDR (the TLS listener's\n"
                 "  address, default the --listen one),\n"
                 "  VBOARD_GATEWAY (gateway binary),\n"
                 "  VBOARD_EMULATOR (command to run it under, e.g. qemu-arm),\n"
                 "  VBOARD_WATCHDOG_TIMEOUT (seconds, default 15)\n",
                 joined(STAND_INS, " ").c_str());
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // Looked for before any command is chosen, so "vboard run --help" starts nothing. The plain
    // word "help" counts only when alone; after a command it is an ordinary argument, such as a
    // directory's name.
    if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; }) ||
        (args.size() == 1 && args[0] == "help")) {
        usage(stdout);
        return 0;
    }
    if (args.empty()) {
        usage(stderr);
        return 2;
    }
    auto cmd = std::find_if(COMMANDS.begin(), COMMANDS.end(), [&](const command& c) { return c.name == args[0]; });
    try {
        // Thrown inside the try, so that an unknown command is reported like any other usage
        // error.
        if (cmd == COMMANDS.end())
            throw usage_error("unknown command: " + args[0]);
        return cmd->run({args.begin() + 1, args.end()});
    } catch (const usage_error& e) {
        // Status 2 means the command line or a setting was wrong, 1 that something else failed.
        // Handlers are tried in order, so this one has to stay ahead of the general one.
        note(std::string(e.what()) + " (vboard --help for usage)");
        return 2;
    } catch (const std::exception& e) {
        note(e.what());
        return 1;
    }
}
