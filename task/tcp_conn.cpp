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

// Drops the first consumed bytes of an input buffer holding len.
void drop_answered(std::uint8_t* buf, std::uint16_t& len, std::uint16_t consumed)
{
    if (consumed == 0)
        return;
    len = static_cast<std::uint16_t>(len - consumed);
    if (len != 0)
        std::memmove(buf, buf + consumed, len);
}

// make_modbus_ack, inline in the servers' own path; answer, when given,
// stands in for modbus_data (port 502 passes none).
inline modbus_ack_t answer_frames(std::span<const std::uint8_t> data, std::span<std::uint8_t> copy,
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

// Builds output from the input, but only into an empty output buffer, so
// that replies always leave in the order of their requests.
void tcp_answer(tcp_conn_t& c)
{
    if (c.tx_len != 0 || c.broken)
        return;
    modbus_ack_t ack = answer_frames(std::span(c.rx.data(), c.rx_len), c.tx, c.answer, c.who);
    c.tx_head = 0;
    c.tx_len = ack.produced;
    c.broken = ack.broken;
    drop_answered(c.rx.data(), c.rx_len, ack.consumed);
}

} // namespace

modbus_ack_t make_modbus_ack(std::span<const std::uint8_t> data, std::span<std::uint8_t> copy, pdu_answer_t answer,
                             const void* who)
{
    return answer_frames(data, copy, answer, who);
}

void tcp_rx_reset(tcp_rx_t& rx)
{
    rx.len = 0;
    rx.broken = false;
}

std::span<std::uint8_t> tcp_rx_room(tcp_rx_t& rx)
{
    if (rx.broken)
        return {};
    return std::span(rx.buf).subspan(rx.len);
}

std::size_t tcp_rx_answer(tcp_rx_t& rx, std::span<std::uint8_t> out, pdu_answer_t answer, const void* who)
{
    if (rx.broken)
        return 0;
    modbus_ack_t ack = answer_frames(std::span(rx.buf.data(), rx.len), out, answer, who);
    rx.broken = ack.broken;
    drop_answered(rx.buf.data(), rx.len, ack.consumed);
    return ack.produced;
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
