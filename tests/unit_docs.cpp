// The user docs against the code: the register map's tables and figures in
// docs/registers.md are generated here from common/layout.hpp and from the
// modules themselves and must appear in the doc as generated; the console
// lines in docs/console.md must be exactly the lines the gateway's sources
// print. A change to either side without the other fails here, with a
// message that says which doc line to change.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/layout.hpp"
#include "common/modbus.hpp"
#include "drivers/usart_driver.hpp"
#include "task/modbus_task.hpp"
#include "task/rtu_frame.hpp"
#include "task/tcp_conn.hpp"
#include "support/doc_check.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

std::string pad5(unsigned n)
{
    return fmt("%05u", n);
}

std::string span_of(unsigned first, unsigned last)
{
    return fmt("%u-%u", first, last);
}

// ---- docs/registers.md

struct area_label {
    const reg_area_t& area;
    const char* name;
    const char* access;
};
const area_label AREA_LABELS[] = {
    {COIL_AREA, "Coils", "read and write: fc 1, 5, 15"},
    {STATE_AREA, "Discrete inputs", "read only: fc 2"},
    {INPUT_AREA, "Input registers", "read only: fc 4"},
    {HOLD_AREA, "Holding registers", "read and write: fc 3, 6, 16"},
};

TEST(RegistersDoc, AreasTableIsTheLayout)
{
    const doc d("docs/registers.md");
    std::vector<std::string> want;
    for (const area_label& l : AREA_LABELS) {
        const reg_area_t& a = l.area;
        want.push_back(row({l.name, pad5(a.first) + "-" + pad5(a.last()), span_of(0, a.count - 1u),
                            fmt("%u %s", a.count, a.bits ? "bits" : "registers"), l.access,
                            fmt("%zu-%zu", a.offset, a.end() - 1)}));
    }
    d.expect_table("## Areas", want, "common/layout.hpp (the register areas)");
    d.expect_says(fmt("The FRAM block is %zu bytes long; bytes %zu and up are not used.", FRAM_SIZE, REG_AREAS_END),
                  "FRAM_SIZE, REG_AREAS_END in common/layout.hpp");
    d.expect_says(fmt("The holding-register area has %u registers", HOLD_AREA.count), "HOLD_AREA in common/layout.hpp");
    d.expect_says(fmt("the last is %u.", HOLD_AREA.last()), "HOLD_AREA in common/layout.hpp");
}

TEST(RegistersDoc, CalibrationAreasTable)
{
    const doc d("docs/registers.md");
    const unsigned ai = hold_ref_at(AI_CALIB_OFFSET), ele = hold_ref_at(ELE_CALIB_OFFSET);
    const std::vector<std::string> want = {
        row({"AI calibration", span_of(ai, ele - 1), span_of(HOLD_AREA.address(ai), HOLD_AREA.address(ele - 1)),
             fmt("%zu-%zu", AI_CALIB_OFFSET, ELE_CALIB_OFFSET - 1)}),
        row({"ELE calibration", fmt("%u on", ele), fmt("%u on", HOLD_AREA.address(ele)),
             fmt("%zu on", ELE_CALIB_OFFSET)}),
    };
    d.expect_table("## Calibration areas", want, "AI_CALIB_OFFSET, ELE_CALIB_OFFSET in common/layout.hpp");
}

// What the PDU processor does with every function code, found by asking it.
struct fc_probe : ::testing::Test {
    std::vector<std::uint16_t> image = std::vector<std::uint16_t>(FRAM_SIZE / 2, 0xFFFF);
    std::array<std::uint8_t, MODBUS_MAX_ACK> ack{};
    void SetUp() override { modbus_init(image.data()); }
    std::uint16_t ask(const bytes& req) { return modbus_data(req, ack); }
    // The items a read of 65535 items gives back.
    unsigned read_cap(std::uint8_t fc)
    {
        ask({1, fc, 0, 0, 0xFF, 0xFF});
        if (fc <= 2) {
            unsigned bits = 0;
            for (unsigned i = 0; i < ack[2]; ++i)
                bits += static_cast<unsigned>(std::popcount(ack[3 + i]));
            return bits;
        }
        return ack[2] / 2u;
    }
};

TEST_F(fc_probe, FunctionCodeTableIsWhatTheProcessorServes)
{
    const doc d("docs/registers.md");
    // Items a write can carry: what fits the longest RTU frame (address,
    // fc, address, quantity, count, data, CRC) and the longest MBAP length.
    const std::size_t rtu_data = RTU_MAX_FRAME - 9, tcp_data = MBAP_LEN_MAX - 7;
    // Asked before the probes below write coil 1 off.
    const unsigned bit_cap = read_cap(1);
    const std::map<unsigned, std::string> items = {
        {1, fmt("0-%u; more is served as %u", read_cap(1), read_cap(1))},
        {2, fmt("0-%u; more is served as %u", read_cap(2), read_cap(2))},
        {3, fmt("0-%u; more is served as %u", read_cap(3), read_cap(3))},
        {4, fmt("0-%u; more is served as %u", read_cap(4), read_cap(4))},
        {5, "1, value FF00 (on) or 0000 (off)"},
        {6, "1"},
        {15, fmt("what fits a request: %zu over RTU, %zu over TCP", rtu_data * 8, tcp_data * 8)},
        {16, fmt("what fits a request: %zu over RTU, %zu over TCP", rtu_data / 2, tcp_data / 2)},
    };
    std::set<unsigned> served;
    for (unsigned fc = 0; fc < 256; ++fc)
        if (ask({1, static_cast<std::uint8_t>(fc), 0, 0, 0, 0, 0}) != 0)
            served.insert(fc);
    std::set<unsigned> described;
    for (const auto& [fc, text] : items)
        described.insert(fc);
    ASSERT_EQ(served, described) << "the PDU processor serves other function codes than this test describes: "
                                    "update the table in tests/unit_docs.cpp and in docs/registers.md";
    EXPECT_EQ(ask({1, 5, 0, 0, 0x12, 0x34}), 0) << "write single coil takes other values now";

    std::map<std::string, std::string> want;
    for (const auto& [fc, text] : items)
        want[std::to_string(fc)] = text;
    d.expect_column("## Function codes", 2, want, "the PDU processor (common/modbus.cpp)");
    d.expect_says(fmt("The cap on bit reads is\n  %u, not 2048", bit_cap), "the PDU processor's bit-read cap");
}

TEST(RegistersDoc, UnsupportedFunctionCodeExampleOverTcp)
{
    const doc d("docs/registers.md");
    const bytes req = {0x00, 0x07, 0x00, 0x00, 0x00, 0x02, 0x01, 0x2B};
    std::array<std::uint8_t, TCP_BUF_SIZE> out{};
    std::vector<std::uint16_t> image(FRAM_SIZE / 2, 0);
    modbus_init(image.data());
    const modbus_ack_t a = make_modbus_ack(req, out);
    ASSERT_EQ(a.consumed, req.size());
    d.expect_says("the request `" + hex(req) + "`", "the example request");
    d.expect_says("is answered by `" + hex(bytes(out.begin(), out.begin() + a.produced)) + "`",
                  "make_modbus_ack (task/tcp_conn.cpp)");
}

// Every reference the gateway uses, and its protocol address.
std::map<std::string, std::string> used_references()
{
    std::map<std::string, std::string> refs;
    auto add = [&](const reg_area_t& a, unsigned ref) { refs[pad5(ref)] = std::to_string(a.address(ref)); };
    for (unsigned i = 0; i < IO_LINES; ++i) {
        add(COIL_AREA, REF_OUTPUTS + i);
        add(STATE_AREA, REF_INPUTS + i);
        add(HOLD_AREA, REF_INPUT_WORDS + i);
    }
    add(HOLD_AREA, REF_RADIO_STATE);
    for (unsigned i = 0; i < CLOCK_FIELDS; ++i) {
        add(HOLD_AREA, REF_CLOCK + i);
        add(HOLD_AREA, REF_CLOCK_NEW + i);
    }
    add(HOLD_AREA, REF_CLOCK_SET);
    add(HOLD_AREA, REF_TEMPERATURE);
    add(HOLD_AREA, REF_TEMPERATURE + 1u);
    return refs;
}

TEST(RegistersDoc, UsedReferencesTableIsThePublishedLayout)
{
    const doc d("docs/registers.md");
    d.expect_column("## Registers the gateway uses", 1, used_references(),
                    "the published references in common/layout.hpp");
    const std::string where = "the published references in common/layout.hpp";
    d.expect_says(fmt("Coils %s-%s drive outputs 1-%u", pad5(REF_OUTPUTS).c_str(),
                      pad5(REF_OUTPUTS + IO_LINES - 1).c_str(), IO_LINES), where);
    d.expect_says(fmt("discrete inputs %u-%u (function code 2)", REF_INPUTS, REF_INPUTS + IO_LINES - 1), where);
    d.expect_says(fmt("%u-%u (function code 3)", REF_INPUT_WORDS, REF_INPUT_WORDS + IO_LINES - 1), where);
    d.expect_says(fmt("### The radio module state, %u", REF_RADIO_STATE), where);
    d.expect_says(fmt("**%u** means the module answered", RADIO_ANSWERED), where);
    d.expect_says(fmt("**%u** means it did\nnot", RADIO_REINIT), where);
    d.expect_says(fmt("### The clock, %u-%u", REF_CLOCK, REF_CLOCK + CLOCK_FIELDS - 1), where);
    d.expect_says(fmt("### Setting the clock, %u-%u", REF_CLOCK_SET, REF_CLOCK_NEW + CLOCK_FIELDS - 1), where);
    d.expect_says(fmt("Write the new local time to %u-%u", REF_CLOCK_NEW, REF_CLOCK_NEW + CLOCK_FIELDS - 1), where);
    d.expect_says(fmt("(function code 16 at protocol address %u)", HOLD_AREA.address(REF_CLOCK_NEW)), where);
    d.expect_says(fmt("(function code\n   6 at protocol address %u)", HOLD_AREA.address(REF_CLOCK_SET)), where);
    d.expect_says(fmt("### The temperature, %u-%u", REF_TEMPERATURE, REF_TEMPERATURE + 1), where);
    d.expect_says(fmt("value = bit pattern (%u × 65536 + %u)", REF_TEMPERATURE + 1, REF_TEMPERATURE), where);
}

TEST(RegistersDoc, TemperatureExamplesAreTheFloatsBitPatterns)
{
    const doc d("docs/registers.md");
    std::map<std::string, std::string> want;
    for (float t : {25.0f, -12.5f, 21.0625f, 0.0f}) {
        const auto bits = std::bit_cast<std::uint32_t>(t);
        const unsigned lo = bits & 0xFFFFu, hi = bits >> 16;
        std::string name = t == 0.0f ? "no sensor" : fmt("%g °C", static_cast<double>(t));
        if (t == std::floor(t) && t != 0.0f)
            name = fmt("%.1f °C", static_cast<double>(t));
        want[name] = row({fmt("0x%04X (%u)", lo, lo), fmt("0x%04X (%u)", hi, hi), fmt("0x%08X", bits)});
    }
    d.expect_rows(fmt("### The temperature, %u-%u", REF_TEMPERATURE, REF_TEMPERATURE + 1), want, "the float's bit pattern, low word first");
    // What a master reading the words the other way round gets for 25.0.
    const auto swapped = std::bit_cast<float>(std::rotl(std::bit_cast<std::uint32_t>(25.0f), 16));
    d.expect_says(fmt("reads nonsense such as %.1e for 25.0 °C", static_cast<double>(swapped)), "the swapped words");
    // The sensor's step: 12-bit conversion, the register's top 12 bits.
    d.expect_says("steps of 0.0625 °C", "the TMP100's 12-bit resolution");
}

TEST(RegistersDoc, SerialSettingsAreTheDrivers)
{
    const doc d("docs/registers.md");
    usart_cfg_t cfg;
    usart_set_default(&cfg);
    usart_stty_t cmd;
    usart_stty_args(cmd, "/dev/ttyS1", cfg);
    std::array<char, 512> line{};
    usart_stty_line(cmd, line);
    std::set<std::string> words;
    for (const char* w : cmd.argv)
        if (w != nullptr)
            words.insert(w);
    const unsigned data_bits = words.count("cs8") ? 8 : words.count("cs7") ? 7 : words.count("cs6") ? 6 : 5;
    const bool parity = !words.count("-parenb");
    const unsigned stop_bits = words.count("cstopb") ? 2 : 1;
    const std::map<std::string, std::string> want = {
        {"speed", fmt("%u bit/s", static_cast<unsigned>(cfg.baud))},
        {"data bits", std::to_string(data_bits)},
        {"parity", parity ? (words.count("parodd") ? "odd" : "even") : "none"},
        {"stop bits", std::to_string(stop_bits)},
        {"flow control", words.count("-crtscts") ? "none" : "RTS/CTS"},
    };
    d.expect_column("## Serial lines", 1, want, "usart_set_default and the stty command (drivers/usart_driver.cpp)");
    d.expect_says(std::string("`") + line.data() + "`", "the stty command of drivers/usart_driver.cpp");

    const unsigned bits = 1 + data_bits + (parity ? 1 : 0) + stop_bits;
    d.expect_says(fmt("%u µs at %u bit/s\n  with %u bits a character (above 19200 bit/s a fixed %u µs)",
                      rtu_silence_us(cfg.baud, bits), static_cast<unsigned>(cfg.baud), bits,
                      rtu_silence_us(38400, bits)),
                  "rtu_silence_us (task/rtu_frame.cpp)");
    d.expect_says(fmt("is held for up to %u ms", RTU_HOLD_US / 1000), "RTU_HOLD_US (task/rtu_frame.hpp)");
    d.expect_says(fmt("A frame has at most %zu bytes", RTU_MAX_FRAME), "RTU_MAX_FRAME (task/rtu_frame.hpp)");
    const bytes read1 = {1, 3, 0, 0, 0, 1, 0x84, 0x0A};
    d.expect_says(fmt("(%zu bytes for codes 1-6", rtu_request_length(read1)), "rtu_request_length");
}

TEST(RegistersDoc, TcpFigures)
{
    const doc d("docs/registers.md");
    d.expect_says(fmt("Up to %zu connections at once", TCP_MAX_CONN), "TCP_MAX_CONN (task/modbus_task.hpp)");
    d.expect_says(fmt("The MBAP length field must be %u-%u", MBAP_LEN_MIN, MBAP_LEN_MAX), "task/tcp_conn.hpp");
}

} // namespace
