// USB 2.0 chapter 9 as the host model and the usbredir server need it: the setup
// packet, the standard and CDC request codes, the descriptor types, and checks of
// descriptors that say what is wrong with them. Pure: no host, no bus.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct SetupPacket {
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;
    std::array<std::uint8_t, 8> bytes() const;
    bool device_to_host() const { return (bmRequestType & 0x80) != 0; }
};

namespace usb {
// bRequest of the standard requests.
enum : std::uint8_t {
    CLEAR_FEATURE = 1,
    SET_ADDRESS = 5,
    GET_DESCRIPTOR = 6,
    GET_CONFIGURATION = 8,
    SET_CONFIGURATION = 9,
    GET_INTERFACE = 10,
    SET_INTERFACE = 11
};
// bDescriptorType.
enum : std::uint8_t {
    DT_DEVICE = 1,
    DT_CONFIGURATION = 2,
    DT_STRING = 3,
    DT_INTERFACE = 4,
    DT_ENDPOINT = 5,
    DT_DEVICE_QUALIFIER = 6
};
// The CDC ACM class requests a serial driver sends.
enum : std::uint8_t { CDC_SET_LINE_CODING = 0x20, CDC_GET_LINE_CODING = 0x21, CDC_SET_CONTROL_LINE_STATE = 0x22 };

// A little-endian word of a descriptor.
inline std::uint16_t le16(const std::vector<std::uint8_t>& d, std::size_t at)
{
    return static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8));
}

// "81", "0409", "endpoint 0x81": bytes, words and endpoints as the logs print them.
std::string hex2(unsigned v);
std::string hex4(unsigned v);
std::string ep_name(std::uint8_t ep);

// Calls fn(offset) for each descriptor that follows the configuration descriptor in a
// configuration set, up to the first one with a bad bLength or that runs past the end.
template <class Fn> void for_each_descriptor(const std::vector<std::uint8_t>& c, Fn fn)
{
    for (std::size_t p = 9; p + 1 < c.size() && c[p] >= 2 && p + c[p] <= c.size(); p += c[p]) fn(p);
}
}  // namespace usb

// Checks of descriptors against USB 2.0 chapter 9; each returns what is wrong (empty: fine).
std::vector<std::string> check_device_descriptor(const std::vector<std::uint8_t>& d);
std::vector<std::string> check_configuration_descriptor(const std::vector<std::uint8_t>& d);
std::vector<std::string> check_string_descriptor(const std::vector<std::uint8_t>& d, bool language_table);

}  // namespace sim
