// Wall clock and RTC, calendar arithmetic, tick counters and POSIX timers.
#pragma once

#include <csignal>
#include <cstdint>
#include <ctime>
#include <sys/time.h>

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

// The kernel's RTC time record: the first nine int fields of struct tm.
struct rtc_record {
    int tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year, tm_wday, tm_yday, tm_isdst;
};
static_assert(sizeof(rtc_record) == 36);

// What the library needs of the board: the system clock, read and set, and
// the RTC. The board seam hands it over once at start-up (board_init),
// before any thread exists; until then the clock is the host's, and setting
// it or the RTC is refused.
struct timer_board_t {
    std::time_t (*now)();
    int (*gettimeofday)(timeval* tv, struct timezone* tz);
    int (*settime)(std::time_t t);                  // 0 done, -1 refused (errno set)
    int (*rtc_open)();                              // a descriptor, or -1 (errno set)
    int (*rtc_set)(int fd, const rtc_record& time); // 0 done, -1 refused (errno set)
};
void timer_board_set(const timer_board_t& board);

// Current local time into *t; 1 done, 0 when t is null.
int get_clock(TIMER* t);
// Sets the system clock, then the RTC, from the local time in *t (not null).
// Out-of-range fields carry over as mktime normalises them; week is ignored.
// 1 when the system clock was set (the RTC may still have refused: a
// console line says so), 0 when nothing was (a console line says why).
int rtc_set_time(TIMER* t);
int set_clock(TIMER* t);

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
