// A busy board for the soak and the heap count: TCP masters checking every
// answer against what they wrote, RTU masters on the lines, inputs toggling,
// the clock being set and the radio failing, all at once for a while.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/board_fixture.hpp"

struct load_options {
    int tcp_masters = 8;      // long-lived connections
    int tcp_churners = 2;     // masters that reconnect after every few requests
    std::vector<int> rtu_lines; // RS-485 lines (1-4) with a master each
    bool toggle_inputs = true;
    bool set_clock = true;
    bool radio_failing = true; // switches between the radio's fault modes
    std::chrono::seconds response_timeout{5};
    // Between a TCP master's rounds, so that on a small host the masters
    // leave the virtual lines' pacing its share of the processor.
    std::chrono::microseconds tcp_pause{1000};
    // The load goes on past its time until it has done this much work, for
    // as long as the work keeps moving: a busy or small machine takes
    // longer, and only a stall (no exchange at all for stall) is a fault.
    std::uint64_t min_tcp_exchanges = 0;
    std::uint64_t min_rtu_exchanges = 0; // when there are RTU lines
    std::uint64_t min_clock_sets = 0;    // when the clock is set
    std::chrono::seconds stall{30};
};

struct load_result {
    std::uint64_t tcp_exchanges = 0;
    std::uint64_t rtu_exchanges = 0;
    std::uint64_t rtu_lost = 0; // RTU requests that got no answer at all
    std::uint64_t connects = 0;
    std::uint64_t input_toggles = 0;
    std::uint64_t clock_sets = 0;
    std::uint64_t radio_switches = 0;
    // Every exchange that failed or came back wrong, described.
    std::vector<std::string> faults;
};

// Runs the load against a ready board for the given time, and on until the
// options' amounts of work are done (or a stall). Every TCP fault
// and every wrong RTU answer is a fault; RTU requests left unanswered are
// counted apart (see rtu_lost_ok).
load_result run_load(const test_board& b, const load_options& opts, std::chrono::milliseconds duration);

// At most one RTU request in a hundred went unanswered.
bool rtu_lost_ok(const load_result& r);

// The sanitizer reports a console must not hold.
std::vector<std::string> sanitizer_reports(const std::string& console);
