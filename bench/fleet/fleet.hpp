// The fleet poller's logic without sockets: what one board is asked in a
// poll cycle, how a reply is judged, the ledger that tells a lost write from
// one that merely went unanswered, and the figures of the summary.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/layout.hpp"
#include "task/tcp_conn.hpp"

// The holding register each board gets a changing value in, and reads back.
inline constexpr std::uint16_t FLEET_WRITE_REF = 40101;
inline constexpr std::uint8_t FLEET_UNIT = 1;
// Every request of the poll is a 12-byte MBAP frame (fc 2, 3 and 6 alike).
inline constexpr std::size_t FLEET_REQUEST_SIZE = 12;
// The longest reply of the poll: 7 clock registers.
inline constexpr std::size_t FLEET_REPLY_MAX = MBAP_HEADER + 3 + 2 * CLOCK_FIELDS;

enum class poll_step : std::uint8_t { inputs, radio, clock, temperature, write, readback };

struct poll_request {
    poll_step step;
    std::uint8_t fc;
    std::uint16_t address; // protocol address
    std::uint16_t field;   // the quantity, or the value a write sets
};

// What a board is asked in one cycle: the four inputs, the radio's state,
// the clock and the temperature; on a write cycle also a new value for
// FLEET_WRITE_REF and its read-back, in that order.
struct poll_plan {
    std::array<poll_request, 6> steps{};
    std::size_t count = 0;
};
poll_plan fleet_plan(bool write_cycle, std::uint16_t value);

// The request's MBAP frame under transaction identifier tid.
void fleet_request(std::span<std::uint8_t, FLEET_REQUEST_SIZE> out, std::uint16_t tid, const poll_request& rq);

enum class reply_verdict : std::uint8_t { incomplete, ok, wrong };
struct reply_t {
    reply_verdict verdict;
    std::size_t length;   // frame bytes, once not incomplete
    std::uint16_t value;  // the register read back (readback step)
    std::string_view why; // what was wrong
};
// Judges the bytes received so far against the request outstanding: the
// identifiers, the length, the function code and byte count, the echo of
// a write, and values a board can publish (inputs 0/1, a calendar clock).
reply_t fleet_reply(std::span<const std::uint8_t> rx, std::uint16_t tid, const poll_request& rq);

// The writes to one board's register and what may be read back. A write
// whose reply never came may or may not have been done: its value is then
// an acceptable read-back too, until a later read or acknowledgement says
// which. A read-back that is none of these is a lost acknowledged write.
class write_ledger {
public:
    void acknowledged(std::uint16_t value);
    void unanswered(std::uint16_t value);
    // False when the value read shows an acknowledged write lost.
    bool read_back(std::uint16_t value);
    std::uint64_t acknowledged_count() const { return acked_count_; }

private:
    std::optional<std::uint16_t> acked_;
    std::array<std::uint16_t, 8> unsure_{};
    std::size_t unsure_count_ = 0;
    std::uint64_t acked_count_ = 0;
};

// Nearest-rank percentile (0-100) of the values; 0 for none.
double percentile(std::vector<double> values, double p);

// A fault as the bench script logs it: "TIME NAME BOARD,BOARD,...", TIME in
// seconds since the epoch, boards numbered from 1.
struct fleet_event {
    double t = 0;
    std::string name;
    std::vector<unsigned> boards;
};
std::optional<fleet_event> parse_event(std::string_view line);

// The longest wait after heal until a cut board answered, given each
// board's answer times (ascending); empty when one has not answered since.
std::optional<double> recovery_s(const std::vector<std::vector<double>>& answers, const std::vector<unsigned>& cut,
                                 double heal);

// CurrEstab of the Tcp lines in the text of /proc/PID/net/snmp: the
// connections established in that process's network namespace, counted by
// the kernel as they come and go (reading it costs nothing, where listing
// them in net/tcp walks the host's whole connection table). A board's
// namespace holds the gateway's connections and nothing else.
std::optional<unsigned> current_established(std::string_view proc_net_snmp);
