// The board seam's stand-ins: watchdog counter, PIO words, RTC record, clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/mman.h>
#include <unistd.h>

#include "drivers/board.hpp"
#include "support/board_fixture.hpp"

namespace {

struct standin_dir {
    fs::path root;
    standin_dir()
    {
        std::string t = (fs::temp_directory_path() / "board-unit-XXXXXX").string();
        root = mkdtemp(t.data());
        fs::create_directories(root / "dev");
        setenv("GATEWAY_ROOT", root.c_str(), 1);
        EXPECT_TRUE(board_init());
    }
    ~standin_dir()
    {
        unsetenv("GATEWAY_ROOT");
        fs::remove_all(root);
    }
    int file(const char* name, std::size_t size)
    {
        fs::path p = root / name;
        std::ofstream(p).close();
        fs::resize_file(p, size);
        return open(p.c_str(), O_RDWR);
    }
};

std::uint32_t le32_at(int fd, off_t off)
{
    unsigned char w[4] = {};
    EXPECT_EQ(pread(fd, w, 4, off), 4);
    return w[0] | (w[1] << 8) | (w[2] << 16) | (static_cast<std::uint32_t>(w[3]) << 24);
}

struct pio_rec {
    std::uint16_t group, pin;
    std::uint32_t value;
};

} // namespace

TEST(Board, PathsLieUnderTheRoot)
{
    standin_dir d;
    EXPECT_EQ(std::string(board_path("/dev/fram")), (d.root / "dev/fram").string());
    EXPECT_EQ(std::string(board_path("/sys/class/leds/err/brightness")),
              (d.root / "sys/class/leds/err/brightness").string());
    EXPECT_STREQ(board_path("/etc/passwd"), "/etc/passwd");
    EXPECT_TRUE(board_is_virtual());
}

TEST(Board, WatchdogKeepaliveCountsOnAFile)
{
    standin_dir d;
    int fd = d.file("dev/watchdog", 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(board_ioctl(fd, WDIOC_KEEPALIVE_REQ, nullptr), 0);
    EXPECT_EQ(le32_at(fd, 0), 3u);
    close(fd);
}

TEST(Board, PioRequestsUseTheThreeWords)
{
    standin_dir d;
    int fd = d.file("dev/pio", PIO_FILE_SIZE);
    const auto line = static_cast<off_t>(pio_level_at(2, 5));
    pio_rec r{2, 5, 7};
    EXPECT_EQ(board_ioctl(fd, PIO_CONFIG_REQ, &r), 0);
    EXPECT_EQ(le32_at(fd, PIO_CONFIG_AT + line), 7u);
    r.value = 1;
    EXPECT_EQ(board_ioctl(fd, PIO_WRITE_REQ, &r), 0);
    r.value = 0;
    EXPECT_EQ(board_ioctl(fd, PIO_WRITE_REQ, &r), 0);
    EXPECT_EQ(le32_at(fd, line), 0u);
    EXPECT_EQ(le32_at(fd, PIO_WRITES_AT + line), 2u);
    unsigned char five[4] = {5, 0, 0, 0};
    ASSERT_EQ(pwrite(fd, five, 4, line), 4);
    r.value = 0;
    EXPECT_EQ(board_ioctl(fd, PIO_READ_REQ, &r), 0);
    EXPECT_EQ(r.value, 5u);
    pio_rec bad{PIO_GROUPS, 0, 0};
    EXPECT_EQ(board_ioctl(fd, PIO_READ_REQ, &bad), -1);
    close(fd);
}

TEST(Board, RtcRecordAndUnknownRequest)
{
    standin_dir d;
    int fd = d.file("dev/rtc0", 0);
    int rec[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(board_ioctl(fd, RTC_SET_TIME_REQ, rec), 0);
    EXPECT_EQ(fs::file_size(d.root / "dev/rtc0"), RTC_RECORD_SIZE);
    EXPECT_EQ(le32_at(fd, 32), 9u);
    EXPECT_EQ(board_ioctl(fd, 0x1234, nullptr), -1);
    close(fd);
}

TEST(Board, VirtualClockMovesByOffsetOnly)
{
    standin_dir d;
    std::time_t host = std::time(nullptr);
    EXPECT_LE(std::abs(board_time() - host), 1);
    ASSERT_EQ(board_settime(host + 86400 * 365), 0);
    EXPECT_LE(std::abs(board_time() - (host + 86400 * 365)), 1);
    EXPECT_LE(std::abs(std::time(nullptr) - host), 1); // host clock untouched
    timeval tv{};
    ASSERT_EQ(board_gettimeofday(&tv, nullptr), 0);
    EXPECT_LE(std::abs(tv.tv_sec - (host + 86400 * 365)), 1);
}

TEST(Board, ShortFramStandInIsRefused)
{
    standin_dir d;
    int fd = d.file("dev/fram", 4096);
    errno = 0;
    EXPECT_EQ(board_map(fd, FRAM_SIZE), MAP_FAILED);
    close(fd);
    fd = d.file("dev/fram", FRAM_SIZE);
    void* m = board_map(fd, FRAM_SIZE);
    EXPECT_NE(m, MAP_FAILED);
    munmap(m, FRAM_SIZE);
    close(fd);
}
