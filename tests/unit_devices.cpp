// PIO access, digital inputs and outputs, and the TMP100 sensor, on stand-in
// files under a temporary board root.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <bit>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/modbus.hpp"
#include "drivers/board.hpp"
#include "drivers/di_driver.hpp"
#include "drivers/do_driver.hpp"
#include "drivers/io_driver.hpp"
#include "drivers/tmp100_driver.hpp"
#include "support/board_fixture.hpp"

namespace {

// A board root with dev/pio (unless left out) and a register image in memory.
struct board_dir {
    // A fresh directory for this object, removed with its contents by the destructor.
    fs::path root;
    // modbus_init gets a pointer to this storage and read_reg_n and write_reg_n then work on it,
    // so the vector must not be resized while a test runs.
    std::vector<std::uint16_t> fram = std::vector<std::uint16_t>(FRAM_SIZE / 2, 0);

    // With with_pio false there is no dev/pio, which is how a test makes io_open fail.
    explicit board_dir(bool with_pio = true)
    {
        // mkdtemp replaces the six X in place, so it needs this writable copy of the path.
        std::string t = (fs::temp_directory_path() / "devices-unit-XXXXXX").string();
        root = mkdtemp(t.data());
        fs::create_directories(root / "dev");
        if (with_pio) {
            std::ofstream(root / "dev/pio").close();
            // Growing the empty file fills it with zeros: the levels, configuration words and
            // write counts start at 0.
            fs::resize_file(root / "dev/pio", PIO_FILE_SIZE);
        }
        // The root has to be in the environment before board_init runs, and the drivers open their
        // devices after both.
        setenv("GATEWAY_ROOT", root.c_str(), 1);
        EXPECT_TRUE(board_init());
        modbus_init(fram.data());
    }
    // The PIO device's use count belongs to the process and not to this object, so a test has to
    // balance its own io_open calls before the board goes.
    ~board_dir()
    {
        unsetenv("GATEWAY_ROOT");
        fs::remove_all(root);
    }

    // Reads one little-endian word through a descriptor of its own, so it works whether the driver
    // has the device open or not. The top byte is widened before the shift, because 0x80 or more
    // shifted by 24 does not fit an int.
    std::uint32_t word(off_t off) const
    {
        int fd = open((root / "dev/pio").c_str(), O_RDONLY);
        unsigned char w[4] = {};
        EXPECT_EQ(pread(fd, w, 4, off), 4);
        close(fd);
        return w[0] | (w[1] << 8) | (w[2] << 16) | (static_cast<std::uint32_t>(w[3]) << 24);
    }
    // The reverse of word: 5 is stored as 05 00 00 00. The file is opened without truncation, so
    // the other words stay.
    void set_word(off_t off, std::uint32_t v) const
    {
        int fd = open((root / "dev/pio").c_str(), O_WRONLY);
        unsigned char w[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                              static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
        EXPECT_EQ(pwrite(fd, w, 4, off), 4);
        close(fd);
    }
    // The line's configuration word and write count lie at this same offset plus PIO_CONFIG_AT or
    // PIO_WRITES_AT.
    static off_t level(unsigned g, unsigned p) { return pio_level_at(g, p); }
    static off_t writes(unsigned g, unsigned p) { return PIO_WRITES_AT + level(g, p); }
};

// Ends a capture begun with CaptureStdout. The flush comes first, or text still in the C library's
// buffer would be missing from the result.
std::string captured_stdout()
{
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

} // namespace

// Before io_open the three requests return 0, and the write count of 0 shows that the refused
// write did not reach the file.
TEST(IoDriver, RequestsNeedAnOpenDevice)
{
    board_dir b;
    pio_t line = {{1, 2, 0}, 0};
    EXPECT_EQ(io_config(&line), 0);
    EXPECT_EQ(io_read(&line), 0);
    EXPECT_EQ(io_write(&line, 1), 0);
    EXPECT_EQ(b.word(b.writes(1, 2)), 0u);

    ASSERT_EQ(io_open(), 1);
    // Asked with the device open, so the refusal comes from the null record and not from a closed
    // device.
    EXPECT_EQ(io_write(nullptr, 1), 0);
    // The level is widened, not reduced to 0 or 1, and each write counts.
    EXPECT_EQ(io_write(&line, 7), 1);
    EXPECT_EQ(b.word(b.level(1, 2)), 7u);
    EXPECT_EQ(b.word(b.writes(1, 2)), 1u);
    // io_config takes the word to store from the record's value field.
    line.pio.value = 3;
    EXPECT_EQ(io_config(&line), 1);
    EXPECT_EQ(b.word(PIO_CONFIG_AT + b.level(1, 2)), 3u);

    // Any non-zero level reads as 1; the record keeps the level read.
    pio_t in = {{PIO_INPUT_GROUP, 3, 0}, REF_INPUTS + 3};
    b.set_word(b.level(0, 3), 5);
    EXPECT_EQ(io_read(&in), 1);
    EXPECT_EQ(in.pio.value, 5u);
    b.set_word(b.level(0, 3), 0);
    EXPECT_EQ(io_read(&in), 0);
    // Gives back the one use taken above, so the next test starts with the device closed.
    io_close();
}

TEST(IoDriver, UseCountKeepsTheDeviceOpen)
{
    board_dir b;
    pio_t line = {{2, 0, 0}, 0};
    ASSERT_EQ(io_open(), 1);
    ASSERT_EQ(io_open(), 1);
    io_close();
    EXPECT_EQ(io_write(&line, 1), 1) << "one user is left";
    io_close();
    EXPECT_EQ(io_write(&line, 1), 0) << "the last close closes the device";
    ASSERT_EQ(io_open(), 1) << "and the next open opens it again";
    EXPECT_EQ(io_write(&line, 0), 1);
    io_close();
    // The two accepted writes: the one with one user left and the one after reopening. The refused
    // write between them is not counted.
    EXPECT_EQ(b.word(b.writes(2, 0)), 2u);
}

// A failed open must leave nothing behind that lets the second one succeed or keeps it quiet.
TEST(IoDriver, MissingDeviceIsReportedOnEveryOpen)
{
    board_dir b(false);
    testing::internal::CaptureStdout();
    EXPECT_EQ(io_open(), 0);
    EXPECT_EQ(io_open(), 0);
    EXPECT_EQ(captured_stdout(), "open device failed.\nopen device failed.\n");
}

// Coils 1 and 3 and input pins 1 and 3 are set before the two init calls, because these already
// make a first pass between image and lines.
TEST(DigitalIo, InputsAndOutputsFollowTheImage)
{
    board_dir b;
    write_reg_n(1, 1);
    write_reg_n(3, 1);
    b.set_word(b.level(0, 1), 1);
    // A level of 5 must still be published as 1.
    b.set_word(b.level(0, 3), 5);

    di_init();
    do_init();
    // Outputs start at the coils the image holds.
    for (unsigned p = 0; p < 4; ++p)
        EXPECT_EQ(b.word(b.level(1, p)), p == 0 || p == 2 ? 1u : 0u) << "output " << p + 1;
    for (std::uint16_t i = 0; i < 4; ++i) {
        std::uint16_t want = i == 1 || i == 3 ? 1 : 0;
        EXPECT_EQ(read_reg_n(static_cast<std::uint16_t>(REF_INPUTS + i)), want) << "input " << i + 1;
        // An input is published twice, as a discrete input bit and as a holding register word, and
        // the two must agree.
        EXPECT_EQ(read_reg_n(static_cast<std::uint16_t>(REF_INPUT_WORDS + i)), want) << "input " << i + 1;
    }

    // Inputs 1 and 2 swap and output 3 hands over to output 4; the image and the lines follow when
    // di_input and do_output run.
    b.set_word(b.level(0, 1), 0);
    b.set_word(b.level(0, 0), 1);
    write_reg_n(3, 0);
    write_reg_n(4, 1);
    di_input();
    do_output();
    EXPECT_EQ(read_reg_n(REF_INPUTS), 1);
    EXPECT_EQ(read_reg_n(REF_INPUT_WORDS), 1);
    EXPECT_EQ(read_reg_n(REF_INPUTS + 1), 0);
    EXPECT_EQ(read_reg_n(REF_INPUT_WORDS + 1), 0);
    EXPECT_EQ(b.word(b.level(1, 2)), 0u);
    EXPECT_EQ(b.word(b.level(1, 3)), 1u);
    // Every output is written on every pass, changed or not.
    EXPECT_EQ(b.word(b.writes(1, 0)), 2u);

    // With the device gone every pass publishes 0 and drives nothing.
    io_close();
    // Two closes, since di_init and do_init took one use each; after a single one the device would
    // still be open.
    io_close();
    di_input();
    do_output();
    for (std::uint16_t i = 0; i < 4; ++i) {
        EXPECT_EQ(read_reg_n(static_cast<std::uint16_t>(REF_INPUTS + i)), 0);
        EXPECT_EQ(read_reg_n(static_cast<std::uint16_t>(REF_INPUT_WORDS + i)), 0);
    }
    EXPECT_EQ(b.word(b.writes(1, 0)), 2u);
}

namespace {

// The sensor's side of the bus as a socket pair; answers are queued before
// the read, so no thread is needed.
struct bus_pair {
    // gw is the descriptor handed to the code under test, sensor the end the test plays.
    int gw = -1, sensor = -1;
    bus_pair()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        gw = sv[0];
        sensor = sv[1];
    }
    ~bus_pair()
    {
        close(gw);
        close(sensor);
    }
    void answer(std::vector<std::uint8_t> bytes) const
    {
        ASSERT_EQ(write(sensor, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Takes what the gateway has written so far without waiting, up to 64 bytes, and an empty
    // vector if there is nothing. The bytes are consumed, so the next call sees just the new ones.
    std::vector<std::uint8_t> written() const
    {
        std::array<std::uint8_t, 64> buf{};
        ssize_t n = recv(sensor, buf.data(), buf.size(), MSG_DONTWAIT);
        return n > 0 ? std::vector<std::uint8_t>(buf.begin(), buf.begin() + n) : std::vector<std::uint8_t>{};
    }
};

} // namespace

// The register is a signed 16-bit value, high byte first, with 256 steps to a degree: 0x1900 is
// 6400, and 6400 / 256 = 25.0; 0xE700 is -6400, so -25.0.
TEST(Tmp100, RegisterValues)
{
    struct row {
        std::uint8_t msb, lsb;
        float celsius;
    };
    const row rows[] = {
        {0x19, 0x00, 25.0f},  {0x00, 0x10, 0.0625f}, {0x7F, 0xF0, 127.9375f}, {0xFF, 0x00, -1.0f},
        {0xE7, 0x00, -25.0f}, {0x80, 0x00, -128.0f}, {0xFF, 0xF0, -0.0625f},  {0x00, 0x00, 0.0f},
    };
    for (const row& r : rows) {
        bus_pair bus;
        bus.answer({r.msb, r.lsb});
        // Exact comparison works because multiples of 1/16 in this range are exact floats.
        EXPECT_EQ(tmp100_read(bus.gw), r.celsius) << std::hex << +r.msb << " " << +r.lsb;
        EXPECT_EQ(bus.written(), std::vector<std::uint8_t>{0x00}) << "pointer 0, one byte";
    }
}

// NaN is unequal to itself, so the bits are compared. This also pins the one pattern that is
// published.
bool no_reading(float t)
{
    return std::bit_cast<std::uint32_t>(t) == 0x7FC00000u;
}

TEST(Tmp100, FailedTransfersReadAsNaN)
{
    EXPECT_TRUE(no_reading(tmp100_read(-1)));

    bus_pair empty;
    shutdown(empty.sensor, SHUT_WR); // the read gets no byte
    EXPECT_TRUE(no_reading(tmp100_read(empty.gw)));

    // Half a register is no temperature.
    bus_pair half;
    half.answer({0x19});
    // A marker value: a failed read must leave the caller's variable as it was.
    std::uint16_t val = 0x1234;
    EXPECT_EQ(i2c_read_reg(half.gw, 0, &val), 1);
    EXPECT_EQ(val, 0x1234);
    // The failed read must have taken the byte queued before. Were it still waiting, the two would
    // form 0x1919 and read as a number.
    half.answer({0x19});
    EXPECT_TRUE(no_reading(tmp100_read(half.gw)));

    // 0.0 is a temperature like any other.
    bus_pair zero;
    zero.answer({0x00, 0x00});
    // Comparing bits also rules out -0.0, which a float comparison would accept.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(tmp100_read(zero.gw)), 0u);
}

namespace {

// SIGUSR1 needs a handler, since its default action ends the process.
void no_op(int)
{
}

} // namespace

TEST(Tmp100, SilentSensorEndsTheReadWhateverSignalsCome)
{
    // Signals as the heartbeat's, which restart an interrupted read.
    struct sigaction sa = {};
    sa.sa_handler = no_op;
    sa.sa_flags = SA_RESTART;
    struct sigaction old = {};
    sigaction(SIGUSR1, &sa, &old);
    bus_pair silent;
    // Written by the reader and polled here, hence atomic; t is a plain float because it is read
    // after the join.
    std::atomic<bool> done{false};
    float t = 0.0f;
    std::thread reader([&] {
        t = tmp100_read(silent.gw);
        done = true;
    });
    const pthread_t r = reader.native_handle();
    // Each poll sends another signal until the reader is done, so the read has to end by its own
    // deadline, however often it is interrupted and restarted.
    const bool ended = wait_until(
        [&] {
            if (!done)
                pthread_kill(r, SIGUSR1);
            return done.load();
        },
        30s);
    if (!ended)
        shutdown(silent.sensor, SHUT_WR); // let the reader go
    // Joined before the old signal action returns, so that no late signal meets the default
    // action, and before the socket pair goes.
    reader.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_TRUE(ended) << "the read outlived its deadline";
    EXPECT_TRUE(no_reading(t));
}

TEST(Tmp100, DeadSensorIsTriedLessOftenAndReportedOnce)
{
    bus_pair bus;
    auto pass = [&] {
        float t = tmp100_sample(bus.gw);
        return std::pair(t, bus.written().size());
    };
    testing::internal::CaptureStdout();
    // Started on a blank image, a miss before the first reading is NaN,
    // never the 0.0 °C its bits spell; started again with a reading kept,
    // misses give it. Once the sensor has been read, what the image kept is
    // moot.
    tmp100_resume(0);
    auto [first, first_tried] = pass();
    EXPECT_TRUE(no_reading(first));
    EXPECT_EQ(first_tried, 1u);
    tmp100_resume(std::bit_cast<std::uint32_t>(19.5f));
    EXPECT_EQ(pass(), std::pair(19.5f, std::size_t{1}));
    bus.answer({0x19, 0x00});
    EXPECT_EQ(pass(), std::pair(25.0f, std::size_t{1}));
    tmp100_resume(std::bit_cast<std::uint32_t>(30.0f));

    // Stops answering: two misses are a glitch, the reading before stands
    // and the sensor is tried on each pass; the third makes it NaN, and from
    // then on the sensor is tried on one pass in ten.
    EXPECT_EQ(pass(), std::pair(25.0f, std::size_t{1}));
    EXPECT_EQ(pass(), std::pair(25.0f, std::size_t{1}));
    auto [t, tried] = pass();
    EXPECT_TRUE(no_reading(t));
    EXPECT_EQ(tried, 1u);
    std::size_t tries = 0;
    for (int i = 0; i < 30; ++i) {
        auto [ti, n] = pass();
        EXPECT_TRUE(no_reading(ti));
        tries += n;
    }
    EXPECT_EQ(tries, 3u);

    // Answers again: the reading at the next try.
    bus.answer({0x15, 0x80});
    float back = 0.0f;
    for (int i = 0; i < 10 && no_reading(back = tmp100_sample(bus.gw)); ++i) {
    }
    EXPECT_EQ(back, 21.5f);
    EXPECT_TRUE(no_reading(tmp100_sample(-1))) << "no sensor";
    EXPECT_EQ(captured_stdout(), "temperature sensor not answering, 40031-40032 read NaN\n"
                                 "temperature sensor answering again\n");
}

TEST(Tmp100, InitSetsTwelveBitConversion)
{
    board_dir b;
    std::ofstream(b.root / "dev/i2c-0").close();
    int fd = tmp100_init();
    ASSERT_GE(fd, 0);
    close(fd);
    std::ifstream in(b.root / "dev/i2c-0", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The length is given because the text holds a zero byte, where a C string would end.
    EXPECT_EQ(bytes, std::string("\x01\x60\x00", 3));

    fs::remove(b.root / "dev/i2c-0");
    testing::internal::CaptureStdout();
    EXPECT_EQ(tmp100_init(), -1);
    EXPECT_EQ(captured_stdout(), "open/dev/i2c-0failed/n");
}
