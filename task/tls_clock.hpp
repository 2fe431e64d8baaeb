// The clock certificate dates are judged by on the TLS port. Not the
// board's clock as masters set it: port 502 sets that with no
// authentication (40020-40027), and a master there could then revive an
// expired certificate by setting the clock back, or shut every master out
// by setting it ahead. Instead: the board's clock as the gateway found
// it at start, moved on by the monotonic clock since, and never earlier
// than the gateway's sources (a board whose clock was lost starts in 1970 or
// 2000). A setting made while the gateway runs counts from its next start.
#pragma once

#include <cstdint>
#include <ctime>

// The dates' clock: start is the board's clock at the gateway's start,
// elapsed_s the monotonic seconds since, floor the sources' date.
[[nodiscard]] std::time_t tls_clock_judge(std::time_t start, std::int64_t elapsed_s, std::time_t floor);

// Takes the board's clock as the start: called once, before the service
// threads are created, so that no master on port 502 can set the clock
// between the start and the first handshake.
void tls_clock_start();

// Now, by that clock. The TLS thread's alone.
[[nodiscard]] std::time_t tls_clock_now();

// The date of the gateway's sources, seconds since 1970 (UTC): the build's
// SOURCE_DATE_EPOCH, or when its CMakeLists.txt was last written.
[[nodiscard]] std::time_t tls_clock_floor();
