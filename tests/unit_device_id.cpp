// Read Device Identification: the frames of stream and individual access,
// the exceptions, and the objects' texts against the package's identity.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "common/device_id.hpp"
#include "common/modbus.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

bytes answer(const bytes& request)
{
    std::array<std::uint8_t, MODBUS_MAX_ACK> ack{};
    const std::uint16_t n = modbus_device_id(request, ack);
    return bytes(ack.begin(), ack.begin() + n);
}

// id, length and text of one object.
bytes object(std::uint8_t id)
{
    const std::string text = device_id_object(id);
    bytes b = {id, static_cast<std::uint8_t>(text.size())};
    for (char c : text)
        b.push_back(static_cast<std::uint8_t>(c));
    return b;
}

// One element at a time: g++ 12 takes the library's block copy here for
// an out-of-bounds one (-Warray-bounds), a known false report.
bytes operator+(bytes a, const bytes& b)
{
    for (std::uint8_t x : b)
        a.push_back(x);
    return a;
}

std::string file_text(const char* rel)
{
    std::ifstream in(std::string(SOURCE_DIR) + "/" + rel);
    return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace

TEST(DeviceId, StreamsOneObjectAndExceptions)
{
    const bytes all = object(0) + object(1) + object(2);
    const struct {
        bytes request, response;
    } cases[] = {
        // Basic stream from object 0: every object, no more to follow.
        {{0x11, 0x2B, 0x0E, 0x01, 0x00}, bytes{0x11, 0x2B, 0x0E, 0x01, 0x81, 0x00, 0x00, 0x03} + all},
        // From object 1; from one this device does not have: from 0 again.
        {{0x01, 0x2B, 0x0E, 0x01, 0x01}, bytes{0x01, 0x2B, 0x0E, 0x01, 0x81, 0x00, 0x00, 0x02} + object(1) + object(2)},
        {{0x01, 0x2B, 0x0E, 0x01, 0x80}, bytes{0x01, 0x2B, 0x0E, 0x01, 0x81, 0x00, 0x00, 0x03} + all},
        // Regular and extended streams: the basic objects are all there is.
        {{0x01, 0x2B, 0x0E, 0x02, 0x00}, bytes{0x01, 0x2B, 0x0E, 0x02, 0x81, 0x00, 0x00, 0x03} + all},
        {{0x01, 0x2B, 0x0E, 0x03, 0x00}, bytes{0x01, 0x2B, 0x0E, 0x03, 0x81, 0x00, 0x00, 0x03} + all},
        // One object; one that is not there is exception 02.
        {{0x01, 0x2B, 0x0E, 0x04, 0x02}, bytes{0x01, 0x2B, 0x0E, 0x04, 0x81, 0x00, 0x00, 0x01} + object(2)},
        {{0x01, 0x2B, 0x0E, 0x04, 0x03}, {0x01, 0xAB, 0x02}},
        // A code outside 1-4, or a request of the wrong length: 03.
        {{0x01, 0x2B, 0x0E, 0x00, 0x00}, {0x01, 0xAB, 0x03}},
        {{0x01, 0x2B, 0x0E, 0x05, 0x00}, {0x01, 0xAB, 0x03}},
        {{0x01, 0x2B, 0x0E, 0x01}, {0x01, 0xAB, 0x03}},
        {{0x01, 0x2B, 0x0E, 0x01, 0x00, 0x00}, {0x01, 0xAB, 0x03}},
        // Another MEI type: not served, 01.
        {{0x01, 0x2B, 0x0D, 0x01, 0x00}, {0x01, 0xAB, 0x01}},
        // Not even the MEI type: nothing to answer.
        {{0x01, 0x2B}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.request));
        EXPECT_EQ(answer(c.request), c.response);
    }
}

// The answer names the package: the maintainer's name, the product and the
// version at the top of the changelog.
TEST(DeviceId, ObjectsAreThePackagesIdentity)
{
    std::smatch m;
    const std::string changelog = file_text("packaging/changelog.in");
    ASSERT_TRUE(std::regex_search(changelog, m, std::regex(R"(^gateway \(([^)]+)\))")));
    EXPECT_EQ(device_id_object(2), m[1].str());
    const std::string package = file_text("packaging/package.cmake");
    ASSERT_TRUE(std::regex_search(package, m, std::regex(R"(set\(GATEWAY_MAINTAINER "([^<"]*[^ <"]) *<)")));
    EXPECT_EQ(device_id_object(0), m[1].str());
    EXPECT_STREQ(device_id_object(1), "gateway");
    EXPECT_EQ(device_id_object(DEVICE_ID_OBJECTS), nullptr);
}
