// The board's page, request by request, on a board directory with no board
// running: what each route answers, what it refuses and why, and that the
// page and the vboard commands see and set the same stand-ins.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ifaddrs.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "control.hpp"
#include "support/board_fixture.hpp"
#include "web.hpp"

namespace {

// Gives each test a throwaway board directory of plain files and calls the page's functions on it
// directly, with no socket or server between. SetUp() builds the files and points the page at them
// with web_configure(), which must come before any request. A test then changes files, sends
// requests through web_handle() or runs the real vboard program, and compares answers with file
// contents. What the page shows of the board is read after web_sample(), so tests take a sample
// between changing a file and looking at the state or a stream event.
struct page : ::testing::Test {
    // Made anew by SetUp() and deleted whole by TearDown(), so no test sees another's files.
    fs::path root;

    void SetUp() override
    {
        std::string t = (fs::temp_directory_path() / "web-unit-XXXXXX").string();
        // mkdtemp() writes the final name over the X's in place, which is why it is given the
        // string's own mutable buffer.
        root = mkdtemp(t.data());
        for (const char* d : {"dev", "sim", "sys/class/leds/run", "sys/class/leds/err"})
            fs::create_directories(root / d);
        // resize_file() needs a file that exists, so each is created empty first. The bytes it
        // adds read as zero: inputs start at 0 and registers at 0. Only the first entry names
        // std::pair; the others are converted to its type.
        for (auto [name, size] : {std::pair{"dev/pio", 3072}, {"dev/fram", 131072}, {"dev/watchdog", 4}}) {
            std::ofstream(root / name).close();
            fs::resize_file(root / name, size);
        }
        // These two lines are the baseline: tests of refused requests compare the files with
        // exactly "25.0" and "ok" to show that nothing was written.
        std::ofstream(root / "sim/temperature") << "25.0\n";
        std::ofstream(root / "sim/radio") << "ok\n";
        // Only the run LED gets a brightness file. The err directory stays empty, which the state
        // reports as "-".
        std::ofstream(root / "sys/class/leds/run/brightness") << "1\n";
        // The host list is empty here, and requests from ask(), which carry an empty host, are
        // then answered. Tests about host names configure the page again with a real list, under
        // which an empty host is refused.
        web_configure({root, {}, 15, "127.0.0.1"});
    }
    void TearDown() override
    {
        // Still -1 unless the test called gateway_runs(). Closing the descriptor gives up the
        // lock.
        if (lock_fd >= 0)
            close(lock_fd);
        fs::remove_all(root);
    }

    // Returns the file's whole content, final newline included, so expected values are written as
    // "ok\n" and not "ok".
    std::string text(const char* name) const { return read_file(root / name); }

    // A vboard holds the board and its gateway runs (this process stands in
    // for both).
    int lock_fd = -1;
    void gateway_runs()
    {
        // flock() ties the lock to this open file, not to the process, so another open of the same
        // path finds it held even from within this process. O_CLOEXEC keeps a command started by
        // vboard() from inheriting it.
        lock_fd = open((root / "vboard.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_EQ(flock(lock_fd, LOCK_EX), 0);
        // The pid must be of a live process for the gateway to count as running; the test's own
        // pid is live for as long as the test needs it.
        std::ofstream(root / "gateway.pid") << getpid() << "\n";
    }
    // What the gateway's first pass writes: the clock and the temperature.
    void first_pass(float celsius)
    {
        fram_put(root / "dev/fram", 40011, 26);
        fram_put(root / "dev/fram", 40017, 42);
        // The float travels as its raw bits in two 16-bit registers, low word first. 21.5 is
        // 0x41AC0000, so 40031 gets 0x0000 and 40032 gets 0x41AC.
        std::uint32_t bits;
        std::memcpy(&bits, &celsius, sizeof bits);
        fram_put(root / "dev/fram", 40031, static_cast<std::uint16_t>(bits));
        fram_put(root / "dev/fram", 40032, static_cast<std::uint16_t>(bits >> 16));
    }

    // The page's own request: from the page, to the board's address.
    static web_request ask(std::string method, std::string path, std::map<std::string, std::string> params = {})
    {
        // The last three values are an empty host, the mark that the request came from the page,
        // and no origin. Tests of the access rules overwrite these fields on the returned request.
        return {std::move(method), std::move(path), std::move(params), "", true, std::nullopt};
    }

    // The JSON of GET /state.
    std::string state(std::map<std::string, std::string> params = {}) const
    {
        web_response r = web_handle(ask("GET", "/state", std::move(params)));
        // EXPECT and not ASSERT: an ASSERT returns without a value, which a function returning a
        // string can't do.
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.type, "application/json");
        return r.body;
    }

    // Runs the real command in a child process and waits for it, so its file changes are complete
    // on return. Returns the exit code, or -1 if the child was ended by a signal.
    int vboard(const std::vector<std::string>& args) const
    {
        pid_t pid = fork();
        if (pid == 0) {
            // The board directory goes in right after the command's name: {"set-input", "4", "1"}
            // becomes set-input, root, 4, 1.
            std::vector<std::string> all = {VBOARD_BIN, args.at(0), root.string()};
            all.insert(all.end(), args.begin() + 1, args.end());
            exec_args(all);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// All cases run against one board directory. Those answered with 200 only read pages, so the files
// must still hold their starting values at the end.
TEST_F(page, AnswersEveryRequestWithItsStatusAndAOneLineReason)
{
    struct request_case {
        const char* method;
        std::string path;
        std::map<std::string, std::string> params;
        int status;
        const char* body; // a part of the answer
    };
    // Long enough to show that an answer quoting the path cuts it: the 404 for it must stay under
    // 300 bytes like the other refusals.
    const std::string very_long(100000, 'a');
    const std::vector<request_case> cases = {
        {"GET", "/", {}, 200, "<title>Virtual board</title>"},
        {"HEAD", "/", {}, 200, "<title>"},
        {"GET", "/app.js", {}, 200, "EventSource"},
        {"GET", "/style.css", {}, 200, ".led"},
        {"GET", "/index.html", {}, 404, "no such page: /index.html"},
        {"GET", "/../dev/fram", {}, 404, "no such page"},
        {"GET", "/dev/pio", {}, 404, "no such page"},
        {"GET", "/" + very_long, {}, 404, "no such page: /aaa"},
        {"POST", "/", {}, 405, "/ takes GET, HEAD, not POST"},
        {"GET", "/input", {}, 405, "/input takes POST, not GET"},
        {"DELETE", "/state", {}, 405, "takes GET, HEAD"},
        {"OPTIONS", "/radio", {}, 405, "takes POST"},
        {"POST", "/input", {{"value", "1"}}, 400, "input number must be 1-4: "},
        {"POST", "/input", {{"n", "0"}, {"value", "1"}}, 400, "input number must be 1-4: 0"},
        {"POST", "/input", {{"n", "5"}, {"value", "1"}}, 400, "input number must be 1-4: 5"},
        {"POST", "/input", {{"n", "2x"}, {"value", "1"}}, 400, "input number must be 1-4: 2x"},
        {"POST", "/input", {{"n", "99999999999999999999"}, {"value", "1"}}, 400, "input number must be 1-4"},
        {"POST", "/input", {{"n", "1"}, {"value", "2"}}, 400, "input value must be 0 or 1: 2"},
        {"POST", "/input", {{"n", "1"}}, 400, "input value must be 0 or 1: "},
        {"POST", "/temperature", {}, 400, "temperature is not a number of degrees Celsius: "},
        {"POST", "/temperature", {{"celsius", "warm"}}, 400, "not a number of degrees Celsius: warm"},
        {"POST", "/temperature", {{"celsius", "20 "}}, 400, "temperature is not a number"},
        {"POST", "/temperature", {{"celsius", "nan"}}, 400, "temperature is not a number"},
        {"POST", "/temperature", {{"celsius", "1e999"}}, 400, "temperature is not a number"},
        {"POST", "/temperature", {{"celsius", "128"}}, 400, "outside the sensor's range (-128 to 127.9375 C): 128"},
        {"POST", "/temperature", {{"celsius", "1e1"}}, 400, "temperature is not a number"},
        {"POST", "/temperature", {{"celsius", "."}}, 400, "temperature is not a number"},
        {"POST", "/temperature", {{"celsius", "+-5"}}, 400, "temperature is not a number"},
        {"POST", "/temperature", {{"celsius", "25,5,5"}}, 400, "temperature is not a number"},
        {"POST", "/radio", {{"mode", "off"}}, 400, "unknown radio mode: off (ok, silent, bad-status, transparent)"},
        {"POST", "/line", {{"n", "5"}, {"mode", "drop"}}, 400, "line number must be 1-4: 5"},
        {"POST", "/line", {{"n", "1"}, {"mode", "fire"}}, 400, "unknown line fault: fire (ok, drop, corrupt, noise)"},
        {"GET", "/events", {{"from", "0"}}, 400, "from is a reference number"},
        {"GET", "/events", {{"from", "50000"}}, 400, "from is a reference number"},
        {"GET", "/state", {{"count", "0"}}, 400, "count is 1-256"},
        {"GET", "/state", {{"count", "257"}}, 400, "count is 1-256"},
        {"GET", "/state", {{"count", "-1"}}, 400, "count is 1-256"},
    };
    for (const request_case& c : cases) {
        // The path is cut to 40 characters so that a failure on the very long one stays readable.
        SCOPED_TRACE(std::string(c.method) + " " + c.path.substr(0, 40));
        web_response r = web_handle(ask(c.method, c.path, c.params));
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body.substr(0, 200);
        if (c.status >= 400) {
            EXPECT_LT(r.body.size(), 300u);
            // The first newline must also be the last byte. "no such page: /index.html" is 25
            // characters, so its newline is at index 25 of 26 bytes.
            EXPECT_EQ(r.body.find('\n'), r.body.size() - 1) << "one line";
        }
        // Checks both directions: a 405 must list the methods the route takes, and no other status
        // may.
        EXPECT_EQ(!r.allow.empty(), c.status == 405);
    }
    // Nothing a refused request named was changed.
    EXPECT_EQ(text("sim/temperature"), "25.0\n");
    EXPECT_EQ(text("sim/radio"), "ok\n");
    EXPECT_FALSE(fs::exists(root / "sim/rs485-1"));
    // Input 1's word, which the refused requests with n=1 would have changed.
    EXPECT_EQ(file_u32(root / "dev/pio", 0), 0u);
}

TEST_F(page, ControlsAreTakenOnlyFromThePageAtTheBoardsAddress)
{
    web_configure({root, web_host_names("127.0.0.1", 8502), 15, "127.0.0.1"});
    web_request from_elsewhere = ask("POST", "/radio", {{"mode", "silent"}});
    // The host is a good one, so the 403 can only come from the missing page mark.
    from_elsewhere.host = "127.0.0.1:8502";
    from_elsewhere.from_page = false; // a form on some other site
    EXPECT_EQ(web_handle(from_elsewhere).status, 403);
    EXPECT_EQ(text("sim/radio"), "ok\n");

    // With the header, a browser still names the page a control came from:
    // only the board's own is taken. A client that is no browser names none.
    const std::vector<std::pair<std::optional<std::string>, int>> origins = {
        {"http://rebound.example:8502", 403}, {"null", 403},
        {"https://localhost:8502", 403},      {"http://127.0.0.1:8502", 403},
        {"http://localhost:8502", 200},       {std::nullopt, 200},
    };
    for (const auto& [origin, status] : origins) {
        SCOPED_TRACE(origin.value_or("(none)"));
        // Put back before each request; otherwise "silent" left by an accepted one would be
        // mistaken for the next one's effect.
        std::ofstream(root / "sim/radio") << "ok\n";
        web_request q = ask("POST", "/radio", {{"mode", "silent"}});
        q.host = "localhost:8502";
        q.origin = origin;
        web_response r = web_handle(q);
        EXPECT_EQ(r.status, status) << r.body;
        EXPECT_EQ(text("sim/radio"), status == 200 ? "silent\n" : "ok\n");
    }
}

TEST_F(page, AnswersOnlyToTheNamesItListensByWhateverTheAddress)
{
    // The array starts zeroed and gethostname() is told one byte less, so the name ends in a zero
    // even if it is cut.
    char self[256] = "";
    ASSERT_EQ(gethostname(self, sizeof self - 1), 0);
    const std::string me = self;
    // A bare name is refused, this machine's own too; a qualified one is its own.
    const std::string bare = me.substr(0, me.find('.'));
    struct host_case {
        const char* listen;
        // On 8502 the host must carry the port. On 80 it may be left out, as browsers do for the
        // default HTTP port.
        int port;
        std::string host;
        // For this machine's own name it depends on the host running the test: with a dot in it,
        // me differs from bare and is taken; without one the two are equal and both are refused.
        bool taken;
    };
    // A page from a name made to resolve to this machine (DNS rebinding)
    // names a host of its own, whatever the board listens on.
    const std::vector<host_case> cases = {
        {"127.0.0.1", 8502, "127.0.0.1:8502", true},
        {"127.0.0.1", 8502, "LocalHost:8502", true},
        {"127.0.0.1", 8502, "[::1]:8502", true},
        {"127.0.0.1", 8502, "rebound.example:8502", false},
        {"127.0.0.1", 8502, "127.0.0.1:8503", false},
        {"127.0.0.1", 8502, "127.0.0.1", false},
        {"127.0.0.1", 8502, "", false},
        {"::", 8502, "127.0.0.1:8502", true},
        {"::", 8502, bare + ":8502", false},
        {"::", 8502, me + ":8502", me != bare},
        {"::", 8502, "gw:8502", false},
        {"::", 8502, "rebound.example:8502", false},
        {"0.0.0.0", 8502, "rebound.example:8502", false},
        {"192.0.2.7", 8502, "192.0.2.7:8502", true},
        {"192.0.2.7", 8502, "rebound.example:8502", false},
        {"2001:db8::7", 8502, "[2001:db8::7]:8502", true},
        {"127.0.0.1", 80, "localhost", true},
        {"127.0.0.1", 80, "rebound.example", false},
    };
    for (const host_case& c : cases) {
        SCOPED_TRACE(std::string(c.listen) + " " + c.host);
        web_configure({root, web_host_names(c.listen, c.port), 15, c.listen});
        // Refused cases ask for a different mode, so one wrongly let through would leave
        // "transparent" in the file instead of "ok".
        web_request q = ask("POST", "/radio", {{"mode", c.taken ? "silent" : "transparent"}});
        q.host = c.host;
        web_response r = web_handle(q);
        EXPECT_EQ(r.status, c.taken ? 200 : 403) << r.body;
        EXPECT_EQ(text("sim/radio"), c.taken ? "silent\n" : "ok\n");
        // Back to the starting value for the next case; the first case relies on SetUp() for it.
        std::ofstream(root / "sim/radio") << "ok\n";
    }
    // Every address of this machine's interfaces is one a wildcard board answers to.
    web_configure({root, web_host_names("::", 8502), 15, "::"});
    ifaddrs* all = nullptr;
    ASSERT_EQ(getifaddrs(&all), 0);
    for (ifaddrs* i = all; i; i = i->ifa_next) {
        // An interface may have no address at all. IPv6 ones are passed over here, as they would
        // need brackets in the host.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        char a[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, a, sizeof a);
        web_request q = ask("GET", "/state");
        q.host = std::string(a) + ":8502";
        // EXPECT, so that a failure still reaches freeifaddrs() below.
        EXPECT_EQ(web_handle(q).status, 200) << q.host;
    }
    freeifaddrs(all);
}

// The order of the settings matters: the log is compared entry by entry with them further down, so
// a setting added here needs its line in the expected list too.
TEST_F(page, SetsTheStandInsAsTheCommandsDoAndShowsWhatTheCommandsSet)
{
    // Page to files (what the vboard commands and the emulators read).
    EXPECT_EQ(web_handle(ask("POST", "/input", {{"n", "3"}, {"value", "1"}})).status, 200);
    // Inputs are 4-byte words counted from 0, so input 3 is at offset 4 * 2 = 8.
    EXPECT_EQ(file_u32(root / "dev/pio", 4 * 2), 1u);
    EXPECT_EQ(web_handle(ask("POST", "/temperature", {{"celsius", "-12.5"}})).status, 200);
    EXPECT_EQ(text("sim/temperature"), "-12.5\n");
    // Two words are taken in place of a number and stored as they are.
    for (const char* dead : {"fail", "silent"}) {
        EXPECT_EQ(web_handle(ask("POST", "/temperature", {{"celsius", dead}})).status, 200);
        EXPECT_EQ(text("sim/temperature"), std::string(dead) + "\n");
    }
    EXPECT_EQ(web_handle(ask("POST", "/radio", {{"mode", "bad-status"}})).status, 200);
    EXPECT_EQ(text("sim/radio"), "bad-status\n");
    EXPECT_EQ(web_handle(ask("POST", "/line", {{"n", "2"}, {"mode", "noise"}})).status, 200);
    EXPECT_EQ(text("sim/rs485-2"), "noise\n");
    // Clears input 3 again, so that only input 4, set by the command below, is 1 in the state.
    EXPECT_EQ(web_handle(ask("POST", "/input", {{"n", "3"}, {"value", "0"}})).status, 200);
    EXPECT_EQ(file_u32(root / "dev/pio", 4 * 2), 0u);

    // Commands to page.
    ASSERT_EQ(vboard({"set-input", "4", "1"}), 0);
    ASSERT_EQ(vboard({"set-temp", "31.25"}), 0);
    ASSERT_EQ(vboard({"radio", "transparent"}), 0);
    ASSERT_EQ(vboard({"line", "1", "drop"}), 0);
    // Taken after the commands have ended, so the state read next can show what they wrote.
    web_sample();
    std::string s = state();
    EXPECT_NE(s.find("\"inputs\":[0,0,0,1]"), std::string::npos) << s;
    EXPECT_NE(s.find("\"temperature\":\"31.25\""), std::string::npos) << s;
    EXPECT_NE(s.find("\"mode\":\"transparent\""), std::string::npos) << s;
    EXPECT_NE(s.find("{\"n\":1,\"served\":false,\"fault\":\"drop\""), std::string::npos) << s;
    EXPECT_NE(s.find("{\"n\":2,\"served\":false,\"fault\":\"noise\""), std::string::npos) << s;
    // The board's log says what was set, from where, and when (UTC), in order.
    const std::vector<std::string> log = settings_log(root, 20);
    const std::vector<std::string> said = {"page: input 3 1",
                                           "page: temperature -12.5",
                                           "page: temperature fail",
                                           "page: temperature silent",
                                           "page: radio bad-status",
                                           "page: line 2 noise",
                                           "page: input 3 0",
                                           "command line: input 4 1",
                                           "command line: temperature 31.25",
                                           "command line: radio transparent",
                                           "command line: line 1 drop"};
    // ASSERT, because the loop below indexes the log by the expected list's length.
    ASSERT_EQ(log.size(), said.size()) << s;
    for (std::size_t i = 0; i < said.size(); ++i) {
        // Only the end of the entry and the century are compared, since the time between them
        // differs from run to run.
        EXPECT_TRUE(log[i].ends_with(" UTC " + said[i])) << log[i];
        EXPECT_TRUE(log[i].starts_with("20")) << log[i];
    }
    // The list opens with the oldest entry. The closing quote is left out of the search.
    EXPECT_NE(s.find("\"settings\":[\"" + log.front()), std::string::npos) << s;
    // And both refuse alike; a board without dev/pio has no inputs to set.
    EXPECT_EQ(vboard({"set-input", "1", "2"}), 2);
    EXPECT_EQ(web_handle(ask("POST", "/input", {{"n", "1"}, {"value", "2"}})).status, 400);
    // Comes last because the earlier steps need the file. The request is now valid but can't be
    // carried out: the command exits with 1 rather than 2, and the page answers 409 rather than
    // 400.
    fs::remove(root / "dev/pio");
    EXPECT_EQ(vboard({"set-input", "1", "1"}), 1);
    web_response r = web_handle(ask("POST", "/input", {{"n", "1"}, {"value", "1"}}));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, "no dev/pio on board " + root.string() + "\n");
}

TEST_F(page, TakesATemperatureAsAPhoneTypesItAndSaysWhatTheSensorKeeps)
{
    struct typed_case {
        const char* typed;
        const char* kept;   // sim/temperature
        // Compared as a prefix, so a case may give only the start of a longer explanation.
        const char* answer; // the answer's line
    };
    // Values are kept in steps of 0.0625. 25.03 is 400.48 steps, kept as 400, or 25; 21.47 is
    // 343.52, kept as 344, or 21.5; -0.01 is -0.16, kept as 0 and written without a minus.
    // 127.9375 is 2047 whole steps and stays as typed.
    const std::vector<typed_case> cases = {
        {"+7", "7", "set 7"},
        {"25,5", "25.5", "set 25.5"},
        {".5", "0.5", "set 0.5"},
        {"-.5", "-0.5", "set -0.5"},
        {"25.", "25", "set 25"},
        {"-12.5", "-12.5", "set -12.5"},
        {"127.9375", "127.9375", "set 127.9375"},
        // Not silently: the answer says what the sensor holds instead.
        {"25.03", "25", "set 25: 25.03 kept as 25, the sensor's nearest step (it reads in steps of 0.0625 \u00b0C)"},
        {"-0,01", "0", "set 0: -0,01 kept as 0"},
        {"21.47", "21.5", "set 21.5: 21.47 kept as 21.5"},
    };
    for (const typed_case& c : cases) {
        SCOPED_TRACE(c.typed);
        web_response r = web_handle(ask("POST", "/temperature", {{"celsius", c.typed}}));
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_TRUE(r.body.starts_with(c.answer)) << r.body;
        EXPECT_EQ(text("sim/temperature"), std::string(c.kept) + "\n");
    }
}

TEST_F(page, ShowsThePublishedRegistersAndTheRangeAskedFor)
{
    fram_put(root / "dev/fram", 40001, 1);      // input 1 published
    fram_put(root / "dev/fram", 40009, 255);    // radio status
    fram_put(root / "dev/fram", 40031, 0x0000); // 21.5 as a float, low word first
    fram_put(root / "dev/fram", 40032, 0x41ac);
    // The highest register there is, used by the range check below.
    fram_put(root / "dev/fram", 49999, 7);
    fram_put(root / "dev/fram", 2, 1); // coil 00002
    web_sample();
    std::string s = state();
    EXPECT_NE(s.find("\"published_inputs\":[1,0,0,0]"), std::string::npos) << s;
    EXPECT_NE(s.find("\"status\":255"), std::string::npos) << s;
    EXPECT_NE(s.find("\"published_temperature\":21.5"), std::string::npos) << s;
    // The low word is still 0, so the pair reads 0x7FC00000, a NaN. JSON has no such number, hence
    // the null expected.
    fram_put(root / "dev/fram", 40032, 0x7fc0); // NaN: no reading
    web_sample();
    EXPECT_NE(state().find("\"published_temperature\":null"), std::string::npos);
    // s is still the state from before the NaN was written; the LEDs don't depend on it.
    EXPECT_NE(s.find("\"leds\":{\"run\":\"1\",\"err\":\"-\"}"), std::string::npos) << s;
    // A range that runs past the last register shows what is not there as
    // null, and says which is the last.
    s = state({{"from", "49998"}, {"count", "3"}});
    // 49998 was not written and reads 0, 49999 holds 7, and 50000 is past the end.
    EXPECT_NE(s.find("\"table\":{\"from\":49998,\"last\":49999,\"values\":[0,7,null],"), std::string::npos) << s;
    s = state({{"from", "1"}, {"count", "3"}});
    // Shows that coils share the numbering: 00002, set above, is the middle value, and the names
    // come in the same order as the values.
    EXPECT_NE(s.find("\"table\":{\"from\":1,\"last\":49999,\"values\":[0,1,0],\"names\":[\"output 1\",\"output "
                     "2\",\"output 3\"]}"),
              std::string::npos)
        << s;
}

TEST_F(page, CountsTheGatewaysRestartsAfterItEndedApartFromTheWatchdogs)
{
    gateway_runs();
    // The starting count. Only changes from 3 onward tell how a later restart came about.
    std::ofstream(root / "watchdog_restarts") << "3\n"; // from before the page saw it
    // Takes one sample and reads the counter from the state, so each call is one look at the
    // gateway. 21 is the length of the quoted key with its colon; -1 means the key is missing.
    auto after_end = [&] {
        web_sample();
        const std::string s = state();
        const std::size_t at = s.find("\"restarts_after_end\":");
        return at == std::string::npos ? -1 : std::atoi(s.c_str() + at + 21);
    };
    EXPECT_EQ(after_end(), 0);
    // A gateway of its own for each start (a pid that runs).
    std::vector<pid_t> started;
    // Stands in for a restart: a new live pid in gateway.pid, with the watchdog's count as given.
    // The earlier children keep running, so no pid is used twice.
    auto start = [&](const char* watchdog_count) {
        pid_t pid = fork();
        if (pid == 0) {
            // The child just sleeps until it is killed; _exit() would keep it from running the
            // test program's own clean-up.
            pause();
            _exit(0);
        }
        started.push_back(pid);
        std::ofstream(root / "watchdog_restarts") << watchdog_count << "\n";
        std::ofstream(root / "gateway.pid") << pid << "\n";
    };
    start("4"); // the watchdog restarted it
    EXPECT_EQ(after_end(), 0);
    start("4"); // it ended and was started again
    // The pid changed while the watchdog's count stayed at 4, so this start was not the watchdog's
    // doing and is counted.
    EXPECT_EQ(after_end(), 1);
    EXPECT_EQ(after_end(), 1) << "counted once";
    // Both the pid and the count change, 4 to 5, so this one is the watchdog's and the total stays
    // at 1.
    start("5");
    EXPECT_EQ(after_end(), 1);
    // The children sleep without end, so they are killed, then waited for so that no zombies
    // remain.
    for (pid_t pid : started) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

TEST_F(page, AStreamGetsEachTickOnceWithTheHistoryItHasNotSeen)
{
    gateway_runs();
    web_response r = web_handle(ask("GET", "/events", {{"from", "40011"}, {"count", "7"}}));
    ASSERT_EQ(r.status, 200);
    // The handler doesn't send events itself: it returns the client's settings and position, from
    // which web_event() builds each event.
    ASSERT_TRUE(r.stream);
    EXPECT_EQ(r.type, "text/event-stream");
    web_client c = *r.stream;
    EXPECT_EQ(c.from, 40011u);
    EXPECT_EQ(c.count, 7u);
    // One sample before the registers change, so the page has seen the FRAM as it was before the
    // gateway's first pass.
    web_sample();
    first_pass(21.5f);
    // History gains a point a second, so two seconds' worth of samples leave at least one to send.
    for (int i = 0; i < 2 * WEB_TICKS_PER_SECOND; ++i)
        web_sample();
    std::string first = web_event(c);
    EXPECT_EQ(first.rfind("data: {\"board\":", 0), 0u);
    EXPECT_EQ(first.substr(first.size() - 2), "\n\n");
    // A blank line ends an event, and each line of its data would need its own "data:" prefix, so
    // the JSON must hold no newline.
    EXPECT_EQ(first.find('\n'), first.size() - 2) << "one line of data";
    EXPECT_NE(first.find("\"history\":[["), std::string::npos) << first;
    for (int i = 0; i < 3; ++i)
        web_sample();
    // The same client again: web_event() has moved its position on, so points already sent are
    // left out.
    std::string next = web_event(c);
    EXPECT_NE(next.find("\"history\":[]"), std::string::npos) << "a point a second, already sent";
    EXPECT_GT(c.shown_tick, 1u);
}

TEST_F(page, PlotsOnlyWhatTheGatewayPublishedNotWhatTheFramHeldBefore)
{
    // The FRAM of a fresh board says 0.0 until the gateway's first pass; a
    // kept one says what the last run published. Neither is plotted.
    gateway_runs();
    web_client c;
    // Three seconds' worth, enough for points to appear if the untouched FRAM's 0.0 were plotted.
    for (int i = 0; i < 3 * WEB_TICKS_PER_SECOND; ++i)
        web_sample();
    EXPECT_NE(web_event(c).find("\"history\":[]"), std::string::npos);
    first_pass(21.5f);
    for (int i = 0; i < 3 * WEB_TICKS_PER_SECOND; ++i)
        web_sample();
    const std::string e = web_event(c);
    const std::size_t at = e.find("\"history\":[[");
    ASSERT_NE(at, std::string::npos) << e;
    // Only the history's points are searched, since a 0 or 21.5 elsewhere in the event would say
    // nothing about the plot. A point ends with its temperature, so a plotted 0.0 would show as
    // ",0]".
    const std::string plotted = e.substr(at, e.find("]]", at) - at);
    EXPECT_EQ(plotted.find(",0]"), std::string::npos) << plotted;
    EXPECT_NE(plotted.find(",21.5]"), std::string::npos) << plotted;
}

} // namespace
