// The TLS port's clock for certificate dates (see task/tls_clock.hpp).
#include "task/tls_clock.hpp"

#include <algorithm>

#include "drivers/board.hpp"

#ifndef GATEWAY_BUILD_EPOCH
#define GATEWAY_BUILD_EPOCH 0
#endif

namespace {

// Written once by tls_clock_start before the threads exist, read by the
// TLS thread.
constinit std::time_t start_wall = 0;
constinit timespec start_mono{};

} // namespace

std::time_t tls_clock_judge(std::time_t start, std::int64_t elapsed_s, std::time_t floor)
{
    return std::max<std::time_t>(start + static_cast<std::time_t>(std::max<std::int64_t>(elapsed_s, 0)), floor);
}

std::time_t tls_clock_floor()
{
    return static_cast<std::time_t>(GATEWAY_BUILD_EPOCH);
}

void tls_clock_start()
{
    clock_gettime(CLOCK_MONOTONIC, &start_mono);
    start_wall = board_time();
}

std::time_t tls_clock_now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return tls_clock_judge(start_wall, t.tv_sec - start_mono.tv_sec, tls_clock_floor());
}
