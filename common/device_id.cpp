// Read Device Identification, basic objects, stream and individual access.
#include "common/device_id.hpp"

#include <array>
#include <cstring>
#include <string_view>

#include "common/modbus.hpp"

// The package's identity, from packaging/package.cmake.
#ifndef GATEWAY_VENDOR
#define GATEWAY_VENDOR "unknown"
#endif
#ifndef GATEWAY_VERSION
#define GATEWAY_VERSION "0.0.0"
#endif

namespace {

constexpr std::array<std::string_view, DEVICE_ID_OBJECTS> OBJECTS = {GATEWAY_VENDOR, "gateway", GATEWAY_VERSION};

// Read device id codes: 1 basic, 2 regular, 3 extended (streams from an
// object on), 4 one object.
constexpr std::uint8_t CODE_BASIC = 1;
constexpr std::uint8_t CODE_EXTENDED = 3;
constexpr std::uint8_t CODE_ONE = 4;
// Basic identification, stream and individual access.
constexpr std::uint8_t CONFORMITY = 0x81;
constexpr std::size_t HEAD = 8; // unit, 43, 14, code, conformity, more follows, next object, count

// Every object, with its id and length byte, fits one response.
static_assert([] {
    std::size_t n = HEAD;
    for (std::string_view o : OBJECTS)
        n += 2 + o.size();
    return n <= MODBUS_MAX_ACK;
}());

std::uint16_t exception(std::span<const std::uint8_t> command, std::span<std::uint8_t> ack, std::uint8_t code)
{
    ack[0] = command[0];
    ack[1] = FC_ENCAPSULATED | 0x80;
    ack[2] = code;
    return 3;
}

} // namespace

const char* device_id_object(std::uint8_t id)
{
    return id < OBJECTS.size() ? OBJECTS[id].data() : nullptr;
}

// Request:  unit | 2B | 0E | code | object id
// Response: unit | 2B | 0E | code | conformity | more (00) | next (00) | n | n x (id | len | text)
std::uint16_t modbus_device_id(std::span<const std::uint8_t> command, std::span<std::uint8_t> ack)
{
    if (command.size() < 3 || command[1] != FC_ENCAPSULATED)
        return 0;
    if (command[2] != MEI_DEVICE_ID)
        return exception(command, ack, 0x01);
    if (command.size() != 5 || command[3] < CODE_BASIC || command[3] > CODE_ONE)
        return exception(command, ack, 0x03);
    const std::uint8_t code = command[3];
    std::uint8_t first = command[4];
    std::uint8_t last = DEVICE_ID_OBJECTS - 1;
    if (code == CODE_ONE) {
        if (first >= DEVICE_ID_OBJECTS)
            return exception(command, ack, 0x02);
        last = first;
    } else if (first >= DEVICE_ID_OBJECTS) {
        // A stream from an object this device does not have starts over.
        first = 0;
    }
    static_assert(CODE_EXTENDED < CODE_ONE);
    // A regular or extended stream gets the basic objects: there are no
    // others.
    std::memcpy(ack.data(), command.data(), 4);
    ack[4] = CONFORMITY;
    ack[5] = 0x00;
    ack[6] = 0x00;
    ack[7] = static_cast<std::uint8_t>(last - first + 1);
    std::size_t n = HEAD;
    for (std::uint8_t id = first; id <= last; ++id) {
        const std::string_view text = OBJECTS[id];
        ack[n++] = id;
        ack[n++] = static_cast<std::uint8_t>(text.size());
        std::memcpy(ack.data() + n, text.data(), text.size());
        n += text.size();
    }
    return static_cast<std::uint16_t>(n);
}
