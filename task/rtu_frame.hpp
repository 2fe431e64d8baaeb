// RTU frame delimiter of one serial port: gathers the bytes of a line into
// frames as the serial line does it. A frame ends after a silence of 3.5
// character times, or as soon as it is complete for its function code with
// a right CRC. Bytes beyond the longest frame are discarded up to the next
// silence. Pure: the caller gives every byte with the time it arrived.
//
// The tty layer hands bytes on in batches and can hold them up for a few
// milliseconds on a busy host, which looks like a silence inside a frame.
// So a request that the silence finds short of the length its function code
// gives is held, for RTU_HOLD_US at most: bytes that come on in that time
// continue it, and serve when they make it whole with a right CRC. Should
// they not, they are taken as a frame of their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// The port's receive buffer: the longest write request (127 registers, 263
// bytes with its CRC) fits with room to spare.
inline constexpr std::size_t RTU_MAX_FRAME = 512;
// Longer than the tty layer holds bytes up on a busy host, shorter than any
// master waits for an answer.
inline constexpr std::uint32_t RTU_HOLD_US = 50000;

struct rtu_rx_t {
    std::array<std::uint8_t, RTU_MAX_FRAME> buf;
    std::uint16_t len;       // bytes of the frame being received, or of the ready one
    std::int64_t last_us;    // when its last byte arrived
    std::uint32_t silence_us;
    std::uint16_t resumed;   // where bytes after a hold begin, 0 for none
    bool receiving;
    bool held;               // short request over a silence
    bool discarding;         // too long: nothing is kept until the silence
    bool ready;              // buf[0..len) is a frame, until the next call
};

// 3.5 character times at baud with bits_per_char on the wire; a fixed
// 1750 us above 19200 baud.
std::uint32_t rtu_silence_us(unsigned baud, unsigned bits_per_char);

void rtu_rx_init(rtu_rx_t& rx, std::uint32_t silence_us);
// The silence a frame starting from now on ends with.
void rtu_rx_set_silence(rtu_rx_t& rx, std::uint32_t silence_us);

// Takes bytes that arrived at now_us, up to the one that completes a frame,
// and returns how many it took; when rx.ready, rtu_rx_frame gives the frame.
// Returns 0 only for no bytes. Bytes continue the frame being received:
// only rtu_rx_expire, on a line seen quiet, ends it on silence.
std::size_t rtu_rx_feed(rtu_rx_t& rx, std::span<const std::uint8_t> bytes, std::int64_t now_us);

// The line has been quiet up to now_us: ends the frame being received once
// its silence has passed (or holds a short request). True when
// that gives a frame (rx.ready); a frame that grew too long gives none.
bool rtu_rx_expire(rtu_rx_t& rx, std::int64_t now_us);

// When the silence ends the frame being received; -1 when nothing is.
std::int64_t rtu_rx_deadline(const rtu_rx_t& rx);

std::span<const std::uint8_t> rtu_rx_frame(const rtu_rx_t& rx);

// Length a request with this start has when whole, from its function code
// (and byte count); 0 when the function code does not tell.
std::size_t rtu_request_length(std::span<const std::uint8_t> start);
// True when more bytes belong to the request: fewer than a frame's least,
// or fewer than its function code gives.
bool rtu_request_short(std::span<const std::uint8_t> start);
