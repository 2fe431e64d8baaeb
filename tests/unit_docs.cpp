// The user docs against the code: the register map's tables and figures in
// docs/registers.md are generated here from common/layout.hpp and from the
// modules themselves and must appear in the doc as generated; the console
// lines in docs/console.md must be exactly the lines the gateway's sources
// print. A change to either side without the other fails here, with a
// message that says which doc line to change.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/console.hpp"
#include "common/layout.hpp"
#include "common/lib_timer.hpp"
#if GATEWAY_TLS
#include "task/tls_pool.hpp"
#endif
#include "common/modbus.hpp"
#include "drivers/board.hpp"
#include "drivers/tmp100_driver.hpp"
#include "drivers/usart_driver.hpp"
#include "support/doc_check.hpp"
#include "task/modbus_task.hpp"
#include "task/rtu_frame.hpp"
#include "task/tcp_conn.hpp"
#include "task/tcp_engine.hpp"
#include "task/zb_proto.hpp"
#include "task/zb_task.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

// Five digits with leading zeros, as the docs write references: 1 becomes 00001, while 40031 stays
// as it is.
std::string pad5(unsigned n)
{
    return fmt("%05u", n);
}

// Both ends are included, so callers pass the last item and not the count.
std::string span_of(unsigned first, unsigned last)
{
    return fmt("%u-%u", first, last);
}

// ---- docs/registers.md

struct area_label {
    // Joins one area of the layout with the words the doc uses for it. The area is held by
    // reference, so the numbers are the layout's own; only name and access are written by hand.
    const reg_area_t& area;
    const char* name;
    const char* access;
};
// The rows reach the table check in this order.
const area_label AREA_LABELS[] = {
    {COIL_AREA, "Coils", "read and write: fc 1, 5, 15"},
    {STATE_AREA, "Discrete inputs", "read only: fc 2"},
    {INPUT_AREA, "Input registers", "read only: fc 4"},
    {HOLD_AREA, "Holding registers", "read and write: fc 3, 6, 16"},
};

// Changing an area's start, size or place in common/layout.hpp changes the expected rows, so the
// doc has to follow in the same change.
TEST(RegistersDoc, AreasTableIsTheLayout)
{
    const doc d("docs/registers.md");
    std::vector<std::string> want;
    for (const area_label& l : AREA_LABELS) {
        const reg_area_t& a = l.area;
        // The cells are name, references, protocol addresses counted from 0, size, access and
        // bytes. Addresses end at count - 1, and end() is one past the last byte, hence its - 1.
        want.push_back(row({l.name, pad5(a.first) + "-" + pad5(a.last()), span_of(0, a.count - 1u),
                            fmt("%u %s", a.count, a.bits ? "bits" : "registers"), l.access,
                            fmt("%zu-%zu", a.offset, a.end() - 1)}));
    }
    d.expect_table("## Areas", want, "common/layout.hpp (the register areas)");
    // REG_AREAS_END is itself the first unused byte, so it appears in the sentence without a - 1.
    d.expect_says(fmt("The FRAM block is %zu bytes long; bytes %zu and up are not used.", FRAM_SIZE, REG_AREAS_END),
                  "FRAM_SIZE, REG_AREAS_END in common/layout.hpp");
    d.expect_says(fmt("The holding-register area has %u registers", HOLD_AREA.count), "HOLD_AREA in common/layout.hpp");
    d.expect_says(fmt("the last is %u.", HOLD_AREA.last()), "HOLD_AREA in common/layout.hpp");
}

TEST(RegistersDoc, CalibrationAreasTable)
{
    const doc d("docs/registers.md");
    // Turns the two byte offsets into the holding references that lie there. The first area has no
    // end of its own in the layout: it runs up to the reference before the second one starts, and
    // the second is given as open-ended.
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
    // All ones, so that each coil, input or register inside an area reads as set. read_cap relies
    // on this when it counts bits, and the address check further down when it looks for a 0.
    std::vector<std::uint16_t> image = std::vector<std::uint16_t>(FRAM_SIZE / 2, 0xFFFF);
    std::array<std::uint8_t, MODBUS_MAX_ACK> ack{};
    // googletest builds a new fixture for each test, so a write made by one test does not show in
    // the next.
    void SetUp() override { modbus_init(image.data()); }
    // Returns the length of the answer, 0 when the processor gives none. The answer stays in ack
    // until the next call, and that is where callers read it.
    std::uint16_t ask(const bytes& req) { return modbus_data(req, ack); }
    // The items a read of 65535 items gives back.
    unsigned read_cap(std::uint8_t fc)
    {
        // Unit 1, the code, address 0 and quantity FFFF. In the answer, ack[2] is the byte count
        // and the data starts at ack[3].
        ask({1, fc, 0, 0, 0xFF, 0xFF});
        if (fc <= 2) {
            // The byte count of a bit read is rounded up to whole bytes, so it cannot give the
            // exact number of items. The ones are counted instead, which is right only as long as
            // the bits read are all 1 in the image.
            unsigned bits = 0;
            for (unsigned i = 0; i < ack[2]; ++i)
                bits += static_cast<unsigned>(std::popcount(ack[3 + i]));
            return bits;
        }
        // Registers take two bytes each, so here the byte count is enough.
        return ack[2] / 2u;
    }
};

// The served codes are found by trying all of them, and the caps by asking for too much, so this
// table follows the processor's behavior and not its constants.
TEST_F(fc_probe, FunctionCodeTableIsWhatTheProcessorServes)
{
    const doc d("docs/registers.md");
    // Items a write can carry: what fits the longest RTU frame (address,
    // fc, address, quantity, count, data, CRC) and the longest MBAP length.
    const std::size_t rtu_data = RTU_MAX_FRAME - 9, tcp_data = MBAP_LEN_MAX - 7;
    // Asked before the probes below write coil 1 off.
    const unsigned bit_cap = read_cap(1);
    // The write rows turn bytes of data into items, eight coils to a byte and two bytes to a
    // register. A 257-byte RTU frame would leave 257 - 9 = 248 bytes, which is 1984 coils or 124
    // registers.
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
    // Tries all 256 codes with the same request of zeros after the code. It is long enough for
    // multiple writes to find their byte count, and to write single coil it means value 0000,
    // which is carried out.
    std::set<unsigned> served;
    for (unsigned fc = 0; fc < 256; ++fc)
        if (ask({1, static_cast<std::uint8_t>(fc), 0, 0, 0, 0, 0}) != 0)
            served.insert(fc);
    std::set<unsigned> described;
    for (const auto& [fc, text] : items)
        described.insert(fc);
    // Stops the test on a difference, because the column check below would then hold the doc to a
    // table that is itself out of date.
    ASSERT_EQ(served, described) << "the PDU processor serves other function codes than this test describes: "
                                    "update the table in tests/unit_docs.cpp and in docs/registers.md";
    // 1234 is neither FF00 nor 0000; getting no answer is what the text of row 5 rests on.
    EXPECT_EQ(ask({1, 5, 0, 0, 0x12, 0x34}), 0) << "write single coil takes other values now";

    std::map<std::string, std::string> want;
    for (const auto& [fc, text] : items)
        want[std::to_string(fc)] = text;
    d.expect_column("## Function codes", 2, want, "the PDU processor (common/modbus.cpp)");
    // Uses the cap measured before the probes. Probing code 5 has cleared coil 1 by now, so
    // counting ones again would come out one short.
    d.expect_says(fmt("The cap on bit reads is\n  %u, not 2048", bit_cap), "the PDU processor's bit-read cap");
}

TEST(RegistersDoc, UnsupportedFunctionCodeExampleOverTcp)
{
    const doc d("docs/registers.md");
    // MBAP header with transaction 7, protocol 0 and length 2, then unit 1 and function code 2B
    // with nothing after it.
    const bytes req = {0x00, 0x07, 0x00, 0x00, 0x00, 0x02, 0x01, 0x2B};
    std::array<std::uint8_t, TCP_BUF_SIZE> out{};
    std::vector<std::uint16_t> image(FRAM_SIZE / 2, 0);
    modbus_init(image.data());
    const modbus_ack_t a = make_modbus_ack(req, out);
    // The whole request must be taken as one frame, or the answer quoted in the doc would belong
    // to something shorter.
    ASSERT_EQ(a.consumed, req.size());
    d.expect_says("the request `" + hex(req) + "`", "the example request");
    d.expect_says("is answered by `" + hex(bytes(out.begin(), out.begin() + a.produced)) + "`",
                  "make_modbus_ack (task/tcp_conn.cpp)");
}

// The doc shows the same read over both transports. Request and answer are built here and compared
// as hex, so a change of address, word order or framing shows up as a different example.
TEST(RegistersDoc, TemperatureOnTheWire)
{
    const doc d("docs/registers.md");
    std::vector<std::uint16_t> image(FRAM_SIZE / 2, 0);
    modbus_init(image.data());
    write_reg_f(REF_TEMPERATURE, 25.0f, 0); // as the main cycle writes it
    const std::uint16_t addr = HOLD_AREA.address(REF_TEMPERATURE);
    // Unit 1, function code 3, the address high byte first, and two registers, because the float
    // takes a pair.
    bytes rtu = {1, 3, static_cast<std::uint8_t>(addr >> 8), static_cast<std::uint8_t>(addr), 0, 2};
    // Covers the six bytes before it. CRC16 returns the pair so that its high byte goes on the
    // line first; the other order would not be a valid frame.
    const std::uint16_t crc = CRC16(rtu.data(), static_cast<std::uint16_t>(rtu.size()));
    rtu.push_back(static_cast<std::uint8_t>(crc >> 8));
    rtu.push_back(static_cast<std::uint8_t>(crc));
    std::array<std::uint8_t, MODBUS_MAX_ACK_RTU> ack{};
    const std::uint16_t n = modbus_data_rtu(rtu, ack);
    d.expect_says("request   " + hex(rtu) + "\nanswer    " + hex(bytes(ack.begin(), ack.begin() + n)),
                  "modbus_data_rtu on an image holding 25.0");

    // The same read for TCP: transaction 1, and length 6 for the unit id and the five bytes after
    // it. There is no CRC, as TCP frames carry none.
    const bytes tcp = {0, 1, 0, 0, 0, 6, 1, 3, static_cast<std::uint8_t>(addr >> 8), static_cast<std::uint8_t>(addr),
                       0, 2};
    std::array<std::uint8_t, TCP_BUF_SIZE> out{};
    const modbus_ack_t a = make_modbus_ack(tcp, out);
    d.expect_says("request   " + hex(tcp) + "\nanswer    " + hex(bytes(out.begin(), out.begin() + a.produced)),
                  "make_modbus_ack on an image holding 25.0");
}

// Every reference the gateway uses, and its protocol address.
std::map<std::string, std::string> used_references()
{
    // Keyed by the zero-padded reference, the form the doc's first column has.
    std::map<std::string, std::string> refs;
    // The area is passed along because the same offset means another protocol address in each: a
    // reference is only turned into an address by the area it belongs to.
    auto add = [&](const reg_area_t& a, unsigned ref) { refs[pad5(ref)] = std::to_string(a.address(ref)); };
    // Each line appears three times: as a coil for the output, as a discrete input, and as a
    // holding register that repeats the input for masters reading words.
    for (unsigned i = 0; i < IO_LINES; ++i) {
        add(COIL_AREA, REF_OUTPUTS + i);
        add(STATE_AREA, REF_INPUTS + i);
        add(HOLD_AREA, REF_INPUT_WORDS + i);
    }
    add(HOLD_AREA, REF_RADIO_STATE);
    // The clock as read and the new time to be set have the same number of fields, so one loop
    // covers both blocks.
    for (unsigned i = 0; i < CLOCK_FIELDS; ++i) {
        add(HOLD_AREA, REF_CLOCK + i);
        add(HOLD_AREA, REF_CLOCK_NEW + i);
    }
    add(HOLD_AREA, REF_CLOCK_SET);
    add(HOLD_AREA, REF_TEMPERATURE);
    // The second half of the float, in the register after the first.
    add(HOLD_AREA, REF_TEMPERATURE + 1u);
    return refs;
}

// The table is checked as a column. The sentences around it quote the same figures in prose, which
// the column check does not see, so each has its own check below.
TEST(RegistersDoc, UsedReferencesTableIsThePublishedLayout)
{
    const doc d("docs/registers.md");
    d.expect_column("## Registers the gateway uses", 1, used_references(),
                    "the published references in common/layout.hpp");
    const std::string where = "the published references in common/layout.hpp";
    // IO_LINES is a count, so the last line is at the first reference + IO_LINES - 1; the sentence
    // about unused inputs begins one further on.
    d.expect_says(fmt("Coils %s-%s drive outputs 1-%u", pad5(REF_OUTPUTS).c_str(),
                      pad5(REF_OUTPUTS + IO_LINES - 1).c_str(), IO_LINES),
                  where);
    d.expect_says(fmt("discrete inputs %u-%u (function code 2)", REF_INPUTS, REF_INPUTS + IO_LINES - 1), where);
    d.expect_says(fmt("%u-%u (function code 3)", REF_INPUT_WORDS, REF_INPUT_WORDS + IO_LINES - 1), where);
    d.expect_says(fmt("or discrete inputs %u and up", REF_INPUTS + IO_LINES), where);
    d.expect_says(
        fmt("Holding register %u is protocol address %u", REF_TEMPERATURE, HOLD_AREA.address(REF_TEMPERATURE)), where);
    d.expect_says(fmt("### The radio module state, %u", REF_RADIO_STATE), where);
    d.expect_says(fmt("**%u** means the module answered", RADIO_ANSWERED), where);
    d.expect_says(fmt("**%u** means it did\nnot", RADIO_REINIT), where);
    d.expect_says(fmt("### The clock, %u-%u", REF_CLOCK, REF_CLOCK + CLOCK_FIELDS - 1), where);
    d.expect_says(fmt("### Setting the clock, %u-%u", REF_CLOCK_SET, REF_CLOCK_NEW + CLOCK_FIELDS - 1), where);
    d.expect_says(fmt("Write the new local time to %u-%u", REF_CLOCK_NEW, REF_CLOCK_NEW + CLOCK_FIELDS - 1), where);
    d.expect_says(fmt("(function code 16 at protocol address %u)", HOLD_AREA.address(REF_CLOCK_NEW)), where);
    // The set register is written alone with code 6, while the new time above goes in one code 16
    // write. Both steps are quoted with protocol addresses, since that is what a master sends.
    d.expect_says(fmt("(function code\n   6 at protocol address %u)", HOLD_AREA.address(REF_CLOCK_SET)), where);
    d.expect_says(fmt("### The temperature, %u-%u", REF_TEMPERATURE, REF_TEMPERATURE + 1), where);
    d.expect_says(fmt("value = bit pattern (%u × 65536 + %u)", REF_TEMPERATURE + 1, REF_TEMPERATURE), where);
}

// Builds each example row from the float itself. 25.0 is 0x41C80000, so its row reads 0x0000 (0)
// for the low word and 0x41C8 (16840) for the high one.
TEST(RegistersDoc, TemperatureExamplesAreTheFloatsBitPatterns)
{
    const doc d("docs/registers.md");
    std::map<std::string, std::string> want;
    for (float t : {25.0f, -12.5f, 21.0625f, TMP100_NO_READING}) {
        const auto bits = std::bit_cast<std::uint32_t>(t);
        const unsigned lo = bits & 0xFFFFu, hi = bits >> 16;
        std::string name = fmt("%g °C", static_cast<double>(t)), pattern = fmt("0x%08X", bits);
        // %g drops the fraction of a whole number and would print 25, while the doc has 25.0.
        // Values such as 21.0625 keep what %g gives them.
        if (t == std::floor(t))
            name = fmt("%.1f °C", static_cast<double>(t));
        // Tested apart because NaN is unequal to itself, so the whole-number test above does not
        // catch it, and its printed form is not what the doc calls it.
        if (std::isnan(t)) {
            name = "no reading";
            pattern += " (NaN)";
        }
        // The low word comes first because it is the one in the lower register.
        want[name] = row({fmt("0x%04X (%u)", lo, lo), fmt("0x%04X (%u)", hi, hi), pattern});
    }
    d.expect_rows(fmt("### The temperature, %u-%u", REF_TEMPERATURE, REF_TEMPERATURE + 1), want,
                  "the float's bit pattern, low word first");
    const auto none = std::bit_cast<std::uint32_t>(TMP100_NO_READING);
    d.expect_says(fmt("(bit pattern\n0x%08X: %u = 0x%04X, %u = 0x%04X)", none, REF_TEMPERATURE, none & 0xFFFFu,
                      REF_TEMPERATURE + 1, none >> 16),
                  "TMP100_NO_READING (drivers/tmp100_driver.hpp)");
    // What a master reading the words the other way round gets for 25.0.
    const auto swapped = std::bit_cast<float>(std::rotl(std::bit_cast<std::uint32_t>(25.0f), 16));
    // With its halves swapped 25.0 becomes 0x000041C8, which read as a float is about 2.4e-41. The
    // sentence warns masters with the other word order of just that figure.
    d.expect_says(fmt("reads nonsense such as %.1e for 25.0 °C", static_cast<double>(swapped)), "the swapped words");
    // The sensor's step: 12-bit conversion, the register's top 12 bits.
    d.expect_says("steps of 0.0625 °C", "the TMP100's 12-bit resolution");
}

// Reads the settings back out of the stty command built from the defaults, so the doc is held to
// what is applied to the port and not only to the configuration struct.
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
    // Unused entries of argv are null and must be skipped before a string is made of them.
    for (const char* w : cmd.argv)
        if (w != nullptr)
            words.insert(w);
    // Falls through to 5 when none of cs8, cs7 and cs6 is among the words.
    const unsigned data_bits = words.count("cs8") ? 8 : words.count("cs7") ? 7 : words.count("cs6") ? 6 : 5;
    // Counts as parity unless it is switched off by word, so a command that stopped saying -parenb
    // would fail against a doc that says none.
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

    // Bits on the line for one character: a start bit, the data, a parity bit if there is one, and
    // the stop bits. With 8 data bits, no parity and 1 stop bit that is 10.
    const unsigned bits = 1 + data_bits + (parity ? 1 : 0) + stop_bits;
    d.expect_says(fmt("%u µs at %u bit/s\n  with %u bits a character (above 19200 bit/s a fixed %u µs)",
                      rtu_silence_us(cfg.baud, bits), static_cast<unsigned>(cfg.baud), bits,
                      rtu_silence_us(38400, bits)),
                  "rtu_silence_us (task/rtu_frame.cpp)");
    d.expect_says(fmt("is held for up to %u ms", RTU_HOLD_US / 1000), "RTU_HOLD_US (task/rtu_frame.hpp)");
    d.expect_says(fmt("A frame has at most %zu bytes", RTU_MAX_FRAME), "RTU_MAX_FRAME (task/rtu_frame.hpp)");
    // A read of one register with its CRC: unit, code, two bytes each of address and quantity, and
    // two of CRC, 8 bytes in all. The length comes from the function that frames requests on the
    // line.
    const bytes read1 = {1, 3, 0, 0, 0, 1, 0x84, 0x0A};
    d.expect_says(fmt("(%zu bytes for codes 1-6", rtu_request_length(read1)), "rtu_request_length");
}

TEST(RegistersDoc, TcpFigures)
{
    const doc d("docs/registers.md");
    d.expect_says(fmt("Up to %zu connections at once", TCP_MAX_CONN), "TCP_MAX_CONN (task/modbus_task.hpp)");
    d.expect_says(fmt("The MBAP length field must be %u-%u", MBAP_LEN_MIN, MBAP_LEN_MAX), "task/tcp_conn.hpp");
}

// ---- docs/console.md: every line the gateway's sources print.

namespace fs = std::filesystem;

// The gateway's own sources: main.cpp and everything under task/, common/
// and drivers/, so that a new module's lines are found without telling.
std::vector<fs::path> gateway_sources()
{
    // main.cpp is named by hand because it lies outside the directories walked below.
    std::vector<fs::path> files = {fs::path(SOURCE_DIR) / "main.cpp"};
    for (const char* dir : {"task", "common", "drivers"})
        for (const auto& e : fs::recursive_directory_iterator(fs::path(SOURCE_DIR) / dir))
            if (e.path().extension() == ".cpp" || e.path().extension() == ".hpp")
                files.push_back(e.path());
    // Directory iteration has no fixed order. Sorting makes the first site of a line, which is the
    // one reported, the same on each run.
    std::sort(files.begin(), files.end());
    return files;
}

// The source with comments blanked out (line breaks kept, so offsets still
// give line numbers); string and character literals are left alone.
std::string strip_comments(const std::string& s)
{
    // Starts as a copy in which comment characters are overwritten one for one, so the length
    // stays equal and an offset here is an offset in the file.
    std::string out = s;
    // A comment opener inside a string is not a comment, and a quote inside a comment opens no
    // string. The scan has to know which of these it is in at each character.
    enum class in { code, line_comment, block_comment, string, character } st = in::code;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // next is a NUL at the last character, so looking ahead does not run past the end.
        const char c = s[i], next = i + 1 < s.size() ? s[i + 1] : '\0';
        switch (st) {
        case in::code:
            // Only the first character of the opener is blanked here; the next round blanks the
            // second, already in the comment's state.
            if (c == '/' && next == '/')
                st = in::line_comment, out[i] = ' ';
            else if (c == '/' && next == '*')
                st = in::block_comment, out[i] = ' ';
            else if (c == '"')
                st = in::string;
            else if (c == '\'')
                st = in::character;
            break;
        case in::line_comment:
            if (c == '\n')
                st = in::code;
            else
                out[i] = ' ';
            break;
        case in::block_comment:
            // Blanks both characters of the closer and steps over the slash, which could otherwise
            // be taken for the start of another comment.
            if (c == '*' && next == '/')
                out[i] = out[i + 1] = ' ', ++i, st = in::code;
            else if (c != '\n')
                out[i] = ' ';
            break;
        case in::string:
        case in::character:
            // Skips the escaped character, so that an escaped quote does not end the literal.
            if (c == '\\')
                ++i;
            else if (c == (st == in::string ? '"' : '\''))
                st = in::code;
            break;
        }
    }
    return out;
}

// The arguments of the call whose '(' is at open, split at top-level commas.
std::vector<std::string> call_args(const std::string& s, std::size_t open)
{
    // Begins with one empty argument, so a call without arguments gives a single empty string and
    // not an empty vector.
    std::vector<std::string> args(1);
    int depth = 0;
    for (std::size_t i = open; i < s.size(); ++i) {
        const char c = s[i];
        // Literals are copied whole, so commas and brackets in them do not count. printf("a,
        // (%d)", x) gives two arguments, the literal with its quotes and x.
        if (c == '"' || c == '\'') {
            const std::size_t start = i;
            for (++i; i < s.size() && s[i] != c; ++i)
                if (s[i] == '\\')
                    ++i;
            args.back() += s.substr(start, i - start + 1);
            continue;
        }
        // Only the call's own opening bracket is dropped. Nested ones are kept as text and raise
        // the depth, so f(g(a, b), c) gives g(a, b) and c.
        if (c == '(' || c == '[' || c == '{') {
            if (depth++ == 0)
                continue;
        } else if (c == ')' || c == ']' || c == '}') {
            // Back at depth 0 the call's own closing bracket has been reached, and what follows it
            // is not looked at.
            if (--depth == 0)
                break;
        } else if (c == ',' && depth == 1) {
            args.emplace_back();
            continue;
        }
        args.back() += c;
    }
    // Trimmed so that an argument can be compared with INDIRECT word for word, wherever the call
    // was wrapped.
    for (std::string& a : args)
        a = trim(a);
    return args;
}

// The text of an argument made only of string literals; false for anything else.
bool literal_text(const std::string& arg, std::string& text)
{
    text.clear();
    std::size_t i = 0;
    bool any = false;
    while (i < arg.size()) {
        // Blanks and line breaks between literals are passed over, because the compiler joins
        // neighboring literals into one text as this does.
        if (std::isspace(static_cast<unsigned char>(arg[i]))) {
            ++i;
            continue;
        }
        // A name, a number or a macro ends the attempt. text may hold a part by then, so callers
        // use it only when the result is true.
        if (arg[i] != '"')
            return false;
        for (++i; i < arg.size() && arg[i] != '"'; ++i) {
            if (arg[i] != '\\') {
                text += arg[i];
                continue;
            }
            // Decodes the line end and the tab; after any other backslash the character itself is
            // taken, which is right for an escaped quote or backslash.
            const char e = arg[++i];
            text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        }
        ++i;
        any = true;
    }
    // False for an empty argument, which holds no literal at all.
    return any;
}

// A printed text as the docs write it: every conversion a placeholder "…",
// the line end dropped.
std::string normalized(std::string text)
{
    // Matches a whole conversion with its flags, width, precision and length, so "recv
    // rs485-%d:%d\n" becomes "recv rs485-…:…".
    static const std::regex conversion(R"(%[-+ #0]*[0-9*]*(\.[0-9*]+)?(hh|h|ll|l|z|j|t|L)?[diouxXeEfgGcsp])");
    text = std::regex_replace(text, conversion, "…");
    text = std::regex_replace(text, std::regex("%%"), "%");
    // The docs list lines without their line end, and puts has none in its text anyway.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// A line of docs/console.md's table: backticks off, "<...>" placeholders "…".
std::string doc_normalized(std::string text)
{
    // Takes the backticks off only when both are there. With its angle-bracket words replaced too,
    // a doc row has the form normalized gives the code's text, and the two can be compared as
    // strings.
    if (text.size() >= 2 && text.front() == '`' && text.back() == '`')
        text = text.substr(1, text.size() - 2);
    return std::regex_replace(text, std::regex("<[^<>]+>"), "…");
}

// What is known of a printed text: enough to check the doc's stream column and to point at the
// code in a failure message.
struct console_line {
    std::string stream; // stdout or stderr
    std::string where;  // file:line of the first site
};

// A print whose text is not a literal, and where its texts come from.
struct indirect_site {
    const char* file;       // under the source tree
    // Compared as a whole string with the trimmed argument, so renaming the variable at the print
    // site calls for a change here.
    const char* argument;   // the text argument as written
    // Selects how scan_console_lines collects the texts. It acts on usart_stty_line and SERVICES;
    // for the print_bytes entry it adds nothing at the site, since the texts are read from the
    // calls of that helper.
    const char* texts_from; // how the check finds its texts
};
// Print sites whose text the scan cannot read from the call itself.
constexpr indirect_site INDIRECT[] = {
    // The stty command line of a first open, built by usart_stty_line.
    {"drivers/usart_driver.cpp", "line.data()", "usart_stty_line"},
    // The radio exchanges, built by print_bytes from the tags it is called with.
    {"task/zb_task.cpp", "line.data()", "print_bytes calls"},
    // The thread-start failures: the formats of the SERVICES table.
    {"task/task.cpp", "s.failure", "SERVICES"},
};

// A file that cannot be opened gives an empty string and no error, so a check that depends on a
// file has to make sure it found something in it.
std::string slurp(const fs::path& p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::size_t line_of(const std::string& s, std::size_t at)
{
    return static_cast<std::size_t>(std::count(s.begin(), s.begin() + static_cast<long>(at), '\n')) + 1;
}

// Every console line of the gateway, by normalized text. Sites the scan
// cannot read fail the test unless INDIRECT names them.
std::map<std::string, console_line> scan_console_lines()
{
    std::map<std::string, console_line> lines;
    // Collects the INDIRECT entries met during the scan, so that entries without a print site can
    // be reported at the end.
    std::set<std::string> indirect_seen;
    // emplace keeps an entry that is already there: a text printed in several places is reported
    // with the stream and place of its first site.
    auto add = [&](const std::string& text, const std::string& stream, const std::string& where) {
        lines.emplace(normalized(text), console_line{stream, where});
    };
    // print, puts and perror of the C library; helpers of the gateway's own
    // that print (print_bytes, ...); stream output and writes to 1 or 2.
    static const std::regex call(
        R"(\b(?:(std|console)::)?(printf|fprintf|dprintf|puts|fputs|perror|[A-Za-z_]*print_[A-Za-z_]*)\s*\()");
    // Prints that go round the console module altogether. Their text is not analyzed; each match
    // is a failure.
    static const std::regex raw(R"(std::(cout|cerr|clog)\b|\bwrite\s*\(\s*(1|2|STDOUT_FILENO|STDERR_FILENO)\s*,)");
    // The console module forwards its callers' texts; its own line is the
    // one about dropped lines.
    add(console::DROPPED_LINE, "stdout", "common/console.cpp");
    for (const fs::path& file : gateway_sources()) {
        // Comments go first, so a print that is only mentioned in one is not taken for code.
        const std::string src = strip_comments(slurp(file));
        const std::string rel = fs::relative(file, SOURCE_DIR).string();
        if (rel == "common/console.cpp" || rel == "common/console.hpp")
            continue;
        for (auto m = std::sregex_iterator(src.begin(), src.end(), raw); m != std::sregex_iterator(); ++m)
            ADD_FAILURE() << rel << ":" << line_of(src, static_cast<std::size_t>(m->position()))
                          << " writes to the console with " << m->str()
                          << ", which the console-line check cannot read. Print with console::puts, printf, "
                             "fprintf or perror and a literal text, and list the line in docs/console.md.";
        for (auto m = std::sregex_iterator(src.begin(), src.end(), call); m != std::sregex_iterator(); ++m) {
            const std::string fn = (*m)[2];
            // The pattern ends with the opening bracket, so the last character of the match is
            // where call_args has to start.
            const auto at = static_cast<std::size_t>(m->position() + m->length() - 1);
            const std::string where = rel + ":" + std::to_string(line_of(src, at));
            const std::vector<std::string> args = call_args(src, at);
            const bool helper = fn.find("print_") != std::string::npos;
            // A print that does not go through the console module fails even when its text is a
            // plain literal, and its text is not collected.
            if (!helper && (*m)[1] != "console") {
                ADD_FAILURE() << where << " prints with " << m->str()
                              << "), straight to the C library, where a console that is not read makes the "
                                 "thread wait. Print with console::"
                              << fn << " (common/console.hpp).";
                continue;
            }
            // fprintf and dprintf have the stream or descriptor first and the text second; the
            // others matched begin with the text.
            std::size_t text_arg = fn == "fprintf" || fn == "dprintf" ? 1 : 0;
            if (text_arg >= args.size())
                continue;
            // perror writes to standard error. For the rest it is standard output unless the
            // stream argument says otherwise.
            std::string stream = fn == "perror" ? "stderr" : "stdout";
            if ((fn == "fprintf" && args[0].find("stderr") != std::string::npos) ||
                (fn == "fputs" && args.size() > 1 && args[1].find("stderr") != std::string::npos) ||
                (fn == "dprintf" && args[0] == "2"))
                stream = "stderr";
            std::string text;
            // Adds what the function itself appends before the text is normalized: perror("open")
            // prints the error text after a colon, so it is listed as "open: …".
            if (literal_text(args[text_arg], text)) {
                if (helper)
                    text += "%s"; // the helper's own part follows the literal
                else if (fn == "perror")
                    text += ": %s";
                add(text, stream, where);
                continue;
            }
            if (helper)
                continue; // its definition, or a call without a literal
            // Both the file and the argument have to match, so the same variable name printed from
            // another file is not excused.
            const indirect_site* known = nullptr;
            for (const indirect_site& s : INDIRECT)
                if (rel == s.file && args[text_arg] == s.argument)
                    known = &s;
            if (known == nullptr) {
                ADD_FAILURE() << where << " prints " << args[text_arg]
                              << ", a text the console-line check cannot read. Print a literal text, or add "
                                 "the site to INDIRECT in tests/unit_docs.cpp with where its texts come from; "
                                 "then list the lines in docs/console.md.";
                continue;
            }
            indirect_seen.insert(std::string(known->file) + " " + known->argument);
            const std::string what = known->texts_from;
            // Builds the command the driver would print with its default settings. The device is
            // given as /dev/ttyS%d, so that normalizing turns the port number into a placeholder
            // and one row covers all ports.
            if (what == "usart_stty_line") {
                usart_cfg_t cfg;
                usart_set_default(&cfg);
                usart_stty_t cmd;
                usart_stty_args(cmd, "/dev/ttyS%d", cfg);
                std::array<char, 512> line{};
                usart_stty_line(cmd, line);
                add(line.data(), stream, where);
            } else if (what == "SERVICES") {
                // Every literal of the table SERVICES in the same file.
                const std::size_t from = src.find("SERVICES[] = {");
                // The first closing brace with a semicolon after the opening ends the table. The
                // missing-table case is caught just below, before the two offsets are used.
                const std::size_t to = src.find("};", from);
                if (from == std::string::npos) {
                    ADD_FAILURE() << rel << " has no table SERVICES any more: update INDIRECT in tests/unit_docs.cpp";
                    continue;
                }
                static const std::regex lit(R"("(\\.|[^"\\])*")");
                const std::string table = src.substr(from, to - from);
                // Takes each literal in the table. A string put there for some other purpose would
                // therefore be demanded of the doc as a console line.
                for (auto l = std::sregex_iterator(table.begin(), table.end(), lit); l != std::sregex_iterator(); ++l)
                    if (literal_text(l->str(), text))
                        add(text, stream, where);
            }
        }
    }
    // Keeps the exceptions honest: an entry whose print site has gone would otherwise stay and
    // excuse a later print of the same name.
    for (const indirect_site& s : INDIRECT)
        EXPECT_TRUE(indirect_seen.count(std::string(s.file) + " " + s.argument))
            << "INDIRECT in tests/unit_docs.cpp names " << s.file << " printing " << s.argument
            << ", which is no longer there: remove the entry.";
    return lines;
}

TEST(ConsoleDoc, EveryLineTheGatewayPrintsIsListed)
{
    const doc d("docs/console.md");
    // Compares two maps keyed by normalized text, first from code to doc, including the stream,
    // and then from doc to code. Values that vary are placeholders on both sides, so only the
    // fixed words have to agree.
    const std::map<std::string, console_line> code = scan_console_lines();
    std::map<std::string, std::string> doc_lines; // normalized text -> stream cell
    for (const auto& cells : d.table("## Every line"))
        if (cells.size() >= 2)
            doc_lines[doc_normalized(cells[0])] = cells[1];
    for (const auto& [text, line] : code) {
        auto it = doc_lines.find(text);
        if (it == doc_lines.end())
            ADD_FAILURE() << line.where << " prints\n    " << text
                          << "\nwhich docs/console.md does not list. Add a row "
                          << "to its table \"## Every line\": the text in backticks (a <word> for each value "
                             "printed), the stream ("
                          << line.stream << "), when it appears, what it means and what to do.";
        else if (it->second != line.stream)
            ADD_FAILURE() << "docs/console.md, row `" << text << "`: the stream is " << line.stream << " ("
                          << line.where << "), the doc says " << it->second << ". Change the cell.";
    }
    // The other direction catches rows left behind when a print is removed. A reworded print fails
    // twice, once here with the old text and once above with the new.
    for (const auto& [text, stream] : doc_lines)
        if (!code.count(text))
            ADD_FAILURE() << "docs/console.md lists\n    " << text
                          << "\nwhich no source of the gateway prints (any more). Remove the row, or correct its "
                             "text to what the code prints.";
}

// Megabytes a day of something written once a second.
double mb_a_day(std::size_t bytes_a_second)
{
    // 86400 seconds a day and decimal megabytes: 15 bytes a second give 1296000 bytes, or 1.3 MB.
    return static_cast<double>(bytes_a_second) * 86400 / 1e6;
}

// The console buffer's size, as the page gives it.
TEST(ConsoleDoc, BufferSizeIsTheConsoles)
{
    const doc d("docs/console.md");
    d.expect_says("console buffer (" + std::to_string(console::BUFFER_BYTES / 1024) + " KiB)",
                  "console::BUFFER_BYTES (common/console.hpp)");
}

// Runs one real exchange, captures what it prints and uses that output both as the doc's example
// and as the measure for its daily volumes.
TEST(ConsoleDoc, ExamplesAndDailyVolumesAreTheCodes)
{
    const doc d("docs/console.md");
    // A radio test exchange as the supervisor prints it: its AP 1 request
    // and the module's answer, through a socket pair standing in for the port.
    std::array<std::uint8_t, 64> tx{}, rx{};
    // n is the length of the request built in tx, which is larger; only the first n bytes are sent
    // below.
    const std::uint16_t n = zb_tx_AT(std::array<std::uint8_t, 3>{'A', 'P', 1}, tx);
    const bytes answer = {0x7E, 0x00, 0x05, 0x88, 0x01, 0x41, 0x50, 0x00, 0xE5};
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The module answers once the request is in: input waiting before an
    // exchange writes is a late answer, and thrown away.
    std::thread module([&] {
        // The blocking read is what puts the answer after the request; its bytes are not looked
        // at.
        std::array<std::uint8_t, 64> request{};
        if (read(sv[1], request.data(), request.size()) > 0) {
            EXPECT_EQ(write(sv[1], answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
        }
    });
    // Text buffered before this point would otherwise land in the capture and be counted as part
    // of the exchange.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    const std::uint16_t got = write_read_buf(sv[0], std::span(tx).first(n), rx, 1000);
    std::fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    // Joined before the sockets are closed, since the thread uses sv[1].
    module.join();
    close(sv[0]);
    close(sv[1]);
    ASSERT_EQ(got, answer.size());
    // The capture should hold two lines, what was sent and what was received; this finds the end
    // of the first.
    const std::size_t nl = printed.find('\n');
    ASSERT_NE(nl, std::string::npos);
    // The - 2 takes off both line ends. For "ab\ncde\n", 7 characters with the first break at 2,
    // the second line starts at 3 and has 7 - 2 - 2 = 3 characters.
    const std::string send_line = printed.substr(0, nl), recv_line = printed.substr(nl + 1, printed.size() - nl - 2);
    d.expect_says("\n" + send_line + "\n" + recv_line + "\n", "write_read_buf (task/zb_task.cpp)");

    // Bytes a day: one radio pass a second at most; one line per RTU request.
    const std::size_t radio = printed.size();
    d.expect_says(fmt("%zu bytes a pass, so at most %.1f MB a day", radio, mb_a_day(radio)),
                  "the radio exchange lines");
    // The format is repeated here and not captured, so the next check makes sure that the sources
    // still print it before any figure is worked out from it.
    const std::string recv_format = "recv rs485-%d:%d\n";
    ASSERT_TRUE(scan_console_lines().count(normalized(recv_format)))
        << "the RTU server's line changed: update this check and docs/console.md";
    // "recv rs485-1:8" is 14 characters and the line end makes 15.
    const std::size_t recv = fmt(recv_format.c_str(), 1, 8).size();
    d.expect_says(fmt("`recv rs485-1:8` and its line end are %zu bytes", recv), "the RTU server's line");
    std::printf("console volume: radio test %zu bytes a pass (%.1f MB a day); recv rs485 line %zu bytes "
                "(%.1f MB a day per port polled once a second)\n",
                radio, mb_a_day(radio), recv, mb_a_day(recv));
    // One line a second is 15 * 86400 bytes or 1.3 MB a day; four ports print 60 bytes a second,
    // which is 5.2 MB.
    d.expect_says(fmt("once a second is %.1f MB a day; on all four ports, %.1f MB", mb_a_day(recv), mb_a_day(4 * recv)),
                  "the RTU server's line");
}

// The reasons the TCP servers count refusals by, each named in the row of
// their console line as the line prints it.
TEST(ConsoleDoc, RefusalReasonsAreTheServers)
{
    const doc d("docs/console.md");
    // Sets one kind of refusal at a time in an otherwise zero engine, so the line consists of that
    // reason alone and can be looked up in the doc.
    for (std::size_t k = 0; k < REFUSAL_KINDS; ++k) {
        engine_t e{};
        e.refused[k] = 3;
        std::array<char, 128> line{};
        // Built from the returned length, so it does not depend on the buffer being terminated.
        const std::string text(line.data(), engine_report_text(e, line));
        ASSERT_TRUE(text.starts_with("3 ")) << text;
        // Cuts off the count and its blank, leaving the words of the reason.
        d.expect_says("`" + text.substr(2) + "` (", "the refusals line");
    }
    // Only the first and the last kind are counted. One comma in the result means that the kinds
    // at zero are left out and that there is a separator between entries but none at the ends.
    engine_t two{};
    two.refused[0] = 1;
    two.refused[REFUSAL_KINDS - 1] = 2;
    std::array<char, 128> line{};
    const std::string text(line.data(), engine_report_text(two, line));
    EXPECT_EQ(std::count(text.begin(), text.end(), ','), 1) << text;
}

// ---- docs/board.md

// Every device or sysfs path the gateway's sources name.
std::set<std::string> device_paths_in_sources()
{
    std::set<std::string> paths;
    // The raw string has a delimiter of its own because the pattern contains a bracket followed by
    // a quote, which would end a plain one.
    static const std::regex lit(R"re("((/dev|/sys)/[^"]*)")re");
    for (const fs::path& file : gateway_sources()) {
        const std::string src = strip_comments(slurp(file));
        // Only literals that begin with /dev/ or /sys/ count. /dev/null is left out, as it is no
        // device the board has to provide.
        for (auto m = std::sregex_iterator(src.begin(), src.end(), lit); m != std::sregex_iterator(); ++m)
            if ((*m)[1] != "/dev/null")
                paths.insert((*m)[1]);
    }
    return paths;
}

TEST(BoardDoc, DeviceTableIsEveryPathTheGatewayOpens)
{
    const doc d("docs/board.md");
    std::set<std::string> listed;
    // Matches a row that gives a first and a last path. The part before the number is matched as
    // short as possible, so a number of several digits is taken whole.
    static const std::regex range(R"(`(/[^`]*?)([0-9]+)` \.\. `(/[^`]*?)([0-9]+)`)");
    static const std::regex one(R"(`((/dev|/sys)/[^`]*)`)");
    for (const auto& cells : d.table("## What the board must provide")) {
        if (cells.empty())
            continue;
        std::smatch m;
        // A range is expanded, both ends included, only if the two paths differ in nothing but the
        // number: a row from port 1 to port 4 stands for four paths. Each of them must be named in
        // the sources.
        if (std::regex_search(cells[0], m, range) && m[1] == m[3]) {
            for (int i = std::stoi(m[2]); i <= std::stoi(m[4]); ++i)
                listed.insert(m[1].str() + std::to_string(i));
            continue;
        }
        if (std::regex_search(cells[0], m, one))
            listed.insert(m[1]);
    }
    // Compared both ways, so a path added to the code and a row left over in the doc each fail
    // with their own message.
    const std::set<std::string> used = device_paths_in_sources();
    for (const std::string& p : used)
        EXPECT_TRUE(listed.count(p)) << "the gateway's sources name " << p
                                     << ", which the table \"## What the board must provide\" in docs/board.md "
                                        "lacks. Add a row: the path, its driver, what it is used for, and what "
                                        "happens without it.";
    for (const std::string& p : listed)
        EXPECT_TRUE(used.count(p)) << "docs/board.md lists " << p
                                   << ", which no source of the gateway names. Remove the row or correct the path.";
}

TEST(BoardDoc, ServiceAndTimingFigures)
{
    const doc d("docs/board.md");
    const std::string unit = slurp(fs::path(SOURCE_DIR) / "packaging/gateway.service.in");
    std::smatch m;
    // The line breaks on both sides tie the match to a whole line of digits. A value with a unit,
    // such as 1min, does not match and is reported instead of being misread.
    ASSERT_TRUE(std::regex_search(unit, m, std::regex(R"(\nRestartSec=([0-9]+)\n)")))
        << "packaging/gateway.service.in has no RestartSec= in seconds; update this check and docs/board.md";
    const std::string restart = m[1];
    d.expect_says("restarts it " + restart + " s after it ends", "RestartSec= in packaging/gateway.service.in");
    d.expect_says("The service starts a new gateway " + restart + " s later",
                  "RestartSec= in packaging/gateway.service.in");
    d.expect_says(fmt("its timeout set to %d s at start-up", WATCHDOG_TIMEOUT_S),
                  "WATCHDOG_TIMEOUT_S in common/layout.hpp");
    d.expect_says(fmt("sets its timeout to %d s", WATCHDOG_TIMEOUT_S), "WATCHDOG_TIMEOUT_S in common/layout.hpp");
    d.expect_says(fmt("resets the board %d s later", WATCHDOG_TIMEOUT_S), "WATCHDOG_TIMEOUT_S in common/layout.hpp");
    d.expect_says(fmt("a character device of at least %zu bytes", FRAM_SIZE), "FRAM_SIZE in common/layout.hpp");
    d.expect_says(fmt("`/dev/fram` exists and is %zu bytes or more", FRAM_SIZE), "FRAM_SIZE in common/layout.hpp");
    // The longest RTU answer on the line at the ports' speed: the longest
    // read the PDU processor gives, with its CRC (not the buffer's room).
    usart_cfg_t cfg;
    usart_set_default(&cfg);
    std::vector<std::uint16_t> image(FRAM_SIZE / 2, 0);
    modbus_init(image.data());
    std::array<std::uint8_t, MODBUS_MAX_ACK> ack{};
    std::size_t longest = 0;
    // Asks each of the four read codes for far more than it serves and keeps the longest answer,
    // with 2 bytes added for the CRC that the RTU side appends.
    for (std::uint8_t fc = 1; fc <= 4; ++fc)
        longest = std::max<std::size_t>(longest, modbus_data(bytes{1, fc, 0, 0, 0xFF, 0xFF}, ack) + 2u);
    EXPECT_LE(longest, MODBUS_MAX_ACK_RTU);
    // Ten bits a character, times 1000 for milliseconds; adding baud - 1 before the division
    // rounds up. At 9600 bit/s, 257 bytes would take 267.7 ms and be given as 268.
    const unsigned ms = static_cast<unsigned>((longest * 10 * 1000 + cfg.baud - 1) / cfg.baud); // rounded up
    d.expect_says(fmt("a %zu-byte answer takes %u ms at %u bit/s", longest, ms, static_cast<unsigned>(cfg.baud)),
                  "the longest read answer of the PDU processor, its CRC and the ports' speed");
    // The doc numbers lines from 1 and pins from 0, so the last pin is IO_LINES - 1.
    d.expect_says(fmt("digital inputs 1-%u (group %u, pins 0-%u), outputs 1-%u (group %u, pins 0-%u), the radio's "
                      "reset line (group %u, pin %u)",
                      IO_LINES, PIO_INPUT_GROUP, IO_LINES - 1, IO_LINES, PIO_OUTPUT_GROUP, IO_LINES - 1,
                      PIO_RADIO_RESET.group, PIO_RADIO_RESET.pin),
                  "the PIO lines in common/layout.hpp");
}

// ---- docs/design.md

TEST(DesignDoc, EveryGuardingTestExists)
{
    const doc d("docs/design.md");
    // The form a decision uses to name its test: the source file, a middle dot, then suite and
    // test name, the two names in backticks.
    static const std::regex ref(R"(`((?:unit|sys)_[a-z0-9_]+)` · `([A-Za-z0-9_]+)\.([A-Za-z0-9_]+)`)");
    const std::string text = d.text();
    std::size_t refs = 0;
    for (auto m = std::sregex_iterator(text.begin(), text.end(), ref); m != std::sregex_iterator(); ++m, ++refs) {
        const std::string file = (*m)[1], suite = (*m)[2], name = (*m)[3];
        // If the file does not exist this is empty, so the search finds no definition and the
        // reference is reported like a renamed test.
        const std::string src = slurp(fs::path(SOURCE_DIR) / "tests" / (file + ".cpp"));
        // Accepts TEST, TEST_F and TEST_P, with blanks or a line break around the names.
        const std::regex def("TEST(_F|_P)?\\(\\s*" + suite + "\\s*,\\s*" + name + "\\s*\\)");
        EXPECT_TRUE(std::regex_search(src, def))
            << "docs/design.md names the test " << suite << "." << name << " in tests/" << file
            << ".cpp, which is not there (renamed or moved?). Point the decision at the test that guards it now.";
    }
    // If the docs changed the form of these references the loop would find nothing and pass; the
    // lower bound makes that a failure.
    EXPECT_GE(refs, 19u) << "docs/design.md: the decisions lost their test references (`file` · `Suite.Name`)";
}

// ---- README.md

TEST(ReadmeDoc, EveryDocIsLinkedAndTheStandInsAreTheLayout)
{
    const doc d("README.md");
    // Every doc under docs/ is reached by links from the README.
    std::set<std::string> reached, todo = {"README.md"};
    // Matches a link to a Markdown file and leaves out a section anchor after the name, so links
    // to different sections count as one file.
    static const std::regex link(R"(\]\(([A-Za-z0-9_./-]+\.md)(#[^)]*)?\))");
    while (!todo.empty()) {
        const std::string at = *todo.begin();
        todo.erase(todo.begin());
        if (!reached.insert(at).second)
            continue;
        const std::string text = slurp(fs::path(SOURCE_DIR) / at);
        // A link is relative to the doc it stands in. Normalizing turns docs/../README.md into
        // README.md, so that each file has a single name in the set.
        const fs::path dir = fs::path(at).parent_path();
        for (auto m = std::sregex_iterator(text.begin(), text.end(), link); m != std::sregex_iterator(); ++m)
            todo.insert((dir / (*m)[1].str()).lexically_normal().string());
    }
    // Looks at the files directly in docs/ and not in directories below it.
    for (const auto& e : fs::directory_iterator(fs::path(SOURCE_DIR) / "docs")) {
        if (e.path().extension() != ".md")
            continue;
        EXPECT_TRUE(reached.count("docs/" + e.path().filename().string()))
            << "docs/" << e.path().filename().string()
            << " is not linked from README.md (nor from a doc it links). Add it to the README's "
               "\"Documentation\" list.";
    }

    d.expect_says(fmt("| `dev/fram` | %zu-byte file, mapped shared", FRAM_SIZE), "FRAM_SIZE in common/layout.hpp");
    d.expect_says(fmt("adds 1 to the little-endian u32 at offset %zu", WATCHDOG_COUNT_AT), "common/layout.hpp");
    d.expect_says(fmt("the timeout the gateway sets (seconds) is the u32 at offset %zu", WATCHDOG_TIMEOUT_AT),
                  "common/layout.hpp");
    // The three word blocks share one index i, group * PIO_PINS + pin, and differ only in the
    // offset added to 4i.
    d.expect_says(fmt("| `dev/pio` | %zu-byte file; line i = group*%u+pin: level word at 4i, configuration at "
                      "%zu+4i, write count at %zu+4i",
                      PIO_FILE_SIZE, PIO_PINS, PIO_CONFIG_AT, PIO_WRITES_AT),
                  "the PIO stand-in layout in common/layout.hpp");
    d.expect_says(fmt("the %zu-byte record (nine little-endian ints)", RTC_RECORD_SIZE), "RTC_RECORD_SIZE");
    // 25.0 is 0x41C80000, so the two registers show 0 and 16840.
    const auto bits = std::bit_cast<std::uint32_t>(25.0f);
    d.expect_says(fmt("the same value shows as %u and %u, the float's two halves", bits & 0xFFFFu, bits >> 16),
                  "25.0 as a float, low word first");
}

// ---- Periods quoted anywhere in the docs

TEST(Docs, MainCycleAndHeartbeatPeriods)
{
    // One way the docs may word a period, with the value it has to have and the constant that
    // failure messages name.
    struct period {
        const char* pattern; // the figure is the first group
        unsigned ms;
        const char* source;
    };
    // The second pattern lets up to 60 characters stand between the words and the figure but stops
    // at a full stop or a table bar, so that it does not pick up a figure from another sentence or
    // cell.
    const period periods[] = {
        {R"((\d+) ms main cycle)", MAIN_CYCLE_MS, "MAIN_CYCLE_MS in common/layout.hpp"},
        {R"(main cycle[^.|]{0,60}?(\d+) ms)", MAIN_CYCLE_MS, "MAIN_CYCLE_MS in common/layout.hpp"},
        {R"((\d+) ms heartbeat)", HEARTBEAT_MS, "HEARTBEAT_MS in common/layout.hpp"},
        {R"(on for (\d+) ms)", HEARTBEAT_MS, "HEARTBEAT_MS in common/layout.hpp"},
        {R"(off for (\d+) ms)", HEARTBEAT_MS, "HEARTBEAT_MS in common/layout.hpp"},
    };
    std::size_t found = 0;
    for (const char* name : {"README.md", "docs/registers.md", "docs/console.md", "docs/board.md", "docs/design.md"}) {
        // The patterns have single blanks, while the docs may wrap a line between a figure and its
        // words, so blanks are folded first.
        const std::string text = blanks_folded(doc(name).text());
        for (const period& p : periods) {
            const std::regex re(p.pattern);
            for (auto m = std::sregex_iterator(text.begin(), text.end(), re); m != std::sregex_iterator(); ++m) {
                ++found;
                EXPECT_EQ(std::stoul((*m)[1]), p.ms) << name << " says \"" << m->str() << "\", but " << p.source
                                                     << " is " << p.ms << " ms. Change the figure in " << name << ".";
            }
        }
    }
    // Without a lower bound, docs reworded past the patterns would pass with nothing checked. The
    // count is of matches, so a figure that fits two patterns counts twice.
    EXPECT_GE(found, 10u) << "the docs no longer quote the main cycle and heartbeat periods where this check looks";
}

} // namespace

// ---- Facts an integrator or a technician acts on

// The year register's range, read through the clock code at those years.
TEST(RegistersDoc, ClockYearIsWhatTheClockPublishes)
{
    const doc d("docs/registers.md");
    // The process id keeps runs at the same time out of each other's directory.
    const std::string root = (fs::temp_directory_path() / fmt("docs-clock-%d", static_cast<int>(getpid()))).string();
    fs::create_directories(root);
    // Copied before setenv, which may invalidate the text behind the pointer. Later the pointer
    // itself is only tested for null, to tell an unset TZ from an empty one.
    const char* tz = std::getenv("TZ");
    const std::string saved_tz = tz != nullptr ? tz : "";
    // The clock registers hold local time. With UTC as the zone, the fields made by timegm below
    // are the ones expected back.
    setenv("TZ", "UTC0", 1);
    setenv("GATEWAY_ROOT", root.c_str(), 1);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(board_init());
    (void)testing::internal::GetCapturedStdout();
    std::map<int, unsigned> published;
    for (int year : {1970, 1999, 2026, 2099, 2100, 2255}) {
        // 15 June, since tm_mon counts from 0. In the middle of the year, a shift of hours or a
        // late second cannot carry the date into another year.
        std::tm mid{};
        mid.tm_year = year - 1900;
        mid.tm_mon = 5;
        mid.tm_mday = 15;
        const std::time_t at = timegm(&mid);
        // The virtual clock is set through its offset file, in seconds from the host's clock:
        // negative for 1970, positive for 2099. The temporary stream is closed at the end of the
        // statement, so the number is on disk before get_clock reads it.
        std::ofstream(root + "/clock_offset") << static_cast<long long>(at - std::time(nullptr)) << "\n";
        TIMER t{};
        ASSERT_EQ(get_clock(&t), 1);
        published[year] = t.year;
    }
    // Puts the environment back as it was, since later tests run in the same process.
    unsetenv("GATEWAY_ROOT");
    if (tz != nullptr)
        setenv("TZ", saved_tz.c_str(), 1);
    else
        unsetenv("TZ");
    fs::remove_all(root);
    d.expect_says(fmt("2026 reads as %u, 2099 as %u, 2100 as %u, 2255 as %u", published[2026], published[2099],
                      published[2100], published[2255]),
                  "get_clock (common/lib_timer.cpp) at those years");
    d.expect_says(
        fmt("1999 reads as %u, 1970 (a board whose clock was never set) as %u", published[1999], published[1970]),
        "get_clock at those years");
}

// The advice at the top of the register map: the read cap it warns of, and
// a reference number used as an address reading 0 (from an image of all ones).
TEST_F(fc_probe, ReadAdviceIsWhatTheProcessorDoes)
{
    const doc d("docs/registers.md");
    const unsigned cap = read_cap(3);
    // 125 registers is the standard's limit for one read. The advice in the doc only makes sense
    // while the gateway's own cap is higher.
    EXPECT_GT(cap, 125u) << "the cap is 125 or less now: the advice to read 125 or fewer may go";
    d.expect_says(fmt("The gateway caps a longer read\n  at %u registers without an exception", cap),
                  "the PDU processor's register-read cap");
    const doc readme("README.md");
    readme.expect_says(fmt("the gateway caps more at %u without\nan exception", cap), "the register-read cap");
    const std::uint16_t addr = REF_TEMPERATURE - 1; // 40030, as a protocol address
    ASSERT_GT(ask({1, 3, std::uint8_t(addr >> 8), std::uint8_t(addr), 0, 1}), 0);
    // The register's two bytes follow the byte count, high byte first. Inside the area the image
    // would give FFFF.
    EXPECT_EQ(ack[3] << 8 | ack[4], 0) << "a protocol address past the area reads something";
    d.expect_says(fmt("A reference number used as\n  an address (%u) is outside the area and reads 0", addr),
                  "the holding-register area's size");
}

// What ports 502 and RS-485 give for a request they do not carry out.
TEST(RegistersDoc, AnswersByPortAreWhatTheServersGive)
{
    // Asks the processor and both framings what they do with requests that are not carried out,
    // and holds the doc's table to the outcome.
    const doc d("docs/registers.md");
    std::vector<std::uint16_t> image(FRAM_SIZE / 2, 0);
    modbus_init(image.data());
    std::array<std::uint8_t, MODBUS_MAX_ACK> ack{};
    std::string unserved;
    for (unsigned fc = 0; fc < 256; ++fc) {
        // As the function code table's probe asks: a request every served
        // code carries out.
        if (modbus_data(bytes{1, std::uint8_t(fc), 0, 0, 0, 0, 0}, ack) != 0)
            continue;
        // Extends the run as long as the next code goes unanswered too, then goes on after it.
        // With codes 1-6, 15 and 16 served, the text becomes "0, 7-14, 17-255".
        unsigned last = fc;
        while (last + 1 < 256 && modbus_data(bytes{1, std::uint8_t(last + 1), 0, 0, 0, 0, 0}, ack) == 0)
            ++last;
        unserved += (unserved.empty() ? "" : ", ") + (last == fc ? fmt("%u", fc) : fmt("%u-%u", fc, last));
        fc = last;
    }
    // Over TCP a frame the processor does not answer gets its header alone.
    auto over_tcp = [](const bytes& pdu) {
        // The header has transaction 9, protocol 0 and the length of what follows. The bytes
        // passed in begin with the unit id, so their size is the length as it stands.
        bytes req = {0, 9, 0, 0, 0, std::uint8_t(pdu.size())};
        req.insert(req.end(), pdu.begin(), pdu.end());
        std::array<std::uint8_t, TCP_BUF_SIZE> out{};
        const modbus_ack_t a = make_modbus_ack(req, out);
        // Bytes 4 and 5 are the length field; both have to be 0 and nothing may follow the header.
        return a.produced == MBAP_HEADER && out[4] == 0 && out[5] == 0 ? "the 6-byte MBAP header alone, length 0"
                                                                       : "something else";
    };
    // Takes its frame by value, because the CRC is appended to it.
    auto over_rtu = [&](bytes frame) {
        const std::uint16_t crc = CRC16(frame.data(), static_cast<std::uint16_t>(frame.size()));
        frame.push_back(std::uint8_t(crc >> 8));
        frame.push_back(std::uint8_t(crc));
        std::array<std::uint8_t, MODBUS_MAX_ACK_RTU> out{};
        return modbus_data_rtu(frame, out) == 0 ? "no answer" : "an answer";
    };
    // Code 7 stands for the codes not served; the second request ends in the middle of its
    // address.
    const bytes not_served = {1, 7}, short_read = {1, 3, 0}, device_id = {1, 0x2B, 0x0E, 0x01, 0x00};
    const std::string key = "function code not served (" + unserved + ")";
    // The first key contains the computed list of codes, so serving a new code changes the row's
    // name and the doc has to follow.
    std::map<std::string, std::pair<std::string, std::string>> want = {
        {key, {over_tcp(not_served), over_rtu(not_served)}},
        {"shorter than its function code needs; write single coil with a value other than FF00/0000",
         {over_tcp(short_read), over_rtu(short_read)}},
        {"device identification (43/14)", {over_tcp(device_id), over_rtu(device_id)}},
    };
    // Each row found is taken out of want, so whatever is left after the loop has no row in the
    // doc. Rows that want does not name are passed over.
    for (const auto& cells : d.table("### Answers by port")) {
        auto w = want.find(cells.at(0));
        if (w == want.end())
            continue;
        EXPECT_EQ(cells.at(1), w->second.first) << "docs/registers.md, Answers by port, row " << w->first;
        EXPECT_EQ(cells.at(2), w->second.second) << "docs/registers.md, Answers by port, row " << w->first;
        want.erase(w);
    }
    for (const auto& [k, v] : want)
        ADD_FAILURE() << "docs/registers.md, table under \"### Answers by port\" has no row \"" << k << "\"";
}

// The RS-485 frame limit and the 124-register write it lets through.
TEST(ReliabilityDoc, LongWritesFitTheLineFrame)
{
    const doc d("docs/reliability.md");
    // Address, fc, start, quantity, byte count, the data, CRC.
    const std::size_t frame124 = 1 + 1 + 2 + 2 + 1 + 2 * 124 + 2;
    // 1 + 1 + 2 + 2 + 1 + 248 + 2 = 257 bytes, one more than the standard's 256, so this holds
    // only while the line frame limit is larger than that.
    EXPECT_LE(frame124, RTU_MAX_FRAME) << "a 124-register write no longer fits an RS-485 frame";
    d.expect_says(
        fmt("124 registers are a %zu-byte RTU frame; a line frame holds up to %zu bytes", frame124, RTU_MAX_FRAME),
        "RTU_MAX_FRAME (task/rtu_frame.hpp)");
}

// Every setting the gateway reads: in board.md's table, in the shipped
// settings file with its default, counted in design.md.
TEST(BoardDoc, SettingsAreEveryVariableTheGatewayReads)
{
    std::set<std::string> names;
    // Two patterns, as neither finds everything: the first catches names without the prefix, such
    // as TZ, where they are read, and the second any quoted GATEWAY_ name, even one kept in a
    // table.
    static const std::regex getenv_call(R"re(\b(?:getenv|env_setting)\("([A-Z_0-9]+)"\))re"),
        gateway_name(R"re("(GATEWAY_[A-Z_0-9]+)")re");
    for (const fs::path& f : gateway_sources()) {
        const std::string text = slurp(f);
        for (const std::regex* re : {&getenv_call, &gateway_name})
            for (auto m = std::sregex_iterator(text.begin(), text.end(), *re); m != std::sregex_iterator(); ++m)
                names.insert((*m)[1]);
    }
    // Two names known to be read prove that the scan works, before the comparisons below rely on
    // its result.
    ASSERT_TRUE(names.count("GATEWAY_ROOT") && names.count("TZ")) << "the scan found no settings";
    const doc design("docs/design.md");
    static const char* const WORDS[] = {"no", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};
    // The count is used as an index into WORDS, so the test has to stop before going past the end.
    // A tenth setting needs another word there.
    ASSERT_LT(names.size(), std::size(WORDS));
    design.expect_says(fmt("reads the gateway's %s environment\nvariables once", WORDS[names.size()]),
                       "the getenv calls of the gateway's sources");

    // The shipped file: "#NAME=DEFAULT" for each site setting.
    const std::string shipped = slurp(fs::path(SOURCE_DIR) / "packaging/gateway.default");
    std::map<std::string, std::string> defaults;
    // The name must follow the # directly, so explanatory comments with a blank after it are not
    // taken for settings. The value ends before the line break, which the next match needs for its
    // own start.
    static const std::regex commented(R"((^|\n)#([A-Z_0-9]+)=([^\n]*))");
    for (auto m = std::sregex_iterator(shipped.begin(), shipped.end(), commented); m != std::sregex_iterator(); ++m)
        defaults[(*m)[2]] = (*m)[3];
    const doc board("docs/board.md");
    // Setting name without its backticks, and the cell that gives the default.
    std::map<std::string, std::string> table;
    for (const auto& cells : board.table("## Settings"))
        if (cells.size() >= 2)
            table[doc_normalized(cells[0])] = cells[1];
    names.erase("GATEWAY_ROOT"); // the virtual board's, not a site's
    for (const std::string& n : names) {
        auto f = defaults.find(n);
        if (f == defaults.end()) {
            ADD_FAILURE() << "packaging/gateway.default has no line \"#" << n << "=DEFAULT\"; the gateway reads " << n;
            continue;
        }
        auto t = table.find(n);
        if (t == table.end()) {
            ADD_FAILURE() << "docs/board.md, table under \"## Settings\" has no row for " << n;
            continue;
        }
        // An empty default is written as the word empty, any other in backticks. Only the start of
        // the cell is compared, so the doc can add a remark after it.
        const std::string want = f->second.empty() ? "empty" : "`" + f->second + "`";
        EXPECT_TRUE(t->second.starts_with(want)) << "docs/board.md, Settings, row " << n << ": the default is "
                                                 << t->second << " but packaging/gateway.default has " << f->second;
        board.expect_says("#" + n + "=" + f->second, "packaging/gateway.default");
    }
    // The way back: a setting the gateway stopped reading must leave both the shipped file and the
    // doc's table.
    for (const auto& [n, v] : defaults)
        EXPECT_TRUE(names.count(n)) << "packaging/gateway.default has " << n << ", which the gateway does not read";
    for (const auto& [n, v] : table)
        EXPECT_TRUE(names.count(n)) << "docs/board.md, Settings lists " << n << ", which the gateway does not read";
}

// The journal filter of board.md drops the traffic lines and nothing else.
TEST(BoardDoc, JournalFilterDropsTheTrafficAlone)
{
    const doc board("docs/board.md");
    std::smatch m;
    // Takes the filter out of the command as the doc prints it, so that the text an operator
    // copies is what gets tested.
    ASSERT_TRUE(std::regex_search(board.text(), m, std::regex(R"(grep -v -E '([^']+)')")))
        << "docs/board.md has no journal filter of the form grep -v -E '...'";
    // Extended syntax, as grep -E reads it.
    const std::regex filter(m[1].str(), std::regex::extended);
    const doc console("docs/console.md");
    std::size_t traffic = 0;
    for (const auto& cells : console.table("## Every line")) {
        std::string text = doc_normalized(cells.at(0));
        // A value for each placeholder, as the journal shows the line.
        const bool is_traffic = text == "send:…" || text == "recv:…" || text == "recv rs485-…:…";
        // The port is filled in before the general replacement, which would otherwise put several
        // bytes in its place.
        text = std::regex_replace(text, std::regex("rs485-…"), "rs485-2");
        text = std::regex_replace(text, std::regex("…"), "7e 0 5");
        // The journal puts time, host and process before the text. A filter anchored as if the
        // text began the line would not match here.
        const std::string journal = "Dec 25 10:00:00 board gateway[412]: " + text;
        EXPECT_EQ(std::regex_search(journal, filter), is_traffic)
            << "docs/board.md's journal filter " << (is_traffic ? "keeps" : "drops") << " the line\n    " << journal;
        traffic += is_traffic;
    }
    // The loop alone would pass if the traffic rows were gone from the table, so their number is
    // checked as well.
    EXPECT_EQ(traffic, 3u) << "the traffic lines of docs/console.md are not send:, recv: and recv rs485-N: any more";
}

// The lines of a normal start are console lines, all on standard output.
TEST(ConsoleDoc, NormalStartLinesAreTableLinesOnStandardOutput)
{
    const doc d("docs/console.md");
    // Each row of the table as a pattern for the lines it can stand for, with its stream.
    std::vector<std::pair<std::regex, std::string>> rows;
    for (const auto& cells : d.table("## Every line")) {
        std::string pattern;
        // Escapes what has a meaning in a regular expression, so the fixed words match literally.
        // The placeholder's bytes are not among those characters and survive, to become .*
        // afterwards: "recv rs485-…:…" turns into "recv rs485-.*:.*".
        for (char c : doc_normalized(cells.at(0)))
            pattern += std::strchr(".^$|()[]{}*+?\\", c) != nullptr ? std::string("\\") + c : std::string(1, c);
        pattern = std::regex_replace(pattern, std::regex("…"), ".*");
        rows.emplace_back(std::regex(pattern), cells.at(1));
    }
    const std::string& text = d.text();
    // The first fenced block after the heading. If the heading or the block is gone, start is npos
    // and the test ends at the next line.
    const auto start = text.find("```\n", text.find("## A normal start"));
    ASSERT_NE(start, std::string::npos);
    // start + 4 skips the fence and its line break; the text runs up to the closing fence.
    std::istringstream block(text.substr(start + 4, text.find("```", start + 4) - start - 4));
    std::size_t n = 0;
    for (std::string line; std::getline(block, line); ++n) {
        // regex_match wants the whole line to fit, so a line that merely contains a known text is
        // not accepted.
        const auto hit =
            std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return std::regex_match(line, r.first); });
        if (hit == rows.end())
            ADD_FAILURE() << "docs/console.md, A normal start: the line\n    " << line << "\nis no line of the table";
        else
            EXPECT_EQ(hit->second, "stdout") << "docs/console.md, A normal start: " << line;
#if GATEWAY_TLS
        // The TLS line's pool is the gateway's.
        if (line.starts_with("modbus tls on port")) {
            EXPECT_NE(line.find(" of " + std::to_string(TLS_POOL_SIZE / 1024) + " KiB"), std::string::npos)
                << "docs/console.md, A normal start: " << line << "; the pool is " << TLS_POOL_SIZE / 1024 << " KiB";
        }
#endif
    }
    // An empty or shortened block would pass the loop, so a minimum number of lines is asked for.
    EXPECT_GT(n, 5u);
}

// What ./run.sh installs, as the README says it.
TEST(ReadmeDoc, SetUpNamesWhatRunInstalls)
{
    const std::string deps = slurp(fs::path(SOURCE_DIR) / "scripts/deps.sh");
    std::smatch m;
    // Takes everything between the brackets of the shell array as it is written, so the README has
    // to give the same packages in the same order.
    ASSERT_TRUE(std::regex_search(deps, m, std::regex(R"(\nrun_packages=\(([^)]*)\))")))
        << "scripts/deps.sh has no run_packages=(...)";
    const doc readme("README.md");
    readme.expect_says("(`" + m[1].str() + "`)", "run_packages in scripts/deps.sh");
    readme.expect_says("through\n`scripts/deps.sh run`", "run.sh");
    // The README says that run.sh goes through this script; this makes sure that it does.
    EXPECT_NE(slurp(fs::path(SOURCE_DIR) / "run.sh").find("scripts/deps.sh run"), std::string::npos);
}

// The references and protocol addresses the masters' recipes are built on.
TEST(IntegrationsDoc, WhatEveryMasterGetsIsTheLayout)
{
    const doc d("docs/integrations.md");
    // For each row, by its first cell, the reference cell and the protocol address cell. Both are
    // built from the layout, where each area turns its own references into addresses.
    const std::map<std::string, std::vector<std::string>> want = {
        {"temperature",
         {fmt("%u-%u", REF_TEMPERATURE, REF_TEMPERATURE + 1),
          fmt("%u, 2 registers", HOLD_AREA.address(REF_TEMPERATURE))}},
        {"clock",
         {fmt("%u-%u", REF_CLOCK, REF_CLOCK + CLOCK_FIELDS - 1),
          fmt("%u, %u registers", HOLD_AREA.address(REF_CLOCK), CLOCK_FIELDS)}},
        {"digital output 1", {fmt("coil %05u", REF_OUTPUTS), fmt("%u", COIL_AREA.address(REF_OUTPUTS))}},
        {"digital input 1",
         {fmt("%u, and %u as a word", REF_INPUTS, REF_INPUT_WORDS), fmt("%u", STATE_AREA.address(REF_INPUTS))}},
    };
    // A set, so a row given twice counts once and cannot hide one that is gone.
    std::set<std::string> seen;
    for (const auto& cells : d.table("## What every master must get right")) {
        // Rows the layout has no say in are passed over.
        const auto w = want.find(cells.at(0));
        if (w == want.end())
            continue;
        seen.insert(w->first);
        EXPECT_EQ(cells.at(1), w->second[0]) << "docs/integrations.md, row " << w->first << ": common/layout.hpp";
        EXPECT_EQ(cells.at(2), w->second[1]) << "docs/integrations.md, row " << w->first << ": common/layout.hpp";
    }
    EXPECT_EQ(seen.size(), want.size()) << "a row of the table is gone: temperature, clock, output, input";
}
