// RTU frame delimiter: silence, early end on a whole request, overlong frames.
#include "task/rtu_frame.hpp"

#include <algorithm>

#include "common/modbus.hpp"

namespace {

using enum rtu_rx_state;

// What a call brings the receiver.
enum class rx_event : std::uint8_t {
    byte,    // a byte arrived
    silence, // the line has been quiet past the deadline
    nothing, // neither: only a ready frame goes, the caller has had it
};

std::span<const std::uint8_t> received(const rtu_rx_t& rx)
{
    return {rx.buf.data(), rx.len};
}

std::span<const std::uint8_t> after_hold(const rtu_rx_t& rx)
{
    return received(rx).subspan(rx.resume_at);
}

bool whole(std::span<const std::uint8_t> f)
{
    return !f.empty() && rtu_request_length(f) == f.size() &&
           CRC16(f.data(), static_cast<std::uint16_t>(f.size())) == 0;
}

// The one place the state is set, with the views callers look at; resume_at
// means something only while held or resumed.
void enter(rtu_rx_t& rx, rtu_rx_state s)
{
    rx.state = s;
    if (s != held && s != resumed)
        rx.resume_at = 0;
    rx.ready = s == ready;
    rx.held = s == held;
    rx.discarding = s == discarding;
}

// Gives up the held bytes: what came after them is kept.
void drop_held(rtu_rx_t& rx)
{
    const std::size_t from = rx.resume_at;
    if (from == 0)
        return;
    std::copy(rx.buf.begin() + from, rx.buf.begin() + rx.len, rx.buf.begin());
    rx.len = static_cast<std::uint16_t>(rx.len - from);
    rx.resume_at = 0;
}

// A byte of the frame being received: a whole request ends it at once, and
// one byte beyond the longest frame turns it to discarding.
void take(rtu_rx_t& rx, std::uint8_t b)
{
    if (rx.len == rx.buf.size()) {
        enter(rx, discarding);
        return;
    }
    rx.buf[rx.len++] = b;
    enter(rx, whole(received(rx)) ? ready : receiving);
}

// The frame when the line falls silent after a hold: all of it when its
// CRC is right (a request whose counts disagree with its length, which came
// in pieces), else the bytes since the hold.
void end_after_hold(rtu_rx_t& rx)
{
    if (CRC16(rx.buf.data(), rx.len) != 0)
        drop_held(rx);
    enter(rx, ready);
}

// A byte after a hold. It may make the held request whole; the bytes since
// the hold may be a request of their own; or the held one may have reached
// its length without a right CRC: which of the two the frame is, the
// silence decides (end_after_hold).
void take_resumed(rtu_rx_t& rx, std::uint8_t b)
{
    if (rx.len == rx.buf.size()) {
        drop_held(rx);
        take(rx, b);
        return;
    }
    rx.buf[rx.len++] = b;
    if (whole(received(rx))) {
        enter(rx, ready);
    } else if (whole(after_hold(rx))) {
        drop_held(rx);
        enter(rx, ready);
    } else {
        enter(rx, resumed);
    }
}

// Every move of the receiver:
//   idle, receiving  byte: receiving, ready (a whole request), discarding (too long)
//   receiving        silence: held (a short request), ready
//   held             byte: resumed, ready; silence: ready
//   resumed          byte: resumed, ready; silence: held, ready
//   discarding       byte: discarding; silence: idle
//   ready            any call: idle, then as idle
void step(rtu_rx_t& rx, rx_event ev, std::uint8_t b = 0)
{
    switch (rx.state) {
    case ready:
        // The frame was the caller's until this call.
        rx.len = 0;
        enter(rx, idle);
        if (ev == rx_event::byte)
            take(rx, b);
        break;
    case idle:
        if (ev == rx_event::byte)
            take(rx, b);
        break;
    case receiving:
        if (ev == rx_event::byte)
            take(rx, b);
        else if (ev == rx_event::silence)
            enter(rx, rtu_request_short(received(rx)) ? held : ready);
        break;
    case held:
        if (ev == rx_event::byte) {
            // Held again after bytes came on: those bytes, in pieces, may
            // be the start of a request of their own, and still are.
            if (rx.resume_at == 0)
                rx.resume_at = rx.len;
            take_resumed(rx, b);
        } else if (ev == rx_event::silence) {
            // Nothing made it whole in time (end_after_hold).
            end_after_hold(rx);
        }
        break;
    case resumed:
        if (ev == rx_event::byte) {
            take_resumed(rx, b);
        } else if (ev == rx_event::silence) {
            if (rtu_request_short(received(rx)))
                enter(rx, held);
            else
                end_after_hold(rx);
        }
        break;
    case discarding:
        if (ev == rx_event::silence) {
            rx.len = 0;
            enter(rx, idle);
        }
        break;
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
    enter(rx, idle);
}

void rtu_rx_set_silence(rtu_rx_t& rx, std::uint32_t silence_us)
{
    rx.silence_us = silence_us;
}

std::size_t rtu_request_length(std::span<const std::uint8_t> start)
{
    const std::size_t n = modbus_request_length(start);
    return n == 0 ? 0 : n + 2;
}

bool rtu_request_short(std::span<const std::uint8_t> start)
{
    // Address, function code and CRC at the least.
    if (start.size() < 4)
        return true;
    const modbus_fc_t f = modbus_fc(start[1]);
    if (f.counted && start.size() < f.length)
        return true;
    const std::size_t want = rtu_request_length(start);
    return want != 0 && start.size() < want;
}

std::size_t rtu_rx_feed(rtu_rx_t& rx, std::span<const std::uint8_t> bytes, std::int64_t now_us)
{
    if (bytes.empty()) {
        step(rx, rx_event::nothing);
        return 0;
    }
    std::size_t used = 0;
    do {
        rx.last_us = now_us;
        step(rx, rx_event::byte, bytes[used++]);
    } while (used < bytes.size() && rx.state != ready);
    return used;
}

bool rtu_rx_expire(rtu_rx_t& rx, std::int64_t now_us)
{
    const std::int64_t deadline = rtu_rx_deadline(rx);
    step(rx, deadline >= 0 && now_us >= deadline ? rx_event::silence : rx_event::nothing);
    return rx.state == ready;
}

std::int64_t rtu_rx_deadline(const rtu_rx_t& rx)
{
    if (rx.state == idle || rx.state == ready)
        return -1;
    return rx.last_us + (rx.state == held ? std::max(rx.silence_us, RTU_HOLD_US) : rx.silence_us);
}

std::span<const std::uint8_t> rtu_rx_frame(const rtu_rx_t& rx)
{
    return {rx.buf.data(), rx.state == ready ? rx.len : std::size_t{0}};
}
