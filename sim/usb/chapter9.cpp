#include "usb/chapter9.h"

#include <cstdio>
#include <set>

namespace sim {

using namespace usb;

std::string usb::hex2(unsigned v)
{
    char b[8];
    std::snprintf(b, sizeof b, "%02X", v & 0xFF);
    return b;
}

std::string usb::hex4(unsigned v)
{
    char b[8];
    std::snprintf(b, sizeof b, "%04X", v & 0xFFFF);
    return b;
}

std::string usb::ep_name(std::uint8_t ep)
{
    return "endpoint 0x" + hex2(ep);
}

std::array<std::uint8_t, 8> SetupPacket::bytes() const
{
    return {bmRequestType, bRequest, static_cast<std::uint8_t>(wValue), static_cast<std::uint8_t>(wValue >> 8),
        static_cast<std::uint8_t>(wIndex), static_cast<std::uint8_t>(wIndex >> 8), static_cast<std::uint8_t>(wLength),
        static_cast<std::uint8_t>(wLength >> 8)};
}

std::vector<std::string> check_device_descriptor(const std::vector<std::uint8_t>& d)
{
    std::vector<std::string> v;
    if (d.size() < 18) {
        v.push_back("device descriptor: " + std::to_string(d.size()) + " bytes returned, 18 expected");
        return v;
    }
    if (d[0] != 18) v.push_back("device descriptor: bLength " + std::to_string(d[0]) + ", not 18");
    if (d[1] != DT_DEVICE) v.push_back("device descriptor: bDescriptorType " + std::to_string(d[1]) + ", not 1");
    const std::uint16_t bcd = le16(d, 2);
    if (bcd != 0x0100 && bcd != 0x0110 && bcd != 0x0200 && bcd != 0x0201 && bcd != 0x0210)
        v.push_back("device descriptor: bcdUSB 0x" + hex4(bcd) + " is no USB release");
    if (d[7] != 8 && d[7] != 16 && d[7] != 32 && d[7] != 64)
        v.push_back("device descriptor: bMaxPacketSize0 " + std::to_string(d[7]) + " is not 8, 16, 32 or 64");
    if (d[17] == 0) v.push_back("device descriptor: bNumConfigurations is 0");
    return v;
}

std::vector<std::string> check_configuration_descriptor(const std::vector<std::uint8_t>& d)
{
    std::vector<std::string> v;
    if (d.size() < 9) {
        v.push_back("configuration descriptor: " + std::to_string(d.size()) + " bytes, at least 9 expected");
        return v;
    }
    if (d[0] != 9) v.push_back("configuration descriptor: bLength " + std::to_string(d[0]) + ", not 9");
    if (d[1] != DT_CONFIGURATION)
        v.push_back("configuration descriptor: bDescriptorType " + std::to_string(d[1]) + ", not 2");
    const std::uint16_t total = le16(d, 2);
    if (total != d.size())
        v.push_back("configuration descriptor: wTotalLength " + std::to_string(total) + " but " +
            std::to_string(d.size()) + " bytes returned");
    if (d[5] == 0) v.push_back("configuration descriptor: bConfigurationValue 0 cannot be selected");
    if (!(d[7] & 0x80)) v.push_back("configuration descriptor: bmAttributes bit 7 must be 1");
    if (d[7] & 0x1F) v.push_back("configuration descriptor: bmAttributes reserved bits 4..0 set");

    std::set<unsigned> interfaces;
    std::set<std::uint8_t> endpoints;
    int cur_endpoints_expected = -1, cur_endpoints_seen = 0;
    std::string cur_name;
    auto close_interface = [&] {
        if (cur_endpoints_expected >= 0 && cur_endpoints_seen != cur_endpoints_expected)
            v.push_back(cur_name + ": bNumEndpoints " + std::to_string(cur_endpoints_expected) + " but " +
                std::to_string(cur_endpoints_seen) + " endpoint descriptors follow");
    };
    std::size_t pos = d[0] >= 9 ? d[0] : 9;
    while (pos < d.size()) {
        const std::uint8_t len = d[pos];
        if (len < 2) {
            v.push_back("configuration set: descriptor at offset " + std::to_string(pos) + " has bLength " +
                std::to_string(len));
            break;
        }
        if (pos + len > d.size()) {
            v.push_back("configuration set: descriptor at offset " + std::to_string(pos) + " runs past the end");
            break;
        }
        const std::uint8_t type = d[pos + 1];
        if (type == DT_INTERFACE) {
            close_interface();
            cur_name = "interface descriptor at offset " + std::to_string(pos);
            if (len != 9) {
                v.push_back(cur_name + ": bLength " + std::to_string(len) + ", not 9");
                cur_endpoints_expected = -1;
            } else {
                if (d[pos + 3] == 0) interfaces.insert(d[pos + 2]);
                if (d[pos + 2] >= d[4])
                    v.push_back(cur_name + ": bInterfaceNumber " + std::to_string(d[pos + 2]) +
                        " not below bNumInterfaces " + std::to_string(d[4]));
                cur_endpoints_expected = d[pos + 4];
                cur_endpoints_seen = 0;
            }
        } else if (type == DT_ENDPOINT) {
            const std::string name = "endpoint descriptor at offset " + std::to_string(pos);
            if (cur_endpoints_expected < 0 && cur_name.empty()) v.push_back(name + ": outside any interface");
            ++cur_endpoints_seen;
            if (len != 7) {
                v.push_back(name + ": bLength " + std::to_string(len) + ", not 7");
            } else {
                const std::uint8_t addr = d[pos + 2], attr = d[pos + 3], interval = d[pos + 6];
                const std::uint16_t mps = le16(d, pos + 4);
                if (addr & 0x70) v.push_back(name + ": reserved bits in bEndpointAddress 0x" + hex2(addr));
                if ((addr & 0x0F) == 0) v.push_back(name + ": endpoint 0 cannot be described");
                if (!endpoints.insert(addr).second) v.push_back(name + ": " + ep_name(addr) + " described twice");
                const unsigned kind = attr & 3;
                if (kind != 1 && (attr & 0xFC)) v.push_back(name + ": reserved bits in bmAttributes 0x" + hex2(attr));
                if (kind == 2 && mps != 8 && mps != 16 && mps != 32 && mps != 64)
                    v.push_back(
                        name + ": full-speed bulk wMaxPacketSize " + std::to_string(mps) + " is not 8, 16, 32 or 64");
                if (kind == 3 && (mps == 0 || mps > 64))
                    v.push_back(
                        name + ": full-speed interrupt wMaxPacketSize " + std::to_string(mps) + " is not 1 to 64");
                if (kind == 3 && interval == 0) v.push_back(name + ": interrupt bInterval 0");
                if (kind == 1 && (mps > 1023 || interval < 1 || interval > 16))
                    v.push_back(name + ": isochronous wMaxPacketSize or bInterval out of range");
                if (kind == 0) v.push_back(name + ": a control endpoint in the configuration");
            }
        } else if (type == DT_DEVICE || type == DT_CONFIGURATION || type == DT_STRING) {
            v.push_back("configuration set: descriptor type " + std::to_string(type) + " at offset " +
                std::to_string(pos) + " does not belong there");
        }
        pos += len;
    }
    close_interface();
    if (interfaces.size() != d[4])
        v.push_back("configuration descriptor: bNumInterfaces " + std::to_string(d[4]) + " but " +
            std::to_string(interfaces.size()) + " interfaces described");
    return v;
}

std::vector<std::string> check_string_descriptor(const std::vector<std::uint8_t>& d, bool language_table)
{
    std::vector<std::string> v;
    const std::string name = language_table ? "string descriptor 0" : "string descriptor";
    if (d.size() < 2) {
        v.push_back(name + ": " + std::to_string(d.size()) + " bytes returned");
        return v;
    }
    if (d[0] != d.size())
        v.push_back(
            name + ": bLength " + std::to_string(d[0]) + " but " + std::to_string(d.size()) + " bytes returned");
    if (d[1] != DT_STRING) v.push_back(name + ": bDescriptorType " + std::to_string(d[1]) + ", not 3");
    if (d[0] & 1) v.push_back(name + ": odd bLength " + std::to_string(d[0]) + " for UTF-16 text");
    if (language_table && d[0] < 4) v.push_back(name + ": no language ID");
    return v;
}

}  // namespace sim
