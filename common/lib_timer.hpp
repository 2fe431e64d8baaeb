// Wall clock and RTC, calendar arithmetic, tick counters and POSIX timers.
#pragma once

#include <csignal>
#include <cstdint>
#include <ctime>

// Local date and time as the holding registers carry it.
struct TIMER {
    std::uint8_t year;  // years since 2000
    std::uint8_t month; // 1-12
    std::uint8_t day;
    std::uint8_t week; // 0 = Sunday
    std::uint8_t hour;
    std::uint8_t min;
    std::uint8_t sec;
};

// Current local time into *t; 1 done, 0 when t is null.
int get_clock(TIMER* t);
// Sets the system clock, then the RTC, from the local time in *t (not null).
// Out-of-range fields carry over as mktime normalises them; week is ignored.
void rtc_set_time(TIMER* t);
void set_clock(TIMER* t);

// Seconds since 2000-01-01 00:00:00 (no zone) into every field but week.
void get_clock_user(std::time_t secs, TIMER* t);
// Days in month m (0 = January) of year y since 2000; 0 for m > 11.
std::uint16_t monthDays(std::uint16_t y, std::uint16_t m);
std::uint16_t WORD_TO_BCD(std::uint16_t value);
std::uint16_t BCD_TO_WORD(std::uint16_t value);

// Millisecond and second ticks from the system clock, wrapping modulo 2^32;
// 0 when the clock cannot be read.
std::uint32_t get_time_tick();
std::uint32_t get_sec_tick();

// A disarmed timer whose every expiry runs func(v) in a new thread; the null
// handle on failure.
[[nodiscard]] timer_t create_timer(void (*func)(union sigval), unsigned long v);
// Arms t: first expiry after *time, then every *time when flags is non-zero.
// 1 done, 0 failed.
int init_timer(timer_t t, const struct timespec* time, int flags);
void close_timer(timer_t t);
