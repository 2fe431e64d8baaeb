// RTU frame delimiter: silence, early end on a whole request, overlong frames.
#include "task/rtu_frame.hpp"

#include <algorithm>

#include "common/modbus.hpp"

namespace {

void take_ready(rtu_rx_t& rx)
{
    if (rx.ready) {
        rx.ready = false;
        rx.len = 0;
    }
}

std::span<const std::uint8_t> held_part(const rtu_rx_t& rx, std::size_t from)
{
    return {rx.buf.data() + from, rx.len - from};
}

bool whole(std::span<const std::uint8_t> f)
{
    return !f.empty() && rtu_request_length(f) == f.size() &&
           CRC16(f.data(), static_cast<std::uint16_t>(f.size())) == 0;
}

// Gives up the held bytes: what came after them is the frame.
void drop_held(rtu_rx_t& rx)
{
    const std::size_t from = rx.resumed;
    for (std::size_t i = from; i < rx.len; ++i)
        rx.buf[i - from] = rx.buf[i];
    rx.len = static_cast<std::uint16_t>(rx.len - from);
    rx.resumed = 0;
}

void end_frame(rtu_rx_t& rx)
{
    rx.receiving = false;
    rx.held = false;
    rx.resumed = 0;
    rx.ready = true;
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
    rx.resumed = 0;
    rx.receiving = false;
    rx.held = false;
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

bool rtu_request_short(std::span<const std::uint8_t> start)
{
    // Address, function code and CRC at the least.
    if (start.size() < 4)
        return true;
    const std::uint8_t fc = start[1];
    if ((fc == 15 || fc == 16) && start.size() < 7)
        return true;
    const std::size_t want = rtu_request_length(start);
    return want != 0 && start.size() < want;
}

std::size_t rtu_rx_feed(rtu_rx_t& rx, std::span<const std::uint8_t> bytes, std::int64_t now_us)
{
    take_ready(rx);
    std::size_t used = 0;
    while (used < bytes.size()) {
        const std::uint8_t b = bytes[used++];
        rx.receiving = true;
        rx.last_us = now_us;
        if (rx.held) {
            rx.held = false;
            rx.resumed = rx.len;
        }
        if (rx.discarding)
            continue;
        if (rx.len == rx.buf.size()) {
            if (rx.resumed == 0) {
                rx.discarding = true;
                continue;
            }
            drop_held(rx);
        }
        rx.buf[rx.len++] = b;
        const std::span<const std::uint8_t> frame(rx.buf.data(), rx.len);
        if (whole(frame)) {
            end_frame(rx);
            return used;
        }
        if (rx.resumed == 0)
            continue;
        // After a hold: the bytes since may be a request of their own, or
        // the held one may have reached its length without a right CRC.
        if (whole(held_part(rx, rx.resumed))) {
            drop_held(rx);
            end_frame(rx);
            return used;
        }
        if (!rtu_request_short(frame))
            drop_held(rx);
    }
    return used;
}

bool rtu_rx_expire(rtu_rx_t& rx, std::int64_t now_us)
{
    take_ready(rx);
    if (!rx.receiving || now_us < rtu_rx_deadline(rx))
        return false;
    const std::span<const std::uint8_t> frame(rx.buf.data(), rx.len);
    if (!rx.held && !rx.discarding && rtu_request_short(frame)) {
        rx.held = true;
        return false;
    }
    if (rx.discarding) {
        rx.receiving = false;
        rx.held = false;
        rx.discarding = false;
        rx.len = 0;
        return false;
    }
    // A held request that the bytes after it did not make whole: those
    // bytes are the frame.
    if (rx.resumed != 0)
        drop_held(rx);
    end_frame(rx);
    return true;
}

std::int64_t rtu_rx_deadline(const rtu_rx_t& rx)
{
    if (!rx.receiving)
        return -1;
    return rx.last_us + (rx.held ? std::max(rx.silence_us, RTU_HOLD_US) : rx.silence_us);
}

std::span<const std::uint8_t> rtu_rx_frame(const rtu_rx_t& rx)
{
    return {rx.buf.data(), rx.ready ? rx.len : std::size_t{0}};
}
