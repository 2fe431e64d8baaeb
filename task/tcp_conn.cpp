// Modbus TCP framing of one connection: MBAP frames in, responses out.
#include "task/tcp_conn.hpp"

#include <algorithm>
#include <cstring>

#include "common/modbus.hpp"

namespace {

// Builds output from the input, but only into an empty output buffer, so
// that replies always leave in the order of their requests.
void tcp_answer(tcp_conn_t& c)
{
    // Replies are written from the start of tx, so building more while some are unsent would
    // overwrite them.
    if (c.tx_len != 0 || c.broken)
        return;
    modbus_ack_t ack = tcp_frames::answer_all(std::span(c.rx.data(), c.rx_len), c.tx, c.answer, c.who);
    c.tx_head = 0;
    c.tx_len = ack.produced;
    c.broken = ack.broken;
    // Moves an unfinished frame to the front, where the next receive continues it at rx_len.
    tcp_frames::drop_answered(c.rx.data(), c.rx_len, ack.consumed);
}

} // namespace

modbus_ack_t make_modbus_ack(std::span<const std::uint8_t> data, std::span<std::uint8_t> copy, pdu_answer_t answer,
                             const void* who)
{
    return tcp_frames::answer_all(data, copy, answer, who);
}

void tcp_rx_reset(tcp_rx_t& rx)
{
    rx.len = 0;
    rx.broken = false;
}

// who is kept as well as answer. The buffers need no clearing, since the lengths bound what is
// read.
void tcp_conn_reset(tcp_conn_t& c)
{
    c.rx_len = 0;
    c.tx_head = 0;
    c.tx_len = 0;
    c.broken = false;
}

std::span<std::uint8_t> tcp_rx_room(tcp_conn_t& c)
{
    if (c.tx_len != 0 || c.broken)
        return {};
    return std::span(c.rx).subspan(c.rx_len);
}

void tcp_received(tcp_conn_t& c, std::size_t n)
{
    // A count beyond the room is cut: at rx_len 2000, n 100 adds only 48.
    c.rx_len = static_cast<std::uint16_t>(c.rx_len + std::min(n, c.rx.size() - c.rx_len));
    tcp_answer(c);
}

std::size_t tcp_feed(tcp_conn_t& c, std::span<const std::uint8_t> bytes)
{
    // While output is pending the room is empty and this takes 0 bytes; the caller offers them
    // again after tcp_sent has emptied the output.
    std::span<std::uint8_t> room = tcp_rx_room(c);
    std::size_t n = std::min(room.size(), bytes.size());
    std::copy_n(bytes.begin(), n, room.begin());
    tcp_received(c, n);
    return n;
}

std::span<const std::uint8_t> tcp_tx_pending(const tcp_conn_t& c)
{
    return std::span(c.tx).subspan(c.tx_head, c.tx_len - c.tx_head);
}

void tcp_sent(tcp_conn_t& c, std::size_t n)
{
    c.tx_head = static_cast<std::uint16_t>(c.tx_head + std::min<std::size_t>(n, c.tx_len - c.tx_head));
    if (c.tx_head < c.tx_len)
        return;
    c.tx_head = 0;
    c.tx_len = 0;
    // Must follow the zeroing of tx_len, or tcp_answer would refuse. Without this call, whole
    // frames left in the input would wait for the peer to send more.
    tcp_answer(c);
}
