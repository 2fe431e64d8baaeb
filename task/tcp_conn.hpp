// Modbus TCP framing of one connection, without sockets: received bytes go
// into the connection's input buffer, every whole MBAP frame in it is
// answered through the PDU processor into its output buffer, and the server
// sends that output and feeds back what the socket took. TCP is a byte
// stream, so a frame may arrive in pieces and several frames in one piece.
// Two forms over the same framing: tcp_rx_t, the input alone, answered into
// output the caller provides (the TCP server, many connections); tcp_conn_t,
// input and output of its own (few connections, tests). Neither allocates.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "common/modbus.hpp"

// Input room of one connection (and output room of a tcp_conn_t): eight
// pipelined writes of 100 registers (213 bytes each) fit, so a master that
// keeps eight outstanding is answered all at once, from one receive.
inline constexpr std::size_t TCP_BUF_SIZE = 2048;
// Output one round of answering a tcp_rx_t may build at most: eight
// pipelined replies of the longest kind fit, so one send answers them.
inline constexpr std::size_t TCP_OUT_SIZE = 4096;
// Transaction identifier, protocol identifier, length.
inline constexpr std::size_t MBAP_HEADER = 6;
// The length field counts the unit byte and the PDU. A request has at least
// unit and function code and, whole with its header, fits 1 KiB; any other
// value means the stream has lost its framing for good. The bound is the
// protocol's, not the buffer's: masters rely on it, and it stays when the
// buffer grows.
inline constexpr std::uint16_t MBAP_LEN_MIN = 2;
inline constexpr std::uint16_t MBAP_LEN_MAX = 1024 - MBAP_HEADER;
static_assert(TCP_BUF_SIZE >= MBAP_HEADER + MBAP_LEN_MAX, "the longest frame fits the input buffer");

// Answers one request (unit byte and PDU) into ack, as modbus_data does;
// who is the connection's own context. Port 502 uses modbus_data itself;
// the TLS server puts its role check in front of it.
using pdu_answer_t = std::uint16_t (*)(const void* who, std::span<const std::uint8_t> command,
                                       std::span<std::uint8_t> ack);

struct modbus_ack_t {
    std::uint16_t consumed; // request bytes answered: whole frames only
    std::uint16_t produced; // reply bytes written to the copy buffer
    bool broken;            // stopped at a length field no request can have
};

// Answers the whole frames at the start of data, in order, each with its
// transaction and protocol identifiers copied and the PDU processor's length
// (0 and no PDU when it gives no response). Stops at a frame that is not
// complete yet, at a bad length field, or when the longest possible response
// would no longer fit copy: what is left is answered in a later round.
// answer, when given, stands in for modbus_data.
[[nodiscard]] modbus_ack_t make_modbus_ack(std::span<const std::uint8_t> data, std::span<std::uint8_t> copy,
                                           pdu_answer_t answer = nullptr, const void* who = nullptr);

// The input side of a connection alone, for a server that builds replies
// in one output buffer shared by its connections, sends them from there
// and keeps apart only what a socket did not take (see modbus_task.cpp).
struct tcp_rx_t {
    std::uint16_t len; // received, not yet answered
    bool broken;       // framing lost: close once the output is sent
    std::array<std::uint8_t, TCP_BUF_SIZE> buf;
};

// A fresh connection: nothing received.
void tcp_rx_reset(tcp_rx_t& rx);

// Where the next receive goes; empty after the framing was lost. The
// caller adds what it received to rx.len (at most the room's size).
[[nodiscard]] inline std::span<std::uint8_t> tcp_rx_room(tcp_rx_t& rx);

// Answers the whole frames at the start of the input into out, as
// make_modbus_ack does, and drops them from the input. Returns the length
// of the replies built, 0 when none (out needs room for the longest reply
// of MBAP header and MODBUS_MAX_ACK for any progress). A caller holding
// unsent output from an earlier round calls this only once that is sent,
// so that replies leave in the order of their requests. answer, when given,
// stands in for modbus_data, as in make_modbus_ack.
[[nodiscard]] inline std::size_t tcp_rx_answer(tcp_rx_t& rx, std::span<std::uint8_t> out, pdu_answer_t answer = nullptr,
                                               const void* who = nullptr);

// A connection with its own output buffer, for servers with a few
// connections and for tests: bytes in, replies out, in order.
struct tcp_conn_t {
    std::uint16_t rx_len;  // received, not yet answered
    std::uint16_t tx_head; // output sent so far
    std::uint16_t tx_len;  // output built
    bool broken;           // framing lost: close once the output is sent
    pdu_answer_t answer;   // null: modbus_data (kept by tcp_conn_reset)
    const void* who;
    std::array<std::uint8_t, TCP_BUF_SIZE> rx;
    std::array<std::uint8_t, TCP_BUF_SIZE> tx;
};

// A fresh connection: nothing received, nothing to send.
void tcp_conn_reset(tcp_conn_t& c);

// Where the next receive goes. Empty while output is pending or after the
// framing was lost: the connection is not read then.
[[nodiscard]] std::span<std::uint8_t> tcp_rx_room(tcp_conn_t& c);

// n bytes were received into tcp_rx_room; answers what is whole.
void tcp_received(tcp_conn_t& c, std::size_t n);

// Copies as much of bytes as there is room for and answers it, as a receive
// would. Returns the number of bytes taken.
std::size_t tcp_feed(tcp_conn_t& c, std::span<const std::uint8_t> bytes);

// Output built and not yet sent.
[[nodiscard]] std::span<const std::uint8_t> tcp_tx_pending(const tcp_conn_t& c);

// The socket took n bytes of tcp_tx_pending. Once all is sent, frames held
// back for want of output room are answered.
void tcp_sent(tcp_conn_t& c, std::size_t n);

// The framing itself, inline: it is the servers' own path, called once a
// receive, and a call of its own would cost more than a short request's
// framing does.
namespace tcp_frames {

inline constexpr std::size_t REPLY_MAX = MBAP_HEADER + MODBUS_MAX_ACK;
static_assert(TCP_BUF_SIZE >= REPLY_MAX, "an output buffer holds at least one response");

inline std::uint16_t be16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// Drops the first consumed bytes of an input buffer holding len.
inline void drop_answered(std::uint8_t* buf, std::uint16_t& len, std::uint16_t consumed)
{
    if (consumed == 0)
        return;
    len = static_cast<std::uint16_t>(len - consumed);
    if (len != 0)
        std::memmove(buf, buf + consumed, len);
}

// make_modbus_ack; answer, when given, stands in for modbus_data (port 502
// passes none).
inline modbus_ack_t answer_all(std::span<const std::uint8_t> data, std::span<std::uint8_t> copy,
                               pdu_answer_t answer = nullptr, const void* who = nullptr)
{
    const std::size_t size = data.size();
    const std::size_t room = copy.size();
    std::size_t at = 0;
    std::size_t out = 0;
    bool broken = false;
    while (size - at >= MBAP_HEADER) {
        const std::uint8_t* in = data.data() + at;
        const std::uint16_t len = be16(in + 4);
        if (len < MBAP_LEN_MIN || len > MBAP_LEN_MAX) {
            broken = true;
            break;
        }
        if (size - at < MBAP_HEADER + len || room - out < REPLY_MAX)
            break;
        std::uint8_t* reply = copy.data() + out;
        // A request of a served code cut before its address and quantity
        // end is answered with the header alone here, on both ports, before
        // any role is asked.
        const std::span<const std::uint8_t> request{in + MBAP_HEADER, len};
        std::uint16_t r = 0;
        if (!modbus_request_short(request))
            r = answer ? answer(who, request, {reply + MBAP_HEADER, MODBUS_MAX_ACK})
                       : modbus_data(request, {reply + MBAP_HEADER, MODBUS_MAX_ACK});
        r = std::min<std::uint16_t>(r, MODBUS_MAX_ACK);
        std::memcpy(reply, in, 4);
        reply[4] = static_cast<std::uint8_t>(r >> 8);
        reply[5] = static_cast<std::uint8_t>(r);
        out += MBAP_HEADER + r;
        at += MBAP_HEADER + len;
    }
    return {static_cast<std::uint16_t>(at), static_cast<std::uint16_t>(out), broken};
}

} // namespace tcp_frames

inline std::span<std::uint8_t> tcp_rx_room(tcp_rx_t& rx)
{
    if (rx.broken)
        return {};
    return std::span(rx.buf).subspan(rx.len);
}

[[gnu::always_inline]] inline std::size_t tcp_rx_answer(tcp_rx_t& rx, std::span<std::uint8_t> out, pdu_answer_t answer,
                                                        const void* who)
{
    if (rx.broken)
        return 0;
    modbus_ack_t ack = tcp_frames::answer_all(std::span(rx.buf.data(), rx.len), out, answer, who);
    rx.broken = ack.broken;
    tcp_frames::drop_answered(rx.buf.data(), rx.len, ack.consumed);
    return ack.produced;
}
