// The time library on a virtual board: the clock is the board's virtual
// clock (clock_offset under a temporary GATEWAY_ROOT), never the host's.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "common/lib_timer.hpp"
#include "drivers/board.hpp"
#include "support/board_fixture.hpp"

namespace {

struct fields {
    int year, month, day, week, hour, min, sec;
};

fields of(const TIMER& t)
{
    return {t.year, t.month, t.day, t.week, t.hour, t.min, t.sec};
}

TIMER timer_of(const fields& f)
{
    auto b = [](int v) { return static_cast<std::uint8_t>(v); };
    return {b(f.year), b(f.month), b(f.day), b(f.week), b(f.hour), b(f.min), b(f.sec)};
}

// Seconds may move on while a loaded machine runs the test; no case is set
// close enough to a minute's end for that to carry.
void expect_near(const TIMER& got, const fields& want)
{
    fields g = of(got);
    EXPECT_EQ(g.year, want.year);
    EXPECT_EQ(g.month, want.month);
    EXPECT_EQ(g.day, want.day);
    EXPECT_EQ(g.week, want.week);
    EXPECT_EQ(g.hour, want.hour);
    EXPECT_EQ(g.min, want.min);
    EXPECT_GE(g.sec, want.sec);
    EXPECT_LE(g.sec, want.sec + 3);
}

class Clock : public ::testing::Test {
protected:
    fs::path root;

    void SetUp() override
    {
        std::string t = (fs::temp_directory_path() / "timer-unit-XXXXXX").string();
        root = mkdtemp(t.data());
        fs::create_directories(root / "dev");
        std::ofstream(root / "dev/rtc0").close();
        setenv("GATEWAY_ROOT", root.c_str(), 1);
        ASSERT_TRUE(board_init());
        // Every clock setting below must land on the virtual clock.
        ASSERT_TRUE(board_is_virtual());
        zone("UTC0");
    }
    void TearDown() override
    {
        // GATEWAY_ROOT stays in force: the board stays virtual for the process.
        fs::remove_all(root);
        zone("UTC0");
    }
    static void zone(const char* tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }
    static void at(std::time_t t) { ASSERT_EQ(board_settime(t), 0); }

    std::array<int, 9> rtc_record() const
    {
        std::array<int, 9> rec{};
        std::ifstream in(root / "dev/rtc0", std::ios::binary);
        in.read(reinterpret_cast<char*>(rec.data()), sizeof rec);
        EXPECT_EQ(in.gcount(), 36) << "RTC record not written";
        return rec;
    }
    std::uintmax_t rtc_size() const { return fs::file_size(root / "dev/rtc0"); }
};

constexpr const char* CET = "CET-1CEST,M3.5.0,M10.5.0/3";

} // namespace

TEST_F(Clock, GetClockMapsLocalTimeIntoTheRecord)
{
    struct row {
        const char* tz;
        std::time_t now;
        fields want;
    };
    const row rows[] = {
        {"UTC0", 1741529107, {25, 3, 9, 0, 14, 5, 7}},    // Sunday 2025-03-09
        {"UTC0", 86400, {226, 1, 2, 5, 0, 0, 0}},         // 1970 wraps to 226
        {"UTC0", 946684740, {255, 12, 31, 5, 23, 59, 0}}, // 1999 is 255
        {"UTC0", 2538901230, {50, 6, 15, 3, 10, 20, 30}}, // past 2038
        {CET, 1719828000, {24, 7, 1, 1, 12, 0, 0}},       // summer time
        {CET, 1705316400, {24, 1, 15, 1, 12, 0, 0}},      // winter time
    };
    for (const row& r : rows) {
        if (sizeof(std::time_t) == 4 && r.now > 0x7fffffff)
            continue;
        SCOPED_TRACE(r.now);
        zone(r.tz);
        at(r.now);
        TIMER t{};
        EXPECT_EQ(get_clock(&t), 1);
        expect_near(t, r.want);
    }
    EXPECT_EQ(get_clock(nullptr), 0);
}

TEST_F(Clock, SetClockNormalisesAndWritesTheRtc)
{
    struct row {
        const char* tz;
        fields set;
        std::time_t utc;
        std::array<int, 9> rtc; // sec min hour mday mon year wday yday isdst
    };
    const row rows[] = {
        // Feb 30 carries into March 1, a Friday whatever week held.
        {"UTC0", {24, 2, 30, 3, 12, 0, 0}, 1709294400, {0, 0, 12, 1, 2, 124, 5, 60, 0}},
        // Month 0 is December of the year before, 13 January after.
        {"UTC0", {24, 0, 15, 0, 8, 30, 0}, 1702629000, {0, 30, 8, 15, 11, 123, 5, 348, 0}},
        {"UTC0", {24, 13, 1, 0, 0, 0, 0}, 1735689600, {0, 0, 0, 1, 0, 125, 3, 0, 0}},
        // Second 60 carries through midnight into the next month.
        {"UTC0", {24, 6, 30, 0, 23, 59, 60}, 1719792000, {0, 0, 0, 1, 6, 124, 1, 182, 0}},
        {"UTC0", {50, 6, 15, 0, 10, 20, 30}, 2538901230, {30, 20, 10, 15, 5, 150, 3, 165, 0}},
        // Wall-clock time in force at the date, summer and winter.
        {CET, {24, 7, 1, 0, 12, 0, 0}, 1719828000, {0, 0, 12, 1, 6, 124, 1, 182, 1}},
        {CET, {24, 1, 15, 0, 12, 0, 0}, 1705316400, {0, 0, 12, 15, 0, 124, 1, 14, 0}},
    };
    for (const row& r : rows) {
        if (sizeof(std::time_t) == 4 && r.utc > 0x7fffffff)
            continue;
        SCOPED_TRACE(r.utc);
        zone(r.tz);
        TIMER t = timer_of(r.set);
        set_clock(&t);
        std::time_t now = board_time();
        EXPECT_GE(now, r.utc);
        EXPECT_LE(now, r.utc + 3);
        EXPECT_EQ(rtc_record(), r.rtc);

        TIMER back{};
        ASSERT_EQ(get_clock(&back), 1);
        fields want{r.rtc[5] - 100, r.rtc[4] + 1, r.rtc[3], r.rtc[6], r.rtc[2], r.rtc[1], r.rtc[0]};
        expect_near(back, want);
    }
}

TEST_F(Clock, DateBeyondA32BitClockChangesNothing)
{
    if constexpr (sizeof(std::time_t) == 4) {
        at(1709294400);
        TIMER t = timer_of({38, 1, 19, 0, 3, 14, 8});
        testing::internal::CaptureStderr();
        set_clock(&t);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_LE(board_time(), 1709294400 + 3);
        EXPECT_EQ(rtc_size(), 0u);
    } else {
        GTEST_SKIP() << "time_t holds the date";
    }
}

TEST_F(Clock, MissingRtcStillSetsTheSystemClock)
{
    fs::remove(root / "dev/rtc0");
    TIMER t = timer_of({24, 3, 1, 0, 12, 0, 0});
    testing::internal::CaptureStderr();
    set_clock(&t);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("open rtc0: ", 0), 0u) << err;
    EXPECT_LE(board_time() - 1709294400, 3);
}

TEST_F(Clock, RefusedClockLeavesTheRtcAloneAndSaysSo)
{
    // A directory where the new clock offset is written makes the setting fail.
    fs::create_directory(root / "clock_offset.new");
    std::time_t before = board_time();
    TIMER t = timer_of({24, 3, 1, 0, 12, 0, 0});
    testing::internal::CaptureStderr();
    EXPECT_EQ(set_clock(&t), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("set clock: ", 0), 0u) << err;
    EXPECT_LE(board_time() - before, 3);
    EXPECT_EQ(rtc_size(), 0u);
}

// An RTC that refuses the time (a chip that cannot hold the year; here a
// device that knows no RTC request at all) is reported, and the system
// clock is set all the same.
TEST_F(Clock, RefusedRtcSaysSoAndTheClockIsSet)
{
    fs::remove(root / "dev/rtc0");
    fs::create_symlink("/dev/null", root / "dev/rtc0");
    TIMER t = timer_of({24, 3, 1, 0, 12, 0, 0});
    testing::internal::CaptureStderr();
    EXPECT_EQ(set_clock(&t), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("set rtc0: ", 0), 0u) << err;
    EXPECT_LE(board_time() - 1709294400, 3);
}

TEST(Calendar, SecondsSince2000)
{
    struct row {
        std::time_t secs;
        fields want; // week is left as it was
    };
    const row rows[] = {
        {0, {0, 1, 1, 0xAB, 0, 0, 0}},
        {31622399, {0, 12, 31, 0xAB, 23, 59, 59}}, // day 366 of the leap year 2000
        {31622400, {1, 1, 1, 0xAB, 0, 0, 0}},
        {5140800, {0, 2, 29, 0xAB, 12, 0, 0}},
        {2147483647, {68, 1, 19, 0xAB, 3, 14, 7}},
    };
    const row wide[] = {
        {3160857599, {100, 2, 28, 0xAB, 23, 59, 59}}, // 2100 is no leap year
        {3160857600, {100, 3, 1, 0xAB, 0, 0, 0}},
        {5661792000, {179, 6, 1, 0xAB, 0, 0, 0}},
        {6316488000, {200, 2, 28, 0xAB, 12, 0, 0}}, // past 65535 days
        {6316531200, {200, 3, 1, 0xAB, 0, 0, 0}},
        {9472204800, {44, 3, 1, 0xAB, 0, 0, 0}}, // 2300: not leap, though 44 would be
        {9498600000, {44, 12, 31, 0xAB, 12, 0, 0}},
        {12627878400, {144, 2, 29, 0xAB, 0, 0, 0}},     // 2400
        {252455615999, {63, 12, 31, 0xAB, 23, 59, 59}}, // 9999
    };
    auto check = [](const row& r) {
        SCOPED_TRACE(static_cast<long long>(r.secs));
        TIMER t{};
        t.week = 0xAB;
        get_clock_user(r.secs, &t);
        fields g = of(t);
        EXPECT_EQ(std::memcmp(&g, &r.want, sizeof g), 0) << g.year << '-' << g.month << '-' << g.day << ' ' << g.week
                                                         << ' ' << g.hour << ':' << g.min << ':' << g.sec;
    };
    for (const row& r : rows)
        check(r);
    if constexpr (sizeof(std::time_t) == 8)
        for (const row& r : wide)
            check(r);
}

TEST(Calendar, MonthDays)
{
    struct row {
        std::uint16_t y, m, days;
    };
    const row rows[] = {{0, 1, 29},   {4, 1, 29},   {96, 1, 29}, {1, 1, 28}, {100, 1, 28},
                        {200, 1, 28}, {400, 1, 29}, {7, 0, 31},  {7, 3, 30}, {7, 11, 31}};
    for (const row& r : rows)
        EXPECT_EQ(monthDays(r.y, r.m), r.days) << r.y << '/' << r.m;
}

TEST(Calendar, Bcd)
{
    struct row {
        std::uint16_t word, bcd;
    };
    const row to_bcd[] = {{0, 0}, {2024, 0x2024}, {9999, 0x9999}, {12345, 0xC345}, {65535, 0x1535}};
    for (const row& r : to_bcd)
        EXPECT_EQ(WORD_TO_BCD(r.word), r.bcd) << r.word;
    const row to_word[] = {{2024, 0x2024}, {165, 0x00FF}, {16665, 0xFFFF}, {9999, 0x9999}};
    for (const row& r : to_word)
        EXPECT_EQ(BCD_TO_WORD(r.bcd), r.word) << std::hex << r.bcd;
}

TEST_F(Clock, TicksFollowTheClockAndWrapAt32Bits)
{
    timeval tv{};
    struct timezone tz = {};
    ASSERT_EQ(board_gettimeofday(&tv, &tz), 0);
    const auto west = static_cast<std::uint32_t>(tz.tz_minuteswest) * 60u;

    if constexpr (sizeof(std::time_t) == 4)
        GTEST_SKIP() << "time_t cannot hold the count";
    at(std::time_t{1} << 32 | 5); // 2106: past the 32-bit count on a 64-bit clock
    std::uint32_t sec = get_sec_tick() - west;
    std::uint32_t ms = get_time_tick() - west * 1000u;
    EXPECT_GE(sec, 5u);
    EXPECT_LE(sec, 8u);
    EXPECT_GE(ms, 5000u);
    EXPECT_LT(ms, 9000u);
}

namespace {

struct fired {
    std::atomic<int> count{0};
};

// Outlives any expiry thread still running after a test ends.
fired one_shot, periodic;

void on_expiry(union sigval v)
{
    auto* f = static_cast<fired*>(v.sival_ptr);
    f->count.fetch_add(1);
}

} // namespace

TEST(Timer, NullFunctionCreatesNoTimer)
{
    testing::internal::CaptureStdout();
    timer_t t = create_timer(nullptr, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "you must set parament 1(void (*func)(union sigval v).\n");
    EXPECT_EQ(t, timer_t{});
}

TEST(Timer, OneShotFiresOnceAndPeriodicRepeats)
{
#if defined(__SANITIZE_THREAD__)
    // The C library's expiry helper thread is started behind the thread
    // sanitizer's back and crashes in its allocator on the first expiry.
    GTEST_SKIP() << "expiry threads are invisible to the thread sanitizer";
#endif
    const timespec period{0, 50'000'000};
    timer_t once = create_timer(on_expiry, reinterpret_cast<std::uintptr_t>(&one_shot));
    timer_t every = create_timer(on_expiry, reinterpret_cast<std::uintptr_t>(&periodic));
    ASSERT_NE(once, timer_t{});
    ASSERT_NE(every, timer_t{});

    // Created disarmed.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(one_shot.count.load() + periodic.count.load(), 0);

    EXPECT_EQ(init_timer(once, &period, 0), 1);
    EXPECT_EQ(init_timer(every, &period, 1), 1);
    EXPECT_TRUE(wait_until([] { return periodic.count.load() >= 4; }, 10s));
    EXPECT_EQ(one_shot.count.load(), 1);
    close_timer(once);
    close_timer(every);
}

TEST(Timer, ArmingWithABadDelayFails)
{
    timer_t t = create_timer(on_expiry, reinterpret_cast<std::uintptr_t>(&one_shot));
    ASSERT_NE(t, timer_t{});
    const timespec bad{0, 2'000'000'000};
    testing::internal::CaptureStderr();
    EXPECT_EQ(init_timer(t, &bad, 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("init timer: ", 0), 0u);
    close_timer(t);
}
