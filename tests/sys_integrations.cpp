// The recipes of docs/integrations.md, run as written against a virtual
// board with only its address and port put in: collectd's modbus plugin,
// mbpoll, a pymodbus script and a libmodbus program each read the
// temperature as the float it is and the clock, write output 1 and 40101
// where the tool can write, and read again after the gateway restarts under
// them.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/board_fixture.hpp"

namespace {

// The first fenced block after a marker of docs/integrations.md: a heading,
// or the words just before the block.
std::string code_block(const std::string& doc, const std::string& marker)
{
    const std::size_t h = doc.find(marker);
    EXPECT_NE(h, std::string::npos) << "docs/integrations.md has no \"" << marker
                                    << "\"; this test runs the recipe after it. Restore it.";
    const std::size_t open = h == std::string::npos ? h : doc.find("```", h);
    const std::size_t body = open == std::string::npos ? open : doc.find('\n', open) + 1;
    const std::size_t close = body == std::string::npos ? body : doc.find("\n```", body);
    if (close == std::string::npos)
        return "";
    return doc.substr(body, close - body + 1);
}

void replace_all(std::string& text, const std::string& from, const std::string& to)
{
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

// A recipe as run here: this board's address and port.
std::string localised(std::string text, const test_board& b)
{
    const std::string port = std::to_string(b.tcp_port());
    replace_all(text, "192.168.1.10", "127.0.0.1");
    replace_all(text, "-p 502", "-p " + port);
    replace_all(text, "port=502", "port=" + port);
    replace_all(text, "\"192.168.1.10\", 502", "\"127.0.0.1\", " + port);
    replace_all(text, "\"127.0.0.1\", 502", "\"127.0.0.1\", " + port);
    replace_all(text, "Port \"502\"", "Port \"" + port + "\"");
    return text;
}

// A shell command in its own process group, its output in a file.
struct command {
    pid_t pid = -1;
    fs::path out;
    command(const std::string& line, fs::path output) : out(std::move(output))
    {
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
            execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    std::string output() const { return read_file(out); }
    // Its exit status once it has ended by itself within timeout, else -1.
    int wait(std::chrono::milliseconds timeout)
    {
        int status = 0;
        if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout))
            return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~command()
    {
        if (pid > 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Runs a command to its end; its exit status and everything it printed.
std::pair<int, std::string> run(const std::string& line, const fs::path& out)
{
    command c(line, out);
    const int status = c.wait(60s);
    return {status, c.output()};
}

// Plain writes through libmodbus, to start each recipe from a known state.
void write_register(const test_board& b, int address, std::uint16_t value)
{
    modbus_t* m = b.tcp_master();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(modbus_write_register(m, address, value), 1);
    modbus_close(m);
    modbus_free(m);
}

void write_coil(const test_board& b, int address, bool on)
{
    modbus_t* m = b.tcp_master();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(modbus_write_bit(m, address, on ? 1 : 0), 1);
    modbus_close(m);
    modbus_free(m);
}

std::uint32_t output_level(const test_board& b, unsigned output)
{
    return file_u32(b.root() / "dev/pio", static_cast<off_t>(pio_level_at(PIO_OUTPUT_GROUP, output - 1)));
}

struct Integrations : ::testing::Test {
    std::string doc = read_file(fs::path(SOURCE_DIR) / "docs/integrations.md");
    test_board board;

    void SetUp() override
    {
        ASSERT_FALSE(doc.empty());
        ASSERT_TRUE(board.wait_tcp_ready()) << board.console();
        ASSERT_TRUE(set_temperature("21.5"));
    }
    // The stand-in's temperature, once the gateway has published it.
    bool set_temperature(const std::string& celsius)
    {
        if (board.vboard({"set-temp", celsius}) != 0)
            return false;
        const float want = std::stof(celsius);
        std::uint32_t bits = 0;
        std::memcpy(&bits, &want, sizeof bits);
        return wait_until(
            [&] {
                return board.reg(REF_TEMPERATURE) == (bits & 0xFFFF) && board.reg(REF_TEMPERATURE + 1) == bits >> 16;
            },
            20s);
    }
    // Kills the gateway; true once its successor, which vboard starts a
    // second later as the board's service does, serves Modbus TCP.
    bool restart_gateway()
    {
        const pid_t gw = board.gateway_pid();
        if (gw <= 0 || kill(gw, SIGKILL) != 0)
            return false;
        return wait_until([&] { return board.gateway_pid() > 0 && board.gateway_pid() != gw; }, 60s) &&
               board.wait_tcp_ready();
    }
    // The year the gateway publishes, as a master prints it.
    std::string year() const { return std::to_string(2000 + board.reg(REF_CLOCK).value_or(0)); }
};

// The last value collectd's csv writer recorded for one value, or "".
std::string last_csv_value(const fs::path& dir, const std::string& prefix)
{
    std::string last;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(dir, ec)) {
        if (f.path().filename().string().rfind(prefix + "-", 0) != 0)
            continue;
        std::istringstream in(read_file(f.path()));
        for (std::string line; std::getline(in, line);)
            if (const auto comma = line.find(','); comma != std::string::npos && line.rfind("epoch", 0) != 0)
                last = line.substr(comma + 1);
    }
    return last;
}

TEST_F(Integrations, CollectdRecordsTheBoardAndComesBackAfterARestart)
{
    std::string recipe = localised(code_block(doc, "\n## collectd\n"), board);
    ASSERT_NE(recipe.find("MaxReadInterval"), std::string::npos) << recipe;
    // Read every second here; the recipe's reconnect setting stays as written.
    replace_all(recipe, "    Interval 10\n", "    Interval 1\n");
    const fs::path dir = board.root() / "collectd";
    fs::create_directories(dir);
    std::ofstream(dir / "gateway.conf") << recipe;
    std::ofstream(dir / "collectd.conf") << "Hostname \"test\"\nFQDNLookup false\nInterval 1\n"
                                         << "BaseDir \"" << dir.string() << "\"\n"
                                         << "PIDFile \"" << (dir / "collectd.pid").string() << "\"\n"
                                         << "TypesDB \"/usr/share/collectd/types.db\"\n"
                                         << "LoadPlugin logfile\n<Plugin logfile>\n  File STDOUT\n</Plugin>\n"
                                         << "LoadPlugin csv\n<Plugin csv>\n  DataDir \"" << (dir / "csv").string()
                                         << "\"\n  StoreRates false\n</Plugin>\n"
                                         << "Include \"" << (dir / "gateway.conf").string() << "\"\n";
    write_register(board, 100, 4242);
    command collectd("exec collectd -f -C " + (dir / "collectd.conf").string(), dir / "collectd.log");
    const fs::path values = dir / "csv/gateway/modbus-board";
    auto recorded = [&](const std::string& prefix, double want) {
        const std::string v = last_csv_value(values, prefix);
        return !v.empty() && std::stod(v) == want;
    };
    EXPECT_TRUE(wait_until([&] { return recorded("temperature-board", 21.5); }, 30s)) << collectd.output();
    EXPECT_TRUE(wait_until([&] { return recorded("gauge-clock-year", std::stod(year()) - 2000); }, 30s));
    EXPECT_TRUE(wait_until([&] { return recorded("gauge-register-40101", 4242); }, 30s));
    EXPECT_TRUE(wait_until(
        [&] {
            const std::string v = last_csv_value(values, "gauge-clock-minute");
            return !v.empty() && std::stod(v) == board.reg(REF_CLOCK + 5).value_or(99);
        },
        30s));

    ASSERT_TRUE(restart_gateway()) << board.console();
    ASSERT_TRUE(set_temperature("23.25"));
    EXPECT_TRUE(wait_until([&] { return recorded("temperature-board", 23.25); }, 60s)) << collectd.output();
    EXPECT_NE(collectd.output().find("Modbus plugin"), std::string::npos) << "collectd did not notice the restart:\n"
                                                                          << collectd.output();
}

// The mbpoll commands once each, then the shell loop that outlives a
// restart of the gateway.
TEST_F(Integrations, MbpollCommandsAndItsLoopAcrossARestart)
{
    write_register(board, 100, 0);
    std::istringstream block(localised(code_block(doc, "\n## mbpoll\n"), board));
    std::size_t commands = 0;
    for (std::string line; std::getline(block, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        ++commands;
        SCOPED_TRACE(line);
        const auto [status, out] = run(line, board.root() / "mbpoll.out");
        ASSERT_EQ(status, 0) << out;
        if (line.find("4:float -r 31") != std::string::npos) {
            EXPECT_NE(out.find("[31]: \t21.5\n"), std::string::npos) << out;
        } else if (line.find("-r 11 -c 7") != std::string::npos) {
            const std::string year = "[11]: \t" + std::to_string(board.reg(REF_CLOCK).value_or(0)) + "\n";
            EXPECT_NE(out.find(year), std::string::npos) << out;
        }
    }
    EXPECT_EQ(commands, 4u) << "the mbpoll recipe changed; say here what its commands must do";
    EXPECT_TRUE(wait_until([&] { return output_level(board, 1) == 1; }, 5s));
    EXPECT_EQ(board.reg(40101), 4242);

    // The loop that replaces mbpoll's own polling.
    const std::string line = localised(code_block(doc, "Poll from the shell"), board);
    ASSERT_NE(line.find("while sleep 1"), std::string::npos) << line;
    command poll(line, board.root() / "loop.out");
    ASSERT_TRUE(wait_until([&] { return poll.output().find("\t21.5\n") != std::string::npos; }, 30s)) << poll.output();
    ASSERT_TRUE(restart_gateway()) << board.console();
    ASSERT_TRUE(set_temperature("23.25"));
    EXPECT_TRUE(wait_until([&] { return poll.output().find("\t23.25\n") != std::string::npos; }, 30s)) << poll.output();
}

// The pymodbus script and the libmodbus program write output 1 and 40101,
// then print three readings, the gateway restarted after the first.
TEST_F(Integrations, ProgramsReadAndWriteAcrossARestart)
{
    const struct {
        std::string heading, file, run;
    } programs[] = {
        // Debian's pymodbus belongs to the system's interpreter.
        {"## pymodbus", "gateway.py", "exec /usr/bin/python3 gateway.py"},
        {"## libmodbus", "gateway.c",
         "cc -Wall -Werror -o gateway-c gateway.c $(pkg-config --cflags --libs libmodbus) && exec ./gateway-c"},
    };
    const std::regex reading("temperature 21\\.50 clock (20[0-9][0-9])-[0-9][0-9]-[0-9][0-9] [0-9:]{8}\n");
    for (const auto& p : programs) {
        SCOPED_TRACE(p.heading);
        write_register(board, 100, 0);
        write_coil(board, 0, false);
        ASSERT_TRUE(wait_until([&] { return output_level(board, 1) == 0; }, 5s));
        const std::string source = localised(code_block(doc, "\n" + p.heading + "\n"), board);
        ASSERT_EQ(source.find("192.168.1.10"), std::string::npos) << source;
        std::ofstream(board.root() / p.file) << source;
        command program("cd " + board.root().string() + " && " + p.run, board.root() / (p.file + ".out"));
        ASSERT_TRUE(wait_until([&] { return std::regex_search(program.output(), reading); }, 60s)) << program.output();
        EXPECT_TRUE(wait_until([&] { return output_level(board, 1) == 1; }, 5s));
        EXPECT_EQ(board.reg(40101), 4242);
        ASSERT_TRUE(restart_gateway()) << board.console();
        ASSERT_EQ(program.wait(60s), 0) << program.output();
        const std::string out = program.output();
        std::size_t readings = 0;
        for (std::sregex_iterator m(out.begin(), out.end(), reading), end; m != end; ++m, ++readings)
            EXPECT_EQ((*m)[1], year()) << out;
        EXPECT_EQ(readings, 3u) << out;
    }
}

} // namespace
