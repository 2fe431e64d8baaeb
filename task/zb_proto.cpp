// ZigBee API frame codec. Stateless; works on the caller's buffers.
#include "task/zb_proto.hpp"

#include <algorithm>

std::uint8_t ARC(const std::uint8_t* buf, std::uint16_t len)
{
    std::uint8_t sum = 0;
    for (std::uint16_t i = 0; i < len; ++i)
        sum = static_cast<std::uint8_t>(sum + buf[i]);
    return static_cast<std::uint8_t>(0xFF - sum);
}

std::uint16_t zb_tx_AT(std::span<const std::uint8_t> cmd, std::span<std::uint8_t> tx)
{
    if (cmd.size() > 255 || tx.size() < cmd.size() + 6)
        return 0;
    // frame type, frame identifier, command
    const auto m = static_cast<std::uint16_t>(cmd.size() + 2);
    tx[0] = ZB_START;
    tx[1] = static_cast<std::uint8_t>(m >> 8);
    tx[2] = static_cast<std::uint8_t>(m & 0xFF);
    tx[3] = ZB_AT_COMMAND;
    tx[4] = 0x01;
    std::copy(cmd.begin(), cmd.end(), tx.begin() + 5);
    tx[m + 3] = ARC(&tx[3], m);
    return static_cast<std::uint16_t>(m + 4);
}

std::uint8_t zb_rx(std::span<const std::uint8_t> rx)
{
    if (rx.size() < 3 || rx[0] != ZB_START)
        return 0;
    const std::size_t length = static_cast<std::size_t>(rx[1] << 8 | rx[2]);
    // The length field is the sender's word; the frame must lie within
    // what was received.
    if (length == 0 || length + 4 > rx.size())
        return 0;
    if (ARC(&rx[3], static_cast<std::uint16_t>(length + 1)) != 0)
        return 0;
    return rx[3];
}
