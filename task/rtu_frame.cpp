// RTU frame delimiter: silence, early end on a whole request, overlong frames.
#include "task/rtu_frame.hpp"

#include "common/modbus.hpp"

namespace {

void take_ready(rtu_rx_t& rx)
{
    if (rx.ready) {
        rx.ready = false;
        rx.len = 0;
    }
}

} // namespace

std::uint32_t rtu_silence_us(unsigned baud, unsigned bits_per_char)
{
    if (baud == 0 || baud > 19200)
        return 1750;
    // 3.5 characters, rounded up to the next microsecond.
    const std::uint64_t tenths = 35ULL * bits_per_char * 1000000ULL;
    return static_cast<std::uint32_t>((tenths + 10ULL * baud - 1) / (10ULL * baud));
}

void rtu_rx_init(rtu_rx_t& rx, std::uint32_t silence_us)
{
    rx.len = 0;
    rx.last_us = 0;
    rx.silence_us = silence_us;
    rx.receiving = false;
    rx.discarding = false;
    rx.ready = false;
}

void rtu_rx_set_silence(rtu_rx_t& rx, std::uint32_t silence_us)
{
    rx.silence_us = silence_us;
}

std::size_t rtu_request_length(std::span<const std::uint8_t> start)
{
    if (start.size() < 2)
        return 0;
    const std::uint8_t fc = start[1];
    if (fc >= 1 && fc <= 6)
        return 8;
    if ((fc == 15 || fc == 16) && start.size() >= 7)
        return 9U + start[6];
    return 0;
}

std::size_t rtu_rx_feed(rtu_rx_t& rx, std::span<const std::uint8_t> bytes, std::int64_t now_us)
{
    take_ready(rx);
    std::size_t used = 0;
    while (used < bytes.size()) {
        const std::uint8_t b = bytes[used++];
        rx.receiving = true;
        rx.last_us = now_us;
        if (rx.discarding)
            continue;
        if (rx.len == rx.buf.size()) {
            rx.discarding = true;
            continue;
        }
        rx.buf[rx.len++] = b;
        const std::span<const std::uint8_t> frame(rx.buf.data(), rx.len);
        if (rtu_request_length(frame) == rx.len && CRC16(rx.buf.data(), rx.len) == 0) {
            rx.receiving = false;
            rx.ready = true;
            return used;
        }
    }
    return used;
}

bool rtu_rx_expire(rtu_rx_t& rx, std::int64_t now_us)
{
    take_ready(rx);
    if (!rx.receiving || now_us - rx.last_us < rx.silence_us)
        return false;
    rx.receiving = false;
    if (rx.discarding) {
        rx.discarding = false;
        rx.len = 0;
        return false;
    }
    rx.ready = true;
    return true;
}

std::int64_t rtu_rx_deadline(const rtu_rx_t& rx)
{
    return rx.receiving ? rx.last_us + rx.silence_us : -1;
}

std::span<const std::uint8_t> rtu_rx_frame(const rtu_rx_t& rx)
{
    return {rx.buf.data(), rx.ready ? rx.len : std::size_t{0}};
}
