// ZigBee module supervisor thread.
#include "task/zb_task.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

#include "common/console.hpp"
#include "common/layout.hpp"
#include "common/modbus.hpp"
#include "drivers/io_driver.hpp"
#include "drivers/usart_driver.hpp"
#include "task/zb_proto.hpp"

namespace {

constexpr int ZB_PORT = 4;
constexpr int ZB_TIMEOUT_MS = 1000;

// Used by the supervisor thread alone.
constinit std::array<std::uint8_t, 256> zbus_tx_buf{};
constinit std::array<std::uint8_t, 256> zbus_rx_buf{};
constinit pio_t zb_reset_cfg = {{PIO_RADIO_RESET.group, PIO_RADIO_RESET.pin, 0}, 0};

// The API test: command "AP" with the parameter 1.
constexpr std::array<std::uint8_t, 3> AT_AP1 = {'A', 'P', 0x01};
constexpr const char* AT_RQ = "+++";
constexpr const char* AT_OK = "OK\r";
constexpr const char* AT_INIT = "ATRE\rATAP1\rATZS2\rATWR\r";
constexpr const char* AT_OKOK = "OK\rOK\rOK\rOK\r";
constexpr const char* AT_CN = "ATCN\r";

// "send:" / "recv:" and every byte as "%x ", built whole so that the line
// is not split by another thread's output.
void print_bytes(const char* tag, std::span<const std::uint8_t> bytes)
{
    std::array<char, 8 + 3 * 256 + 2> line{};
    std::size_t n = static_cast<std::size_t>(std::snprintf(line.data(), line.size(), "%s", tag));
    for (std::uint8_t b : bytes) {
        if (n + 5 > line.size()) // room for "xx " and the line end
            break;
        n += static_cast<std::size_t>(std::snprintf(&line[n], line.size() - n, "%x ", b));
    }
    std::snprintf(&line[n], line.size() - n, "\n");
    console::fputs(line.data(), stdout);
}

std::span<const std::uint8_t> text(const char* s)
{
    return {reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)};
}

// Sends an AT text through the transmit buffer.
std::uint8_t at_step(int fd, const char* cmd, const char* ack)
{
    std::span<const std::uint8_t> t = text(cmd);
    std::memcpy(zbus_tx_buf.data(), t.data(), t.size());
    return write_read_data(fd, std::span(zbus_tx_buf).first(t.size()), ack, ZB_TIMEOUT_MS);
}

std::int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// What is waiting on the port before an exchange writes is the rest of an
// answer that came too late for the exchange before; it must not be taken
// for this one's. Bounded, so that a babbling line cannot hold the thread.
void discard_input(int fd, std::span<std::uint8_t> scratch)
{
    for (int i = 0; i < 16; ++i) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || read(fd, scratch.data(), scratch.size()) <= 0)
            return;
    }
}

} // namespace

std::uint8_t zb_frame_complete(std::span<const std::uint8_t> got)
{
    //   7E len_hi len_lo data... checksum
    if (got.empty())
        return 0;
    if (got[0] != ZB_START)
        return 1; // no frame can begin with another byte
    if (got.size() < 3)
        return 0;
    const std::size_t length = static_cast<std::size_t>(got[1] << 8 | got[2]);
    return length == 0 || got.size() >= length + 4 ? 1 : 0;
}

std::uint8_t zb_text_complete(std::span<const std::uint8_t> got, const char* ack)
{
    const std::size_t lines = static_cast<std::size_t>(std::count(ack, ack + std::strlen(ack), '\r'));
    const std::size_t have = static_cast<std::size_t>(std::count(got.begin(), got.end(), '\r'));
    if (have >= lines)
        return 1;
    // A whole line that the acknowledgement does not begin with decides.
    if (got.empty() || got.back() != '\r')
        return 0;
    return std::memcmp(got.data(), ack, std::min(got.size(), std::strlen(ack))) != 0 ? 1 : 0;
}

std::uint16_t write_read_buf(int fd, std::span<const std::uint8_t> tx, std::span<std::uint8_t> rx, int timeout,
                             const char* ack)
{
    discard_input(fd, rx);
    usart_write(fd, tx);
    print_bytes("send:", tx);
    std::size_t got = 0;
    auto complete = [&] {
        const auto reply = std::span<const std::uint8_t>(rx).first(got);
        return got == rx.size() || (ack != nullptr ? zb_text_complete(reply, ack) : zb_frame_complete(reply));
    };
    bool gone = false;
    for (int wait = 0; wait < 2 && !gone && !(got > 0 && complete()); ++wait) {
        const std::int64_t end = now_ms() + timeout;
        for (std::int64_t left = timeout; left > 0; left = end - now_ms()) {
            pollfd p = {fd, POLLIN, 0};
            const int ready = poll(&p, 1, static_cast<int>(left));
            // A signal does not end the wait: the heartbeat's can land on
            // this thread, the more often the busier the processor, and
            // would cut the wait short. A time-out or an error ends it.
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                break;
            ssize_t n = read(fd, rx.data() + got, rx.size() - got);
            if (n <= 0) {
                gone = true; // ready with nothing to read: nobody at the far end
                break;
            }
            got += static_cast<std::size_t>(n);
            if (complete())
                break;
        }
    }
    if (got == 0)
        return 0;
    print_bytes("recv:", rx.first(got));
    return static_cast<std::uint16_t>(got);
}

std::uint8_t zb_ack_match(std::span<const std::uint8_t> reply, const char* ack)
{
    const std::size_t n = std::strlen(ack);
    return reply.size() >= n && std::memcmp(reply.data(), ack, n) == 0 ? 1 : 0;
}

std::uint8_t write_read_data(int fd, std::span<const std::uint8_t> tx, const char* ack, int timeout)
{
    // One byte is kept back for the zero behind the reply.
    std::uint16_t n = write_read_buf(fd, tx, std::span(zbus_rx_buf).first(zbus_rx_buf.size() - 1), timeout, ack);
    if (n == 0)
        return 1; // silence counts as acknowledgement
    zbus_rx_buf[n] = 0;
    return zb_ack_match(std::span(zbus_rx_buf).first(n), ack);
}

std::uint8_t zb_api_reply_ok(std::span<const std::uint8_t> reply)
{
    //   7E len_hi len_lo 88 id 'A' 'P' status [data] checksum
    if (zb_rx(reply) != ZB_AT_RESPONSE)
        return 0;
    const std::size_t length = static_cast<std::size_t>(reply[1] << 8 | reply[2]);
    if (length < 5) // type, identifier, command and status lie in the frame
        return 0;
    return reply[5] == 'A' && reply[6] == 'P' && reply[7] == 0 ? 1 : 0;
}

std::uint8_t zb_api_test(int fd)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::uint16_t len = zb_tx_AT(AT_AP1, zbus_tx_buf);
        std::uint16_t n = write_read_buf(fd, std::span(zbus_tx_buf).first(len), zbus_rx_buf, ZB_TIMEOUT_MS);
        if (n != 0 && zb_api_reply_ok(std::span(zbus_rx_buf).first(n)))
            return 1;
    }
    return 0;
}

std::uint8_t Zb_AT_Init(int fd)
{
    if (!at_step(fd, AT_RQ, AT_OK))
        return 0;
    usleep(100000);
    // Once the escape is taken, command mode is left whatever the settings'
    // answer: a module kept in it answers no API frame, takes the next
    // pass's "+++" into its next command line and so refuses that pass's
    // settings too, and its own time-out never runs out while this thread
    // writes to it every few seconds.
    const std::uint8_t set = at_step(fd, AT_INIT, AT_OKOK);
    usleep(100000);
    const std::uint8_t left = at_step(fd, AT_CN, AT_OK);
    return set != 0 && left != 0 ? 1 : 0;
}

void zb_reset()
{
    io_open();
    io_write(&zb_reset_cfg, 0);
    usleep(10000);
    io_write(&zb_reset_cfg, 1);
    io_close();
}

void zb_init()
{
    zb_reset();
}

void* zb_task(void*)
{
    usart_cfg_t cfg;
    usart_set_default(&cfg);
    const int fd = usart_open(ZB_PORT, &cfg);
    zb_init();
    for (;;) {
        if (zb_api_test(fd)) {
            write_reg_n(REF_RADIO_STATE, RADIO_ANSWERED);
        } else {
            Zb_AT_Init(fd);
            write_reg_n(REF_RADIO_STATE, RADIO_REINIT);
        }
        sleep(1);
    }
}
