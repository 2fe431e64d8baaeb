// The fleet poller's logic without sockets (see fleet.hpp).
#include "fleet.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace {

constexpr std::uint8_t FC_READ_INPUTS = 2;
constexpr std::uint8_t FC_READ_HOLDING = 3;
constexpr std::uint8_t FC_WRITE_SINGLE = 6;

// Modbus sends the high byte first. The caller must have checked that at + 1 lies inside b, as the
// span's index operator does no checking.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at)
{
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

reply_t wrong(std::size_t length, std::string_view why)
{
    return {reply_verdict::wrong, length, 0, why};
}

// What a board can publish in the words read.
std::string_view implausible(const poll_request& rq, std::span<const std::uint8_t> data)
{
    switch (rq.step) {
    case poll_step::inputs:
        // Unused high bits of the byte must be zero: with four inputs 0x0F >> 4 is 0 and passes,
        // 0x1F >> 4 is 1 and is refused.
        return (data[0] >> rq.field) != 0 ? "input bits beyond the inputs" : "";
    case poll_step::radio: {
        std::uint16_t v = be16(data, 0);
        return v == 0 || v == RADIO_ANSWERED || v == RADIO_REINIT ? "" : "radio state neither 0, 1 nor 255";
    }
    case poll_step::clock: {
        constexpr std::array<std::pair<std::uint16_t, std::uint16_t>, CLOCK_FIELDS> RANGE = {
            {{0, 99}, {1, 12}, {1, 31}, {0, 6}, {0, 23}, {0, 59}, {0, 60}}};
        for (std::size_t i = 0; i < CLOCK_FIELDS; ++i) {
            std::uint16_t v = be16(data, 2 * i);
            if (v < RANGE[i].first || v > RANGE[i].second)
                return "clock field out of its range";
        }
        return "";
    }
    case poll_step::temperature:
    case poll_step::write:
    case poll_step::readback:
        return "";
    }
    return "";
}

} // namespace

poll_plan fleet_plan(bool write_cycle, std::uint16_t value)
{
    // The plan has four steps, or six on a write cycle, which fills the array. The read-back has
    // to follow the write whose outcome it checks.
    poll_plan p;
    auto add = [&](poll_step s, std::uint8_t fc, std::uint16_t addr, std::uint16_t field) {
        p.steps[p.count++] = {s, fc, addr, field};
    };
    add(poll_step::inputs, FC_READ_INPUTS, STATE_AREA.address(REF_INPUTS), IO_LINES);
    add(poll_step::radio, FC_READ_HOLDING, HOLD_AREA.address(REF_RADIO_STATE), 1);
    add(poll_step::clock, FC_READ_HOLDING, HOLD_AREA.address(REF_CLOCK), CLOCK_FIELDS);
    add(poll_step::temperature, FC_READ_HOLDING, HOLD_AREA.address(REF_TEMPERATURE), 2);
    if (write_cycle) {
        add(poll_step::write, FC_WRITE_SINGLE, HOLD_AREA.address(FLEET_WRITE_REF), value);
        add(poll_step::readback, FC_READ_HOLDING, HOLD_AREA.address(FLEET_WRITE_REF), 1);
    }
    return p;
}

void fleet_request(std::span<std::uint8_t, FLEET_REQUEST_SIZE> out, std::uint16_t tid, const poll_request& rq)
{
    // High bytes go first. The 6 is the MBAP length: it counts the unit identifier, the function
    // code and the two 16-bit fields, not the bytes before them.
    const std::array<std::uint8_t, FLEET_REQUEST_SIZE> f = {static_cast<std::uint8_t>(tid >> 8),
                                                            static_cast<std::uint8_t>(tid),
                                                            0,
                                                            0,
                                                            0,
                                                            6,
                                                            FLEET_UNIT,
                                                            rq.fc,
                                                            static_cast<std::uint8_t>(rq.address >> 8),
                                                            static_cast<std::uint8_t>(rq.address),
                                                            static_cast<std::uint8_t>(rq.field >> 8),
                                                            static_cast<std::uint8_t>(rq.field)};
    std::copy(f.begin(), f.end(), out.begin());
}

reply_t fleet_reply(std::span<const std::uint8_t> rx, std::uint16_t tid, const poll_request& rq)
{
    if (rx.size() < MBAP_HEADER)
        return {reply_verdict::incomplete, 0, 0, ""};
    const std::uint16_t len = be16(rx, 4);
    const std::size_t total = MBAP_HEADER + len;
    // Checked before waiting for the rest, so that a nonsense length is refused at once instead of
    // running into the reply timeout. The lower bound makes sure rx[7] exists below.
    if (len < 2 || total > FLEET_REPLY_MAX)
        return wrong(total, "length field no reply of the poll has");
    if (rx.size() < total)
        return {reply_verdict::incomplete, 0, 0, ""};
    if (be16(rx, 0) != tid)
        return wrong(total, "transaction identifier not the request's");
    if (be16(rx, 2) != 0)
        return wrong(total, "protocol identifier not 0");
    if (rx[6] != FLEET_UNIT)
        return wrong(total, "unit identifier not the request's");
    // An exception reply carries the request's function code with the top bit set, so a refused
    // read with code 3 comes back as 0x83.
    if (rx[7] == (rq.fc | 0x80))
        return wrong(total, "exception reply");
    if (rx[7] != rq.fc)
        return wrong(total, "function code not the request's");
    if (rq.fc == FC_WRITE_SINGLE) {
        if (len != 6 || be16(rx, 8) != rq.address || be16(rx, 10) != rq.field)
            return wrong(total, "write not echoed");
        return {reply_verdict::ok, total, rq.field, ""};
    }
    // Inputs are packed eight to a byte and rounded up, so 4 inputs take (4 + 7) / 8 = 1 byte;
    // registers take two bytes, so 7 clock registers take 14.
    const std::size_t bytes = rq.fc == FC_READ_INPUTS ? (rq.field + 7u) / 8u : 2u * rq.field;
    // The MBAP length also covers the unit identifier, function code and byte count, hence the 3.
    // A frame of len 2 has no rx[8]; the first test stops it there.
    if (len != 3 + bytes || rx[8] != bytes)
        return wrong(total, "byte count not the quantity asked");
    const auto data = rx.subspan(9, bytes);
    if (std::string_view why = implausible(rq, data); !why.empty())
        return wrong(total, why);
    return {reply_verdict::ok, total, rq.fc == FC_READ_HOLDING ? be16(data, 0) : std::uint16_t{0}, ""};
}

void write_ledger::acknowledged(std::uint16_t value)
{
    // The newest acknowledged write replaces whatever the unsure ones may have left in the
    // register, so they stop being acceptable.
    acked_ = value;
    unsure_count_ = 0;
    ++acked_count_;
}

void write_ledger::unanswered(std::uint16_t value)
{
    // The oldest unsure value goes first; by then a later one has been
    // read back or acknowledged many times over.
    if (unsure_count_ == unsure_.size()) {
        std::copy(unsure_.begin() + 1, unsure_.end(), unsure_.begin());
        --unsure_count_;
    }
    unsure_[unsure_count_++] = value;
}

bool write_ledger::read_back(std::uint16_t value)
{
    const auto unsure = std::span(unsure_).first(unsure_count_);
    // With no write and no read so far, whatever is read is fine and becomes the baseline. With 5
    // acknowledged and 6 unsure, reading 5 or 6 is fine and 4 is a loss.
    const bool fine = (!acked_ && unsure.empty()) || acked_ == value ||
                      std::find(unsure.begin(), unsure.end(), value) != unsure.end();
    // From here on the value read is what the board holds; a loss is
    // counted once, not again on every later read.
    acked_ = value;
    unsure_count_ = 0;
    return fine;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // The rank counts from 1: for ten values p = 50 gives 5, the fifth smallest, and p = 99 gives
    // ceil(9.9) = 10, the largest. The clamp turns the rank 0 of p = 0 into 1.
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

std::optional<fleet_event> parse_event(std::string_view line)
{
    fleet_event ev;
    const std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos)
        return std::nullopt;
    const std::string time(line.substr(0, sp1));
    char* end = nullptr;
    ev.t = std::strtod(time.c_str(), &end);
    if (end == time.c_str() || *end != '\0')
        return std::nullopt;
    std::string_view rest = line.substr(sp1 + 1);
    const std::size_t sp2 = rest.find(' ');
    ev.name = std::string(rest.substr(0, sp2));
    if (ev.name.empty())
        return std::nullopt;
    if (sp2 == std::string_view::npos)
        return ev;
    std::string_view list = rest.substr(sp2 + 1);
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        unsigned b = 0;
        auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), b);
        // The whole item has to be a number: "3,,7" fails on the empty item and "3 ,7" on the
        // space. Board 0 is refused because boards are numbered from 1.
        if (ec != std::errc() || p != item.data() + item.size() || b == 0)
            return std::nullopt;
        ev.boards.push_back(b);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return ev;
}

std::optional<double> recovery_s(const std::vector<std::vector<double>>& answers, const std::vector<unsigned>& cut,
                                 double heal)
{
    double longest = 0;
    for (unsigned b : cut) {
        if (b == 0 || b > answers.size())
            return std::nullopt;
        const auto& a = answers[b - 1];
        // The binary search relies on ascending times. With heal at 30 and first answers at 31.5
        // and 34 the result is 4; one board without an answer empties the whole result, and an
        // empty cut gives 0.
        auto first = std::lower_bound(a.begin(), a.end(), heal);
        if (first == a.end())
            return std::nullopt;
        longest = std::max(longest, *first - heal);
    }
    return longest;
}

std::optional<unsigned> current_established(std::string_view text)
{
    // "Tcp: RtoAlgorithm ... CurrEstab ...\nTcp: 1 ... 3 ...\n"
    std::istringstream in{std::string(text)};
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Tcp:", 0) != 0)
            continue;
        std::istringstream f(line.substr(4));
        std::vector<std::string> fields;
        for (std::string w; f >> w;)
            fields.push_back(w);
        // The first Tcp: line names the columns and the second holds their values, so a value is
        // found by its column's position in the first.
        if (names.empty()) {
            names = fields;
            continue;
        }
        const auto at = std::find(names.begin(), names.end(), "CurrEstab");
        const auto k = static_cast<std::size_t>(at - names.begin());
        if (at == names.end() || k >= fields.size())
            return std::nullopt;
        unsigned v = 0;
        // Fields are kept as text and this one alone is parsed, since others in the line can be
        // negative (MaxConn is -1).
        const std::string& w = fields[k];
        const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
        if (ec != std::errc() || end != w.data() + w.size())
            return std::nullopt;
        return v;
    }
    return std::nullopt;
}
