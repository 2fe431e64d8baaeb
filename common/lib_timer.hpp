// Wall clock, RTC and calendar utilities.
#pragma once

#include <cstdint>

struct TIMER {
    std::uint8_t year;  // years since 2000
    std::uint8_t month; // 1-12
    std::uint8_t day;
    std::uint8_t week;  // 0 = Sunday
    std::uint8_t hour;
    std::uint8_t min;
    std::uint8_t sec;
};

int get_clock(TIMER* t);
void set_clock(TIMER* t);
