// Modbus TCP framing of one connection: MBAP frames in, responses out.
#include "task/tcp_conn.hpp"

#include <algorithm>
#include <cstring>

#include "common/modbus.hpp"

namespace {

constexpr std::size_t REPLY_MAX = MBAP_HEADER + MODBUS_MAX_ACK;
static_assert(TCP_BUF_SIZE >= REPLY_MAX, "an output buffer holds at least one response");

std::uint16_t be16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// Builds output from the input, but only into an empty output buffer, so
// that replies always leave in the order of their requests.
void tcp_answer(tcp_conn_t& c)
{
    if (c.tx_len != 0 || c.broken)
        return;
    modbus_ack_t ack = make_modbus_ack(std::span(c.rx.data(), c.rx_len), c.tx, c.answer, c.who);
    c.tx_head = 0;
    c.tx_len = ack.produced;
    c.broken = ack.broken;
    if (ack.consumed != 0) {
        c.rx_len = static_cast<std::uint16_t>(c.rx_len - ack.consumed);
        std::memmove(c.rx.data(), c.rx.data() + ack.consumed, c.rx_len);
    }
}

} // namespace

modbus_ack_t make_modbus_ack(std::span<const std::uint8_t> data, std::span<std::uint8_t> copy, pdu_answer_t answer,
                             const void* who)
{
    modbus_ack_t ack{0, 0, false};
    for (;;) {
        std::span<const std::uint8_t> in = data.subspan(ack.consumed);
        if (in.size() < MBAP_HEADER)
            break;
        std::uint16_t len = be16(&in[4]);
        if (len < MBAP_LEN_MIN || len > MBAP_LEN_MAX) {
            ack.broken = true;
            break;
        }
        if (in.size() < MBAP_HEADER + len)
            break;
        std::span<std::uint8_t> out = copy.subspan(ack.produced);
        if (out.size() < REPLY_MAX)
            break;
        std::span<const std::uint8_t> command = in.subspan(MBAP_HEADER, len);
        std::span<std::uint8_t> ack_room = out.subspan(MBAP_HEADER, MODBUS_MAX_ACK);
        std::uint16_t r = answer ? answer(who, command, ack_room) : modbus_data(command, ack_room);
        r = std::min<std::uint16_t>(r, MODBUS_MAX_ACK);
        std::copy_n(in.begin(), 4, out.begin());
        out[4] = static_cast<std::uint8_t>(r >> 8);
        out[5] = static_cast<std::uint8_t>(r);
        ack.produced = static_cast<std::uint16_t>(ack.produced + MBAP_HEADER + r);
        ack.consumed = static_cast<std::uint16_t>(ack.consumed + MBAP_HEADER + len);
    }
    return ack;
}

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
    c.rx_len = static_cast<std::uint16_t>(c.rx_len + std::min(n, c.rx.size() - c.rx_len));
    tcp_answer(c);
}

std::size_t tcp_feed(tcp_conn_t& c, std::span<const std::uint8_t> bytes)
{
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
    tcp_answer(c);
}
