// The worked examples of docs/registers.md, run as written against a
// virtual board: the mbpoll commands and the pymodbus script, with only the
// address, the port and the serial device put in, must read the temperature
// as the float it is, set the clock and drive output 1; the pymodbus device
// identification must name the gateway.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <tuple>
#include <vector>

#include "support/board_fixture.hpp"

namespace {

std::string code_block(const std::string& doc, const std::string& heading)
{
    const std::size_t h = doc.find("\n" + heading + "\n");
    EXPECT_NE(h, std::string::npos) << "docs/registers.md has no heading \"" << heading
                                    << "\"; this test runs the example under it. Restore the heading.";
    const std::size_t open = doc.find("```", h);
    const std::size_t body = doc.find('\n', open) + 1;
    const std::size_t close = doc.find("\n```", body);
    if (h == std::string::npos || open == std::string::npos || close == std::string::npos)
        return "";
    return doc.substr(body, close - body + 1);
}

// The example as run here: this board's address, port and RS-485 line.
std::string localised(std::string text, const test_board& b)
{
    auto replace = [&](const std::string& from, const std::string& to) {
        for (std::size_t at; (at = text.find(from)) != std::string::npos;)
            text.replace(at, from.size(), to);
    };
    replace("192.168.1.10", "127.0.0.1");
    replace("-p 502", "-p " + std::to_string(b.tcp_port()));
    replace("port=502", "port=" + std::to_string(b.tcp_port()));
    replace("/dev/ttyUSB0", (b.root() / "bus/rs485-1").string());
    return text;
}

// Runs a shell command; its exit status and everything it printed.
std::pair<int, std::string> run(const std::string& command)
{
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return {-1, out};
    std::array<char, 512> buf;
    while (std::fgets(buf.data(), buf.size(), p) != nullptr)
        out += buf.data();
    const int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::uint32_t output_level(const test_board& b, unsigned output)
{
    return file_u32(b.root() / "dev/pio", static_cast<off_t>(pio_level_at(PIO_OUTPUT_GROUP, output - 1)));
}

// Year (since 2000), month, day, hour, minute.
bool clock_shows(const test_board& b, std::array<unsigned, 5> ymd_hm)
{
    for (unsigned i = 0; i < 3; ++i)
        if (b.reg(REF_CLOCK + i) != ymd_hm[i])
            return false;
    // Hour and minute (the weekday in between follows from the date).
    return b.reg(REF_CLOCK + 4) == ymd_hm[3] && b.reg(REF_CLOCK + 5) == ymd_hm[4];
}

struct DocExamples : ::testing::Test {
    std::string registers_md = read_file(fs::path(SOURCE_DIR) / "docs/registers.md");
    test_board board;
    void SetUp() override
    {
        ASSERT_FALSE(registers_md.empty());
        ASSERT_TRUE(board.wait_tcp_ready()) << board.console();
        // The examples read what the gateway has published: the temperature
        // and the radio's first test.
        // The fresh board's 25.0 °C (0x41C80000): a sensor stand-in that a
        // busy host held past three deadlines reads NaN until its next try.
        ASSERT_TRUE(wait_until([&] { return board.reg(REF_TEMPERATURE + 1).value_or(0) == 0x41C8; }, 60s))
            << board.console();
        ASSERT_TRUE(wait_until([&] { return board.reg(REF_RADIO_STATE) == RADIO_ANSWERED; }, 20s)) << board.console();
    }
};

TEST_F(DocExamples, MbpollCommands)
{
    std::istringstream block(localised(code_block(registers_md, "### With mbpoll"), board));
    std::size_t commands = 0;
    for (std::string line; std::getline(block, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        ++commands;
        SCOPED_TRACE(line);
        // Run again when it got no answer in time, as a person would: on a
        // busy host the virtual line can split a request.
        int status = -1;
        std::string out;
        std::tie(status, out) = run(line);
        for (int again = 0; again < 2 && status != 0 && out.find("timed out") != std::string::npos; ++again)
            std::tie(status, out) = run(line);
        ASSERT_EQ(status, 0) << out;
        const bool float_read = line.find("4:float -r 31") != std::string::npos;
        const bool trigger = line.find("-t 4 -r 20") != std::string::npos;
        const bool output = line.find("-t 0 -r 1") != std::string::npos;
        const bool radio = line.find("-t 4 -r 9 ") != std::string::npos;
        if (float_read) {
            EXPECT_NE(out.find("[31]: \t25\n"), std::string::npos) << "not the fresh board's 25.0 C:\n" << out;
        } else if (trigger) {
            EXPECT_TRUE(wait_until([&] { return clock_shows(board, {26, 12, 24, 9, 30}); }, 5s));
        } else if (output) {
            const std::uint32_t want = line.back() == '1' ? 1 : 0;
            EXPECT_TRUE(wait_until([&] { return output_level(board, 1) == want; }, 5s));
        } else if (radio) {
            EXPECT_NE(out.find("[9]: \t1\n"), std::string::npos) << out;
        }
    }
    EXPECT_GE(commands, 8u) << "the mbpoll examples are gone from docs/registers.md";
}

TEST_F(DocExamples, PymodbusScript)
{
    const std::string script = localised(code_block(registers_md, "### With pymodbus"), board);
    ASSERT_NE(script.find("ModbusTcpClient"), std::string::npos) << script;
    const fs::path file = board.root() / "example.py";
    std::ofstream(file) << script;
    // Debian's pymodbus belongs to the system's interpreter.
    const auto [status, out] = run("/usr/bin/python3 " + file.string());
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out, "25.0000 C\n");
    EXPECT_TRUE(wait_until([&] { return clock_shows(board, {26, 12, 24, 9, 30}); }, 5s));
    EXPECT_TRUE(wait_until([&] { return output_level(board, 1) == 1; }, 5s));
}

// Device identification over TLS with pymodbus, run in a directory that
// holds the board's test CA and operator as the example names them.
TEST_F(DocExamples, PymodbusDeviceIdentification)
{
#if !GATEWAY_TLS
    GTEST_SKIP() << "a gateway built without Modbus/TCP Security";
#endif
    std::string script = localised(code_block(registers_md, "#### Device identification with pymodbus"), board);
    ASSERT_NE(script.find("ReadDeviceInformationRequest"), std::string::npos) << script;
    ASSERT_TRUE(board.wait_console("vboard: Modbus/TCP Security (TLS) on port")) << board.console();
    const std::string tls_port = std::to_string(std::atoi(read_file(board.root() / "tls_port").c_str()));
    for (std::size_t at; (at = script.find("port=802")) != std::string::npos;)
        script.replace(at, 8, "port=" + tls_port);
    const fs::path dir = board.root() / "master";
    fs::create_directories(dir);
    const fs::path tls = board.root() / "etc/gateway/tls";
    for (const fs::path& f : {tls / "ca.crt", tls / "clients/operator.crt", tls / "clients/operator.key"})
        fs::copy_file(f, dir / f.filename());
    std::ofstream(dir / "example.py") << script;
    const auto [status, out] = run("cd " + dir.string() + " && /usr/bin/python3 example.py");
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out.rfind("{0: b'Gateway maintainers', 1: b'gateway', 2: b'", 0), 0u) << out;
}

} // namespace
