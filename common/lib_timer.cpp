// Time services: the local clock and RTC, calendar and BCD helpers, ticks
// and thread-notified POSIX timers.
#include "common/lib_timer.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/time.h>
#include <unistd.h>

#include "common/console.hpp"

namespace {

constexpr std::array<std::uint16_t, 12> solarMonth = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

constexpr std::int64_t SECS_PER_DAY = 86400;
// Whole Gregorian cycles repeat exactly, leap days included.
constexpr std::int64_t DAYS_PER_400_YEARS = 146097;

constexpr bool is_leap(std::int64_t y)
{
    return y % 400 == 0 || (y % 4 == 0 && y % 100 != 0);
}

// The board's clock and RTC: set by timer_board_set before any thread
// exists, read-only after. The defaults read the host's clock and refuse
// every setting, so that nothing sets the host's clock by accident.
std::time_t host_now()
{
    return std::time(nullptr);
}
int host_gettimeofday(timeval* tv, struct timezone* tz)
{
    return ::gettimeofday(tv, tz);
}
int refuse_time(std::time_t)
{
    errno = EPERM;
    return -1;
}
int refuse_rtc_open()
{
    errno = ENODEV;
    return -1;
}
int refuse_rtc_set(int, const rtc_record&)
{
    errno = ENODEV;
    return -1;
}
constinit timer_board_t board{host_now, host_gettimeofday, refuse_time, refuse_rtc_open, refuse_rtc_set};

// Seconds of the clock shifted by the zone's minutes west, and microseconds,
// as 32-bit wrapping values; false when the clock cannot be read.
bool read_ticks(std::uint32_t& sec, std::uint32_t& usec)
{
    timeval tv{};
    struct timezone tz = {};
    if (board.gettimeofday(&tv, &tz) == -1)
        return false;
    sec = static_cast<std::uint32_t>(tz.tz_minuteswest) * 60u + static_cast<std::uint32_t>(tv.tv_sec);
    usec = static_cast<std::uint32_t>(tv.tv_usec);
    return true;
}

} // namespace

void timer_board_set(const timer_board_t& b)
{
    board = b;
}

int get_clock(TIMER* t)
{
    if (t == nullptr)
        return 0;
    std::time_t now = board.now();
    std::tm tm{};
    localtime_r(&now, &tm);
    t->year = static_cast<std::uint8_t>(tm.tm_year - 100);
    t->month = static_cast<std::uint8_t>(tm.tm_mon + 1);
    t->day = static_cast<std::uint8_t>(tm.tm_mday);
    t->week = static_cast<std::uint8_t>(tm.tm_wday);
    t->hour = static_cast<std::uint8_t>(tm.tm_hour);
    t->min = static_cast<std::uint8_t>(tm.tm_min);
    t->sec = static_cast<std::uint8_t>(tm.tm_sec);
    return 1;
}

int rtc_set_time(TIMER* t)
{
    std::tm tm{};
    tm.tm_sec = t->sec;
    tm.tm_min = t->min;
    tm.tm_hour = t->hour;
    tm.tm_mday = t->day;
    tm.tm_mon = int{t->month} - 1;
    tm.tm_year = int{t->year} + 100;
    tm.tm_wday = t->week;
    // The master sets wall-clock time: let mktime decide whether summer time
    // is in force, or a summer setting would come out an hour late.
    tm.tm_isdst = -1;
    std::time_t tim = mktime(&tm);
    if (tim < 0) {
        console::puts("set clock: the time cannot be represented");
        return 0;
    }
    if (board.settime(tim) < 0) {
        console::perror("set clock");
        return 0;
    }

    int fd = board.rtc_open();
    if (fd < 0) {
        console::perror("open rtc0");
        return 1;
    }
    // mktime has normalised the date and recomputed the weekday.
    const rtc_record rec{tm.tm_sec,  tm.tm_min,  tm.tm_hour, tm.tm_mday, tm.tm_mon,
                         tm.tm_year, tm.tm_wday, tm.tm_yday, tm.tm_isdst};
    if (board.rtc_set(fd, rec) < 0)
        console::perror("set rtc0");
    close(fd);
    return 1;
}

int set_clock(TIMER* t)
{
    return rtc_set_time(t);
}

void get_clock_user(std::time_t secs, TIMER* t)
{
    const std::int64_t s = secs;
    std::int64_t days = s / SECS_PER_DAY + 1;
    // Day numbers before 2000 wrap as a 16-bit count; later ones keep their
    // full value so that counts past 179 years still give the right date.
    if (days <= 0)
        days = static_cast<std::uint16_t>(days);

    std::int64_t r = s % SECS_PER_DAY;
    t->hour = static_cast<std::uint8_t>(r / 3600);
    r %= 3600;
    t->min = static_cast<std::uint8_t>(r / 60);
    t->sec = static_cast<std::uint8_t>(r % 60);

    std::int64_t year = 2000;
    if (days > DAYS_PER_400_YEARS) {
        std::int64_t cycles = (days - 1) / DAYS_PER_400_YEARS;
        year += 400 * cycles;
        days -= cycles * DAYS_PER_400_YEARS;
    }
    while ((is_leap(year) ? 366 : 365) < days) {
        days -= is_leap(year) ? 366 : 365;
        ++year;
    }
    t->year = static_cast<std::uint8_t>(year - 2000);

    // The leap rule repeats every 400 years, so the year within the cycle
    // gives February's length for any year, not only 2000-2255.
    const auto y = static_cast<std::uint16_t>((year - 2000) % 400);
    std::uint16_t m = 0;
    while (m < 11 && monthDays(y, m) < days) {
        days -= monthDays(y, m);
        ++m;
    }
    t->month = static_cast<std::uint8_t>(m + 1);
    t->day = static_cast<std::uint8_t>(days);
}

std::uint16_t monthDays(std::uint16_t y, std::uint16_t m)
{
    if (m == 1)
        return is_leap(y) ? 29 : 28;
    return m < solarMonth.size() ? solarMonth[m] : 0;
}

std::uint16_t WORD_TO_BCD(std::uint16_t value)
{
    return static_cast<std::uint16_t>(value % 10 | (value / 10 % 10) << 4 | (value / 100 % 10) << 8 |
                                      (value / 1000) << 12);
}

std::uint16_t BCD_TO_WORD(std::uint16_t value)
{
    return static_cast<std::uint16_t>((value >> 12 & 0xF) * 1000 + (value >> 8 & 0xF) * 100 + (value >> 4 & 0xF) * 10 +
                                      (value & 0xF));
}

std::uint32_t get_time_tick()
{
    std::uint32_t sec = 0;
    std::uint32_t usec = 0;
    if (!read_ticks(sec, usec))
        return 0;
    return sec * 1000u + usec / 1000u;
}

std::uint32_t get_sec_tick()
{
    std::uint32_t sec = 0;
    std::uint32_t usec = 0;
    if (!read_ticks(sec, usec))
        return 0;
    return sec;
}

timer_t create_timer(void (*func)(union sigval), unsigned long v)
{
    if (func == nullptr) {
        console::puts("you must set parament 1(void (*func)(union sigval v).");
        return timer_t{};
    }
    sigevent ev;
    std::memset(&ev, 0, sizeof ev);
    ev.sigev_notify = SIGEV_THREAD;
    ev.sigev_notify_function = func;
    ev.sigev_notify_attributes = nullptr;
    // sival_ptr is as wide as unsigned long on both the board and the host.
    ev.sigev_value.sival_ptr = reinterpret_cast<void*>(static_cast<std::uintptr_t>(v));
    timer_t t{};
    if (timer_create(CLOCK_REALTIME, &ev, &t) != 0) {
        console::perror("create timer");
        return timer_t{};
    }
    return t;
}

int init_timer(timer_t t, const struct timespec* time, int flags)
{
    itimerspec its{};
    its.it_value = *time;
    if (flags != 0)
        its.it_interval = *time;
    if (timer_settime(t, 0, &its, nullptr) != 0) {
        console::perror("init timer");
        return 0;
    }
    return 1;
}

void close_timer(timer_t t)
{
    (void)timer_delete(t);
}
