// Modbus TCP framing of one connection, without sockets: received bytes go
// into the connection's input buffer, every whole MBAP frame in it is
// answered through the PDU processor into its output buffer, and the server
// sends that output and feeds back what the socket took. TCP is a byte
// stream, so a frame may arrive in pieces and several frames in one piece.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// Input and output room of one connection, as the server's rx_buf/tx_buf.
inline constexpr std::size_t TCP_BUF_SIZE = 1024;
// Transaction identifier, protocol identifier, length.
inline constexpr std::size_t MBAP_HEADER = 6;
// The length field counts the unit byte and the PDU. A request has at least
// unit and function code and, whole, fits the input buffer; any other value
// means the stream has lost its framing for good.
inline constexpr std::uint16_t MBAP_LEN_MIN = 2;
inline constexpr std::uint16_t MBAP_LEN_MAX = TCP_BUF_SIZE - MBAP_HEADER;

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
