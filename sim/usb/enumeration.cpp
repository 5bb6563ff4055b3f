// How the host enumerates a device that attached, as an operating system does, in
// named steps run in the order of one table, and opens its CDC ACM function as a
// serial driver does.
#include "usb/usb_host.h"

#include <algorithm>

namespace sim {

using namespace usb;

void UsbHost::get_descriptor(std::uint8_t type, std::uint8_t index, std::uint16_t lang, std::uint16_t length,
    std::function<void(const ControlResult&)> then)
{
    SetupPacket s{0x80, GET_DESCRIPTOR, static_cast<std::uint16_t>(type << 8 | index), lang, length};
    control(s, {}, std::move(then));
}

void UsbHost::begin_enumeration()
{
    ++enum_attempts_;
    enum_ = Enumeration{};
    state_ = State::Resetting;
    port_reset([this] {
        state_ = State::Enumerating;
        ep0_size_ = 64;  // not known yet: the first request assumes the largest
        enum_run(0);
    });
}

void UsbHost::enum_fail(const std::string& why)
{
    enum_.failure = why;
    log("enumeration: " + why);
    if (enum_attempts_ < 3) {
        begin_enumeration();
        return;
    }
    log("device not accepted after three attempts");
    state_ = State::Idle;
    unbind();
}

// The steps in their order. Each runs when the one before it has done its part; a
// step that does not apply to the device passes on to the next at once.
const std::array<void (UsbHost::*)(), UsbHost::ENUM_STEPS> UsbHost::ENUMERATION = {
    &UsbHost::read_first_device_descriptor,
    &UsbHost::reset_again,
    &UsbHost::assign_address,
    &UsbHost::read_device_descriptor,
    &UsbHost::read_configuration_header,
    &UsbHost::read_configuration_set,
    &UsbHost::read_device_qualifier,
    &UsbHost::read_strings,
    &UsbHost::select_configuration,
    &UsbHost::set_line_coding,
    &UsbHost::set_control_line_state,
    &UsbHost::get_line_coding,
    &UsbHost::become_configured,
};

void UsbHost::enum_run(std::size_t step)
{
    enum_step_ = step;
    (this->*ENUMERATION[step])();
}

void UsbHost::enum_next()
{
    enum_run(enum_step_ + 1);
}

std::function<void(const ControlResult&)> UsbHost::enum_answer(std::function<void(const ControlResult&)> fn)
{
    // An answer that comes after the device went, or after a reset that started the
    // enumeration again, belongs to an attempt that is over.
    return [this, epoch = epoch_, fn = std::move(fn)](const ControlResult& r) {
        if (epoch != epoch_) return;
        if (r.outcome == Outcome::Gone) return;
        fn(r);
    };
}

void UsbHost::violations(const std::vector<std::string>& found)
{
    for (const auto& s : found) violation(s);
}

// GET_DESCRIPTOR(device) for 64 bytes at address 0, as an operating system asks
// before it knows bMaxPacketSize0.
void UsbHost::read_first_device_descriptor()
{
    get_descriptor(DT_DEVICE, 0, 0, 64, enum_answer([this](const ControlResult& r) {
        if (r.outcome != Outcome::Data)
            return enum_fail(std::string("device descriptor (64): ") + to_string(r.outcome));
        enum_.first_device_read = r.data;
        if (r.data.size() < 8)
            return enum_fail("device descriptor (64): only " + std::to_string(r.data.size()) + " bytes");
        if (r.data[1] != DT_DEVICE) violation("device descriptor: bDescriptorType " + std::to_string(r.data[1]));
        const std::uint8_t mps = r.data[7];
        if (mps != 8 && mps != 16 && mps != 32 && mps != 64)
            return enum_fail("bMaxPacketSize0 " + std::to_string(mps) + " is not valid");
        enum_.device_descriptor = r.data;  // port_reset takes bMaxPacketSize0 from here
        enum_next();
    }));
}

void UsbHost::reset_again()
{
    port_reset([this] { enum_next(); });
}

void UsbHost::assign_address()
{
    SetupPacket s{0x00, SET_ADDRESS, opt_.address, 0, 0};
    control(s, {}, enum_answer([this](const ControlResult& r) {
        if (r.outcome != Outcome::Ack) return enum_fail(std::string("SET_ADDRESS: ") + to_string(r.outcome));
        address_ = opt_.address;
        enum_.address = address_;
        const std::uint64_t ep = epoch_;
        s_.sched.after(opt_.timing.set_address_recovery, [this, ep] {
            if (ep == epoch_) enum_next();
        });
    }));
}

void UsbHost::read_device_descriptor()
{
    get_descriptor(DT_DEVICE, 0, 0, 18, enum_answer([this](const ControlResult& r) {
        if (r.outcome != Outcome::Data) return enum_fail(std::string("device descriptor: ") + to_string(r.outcome));
        enum_.device_descriptor = r.data;
        violations(check_device_descriptor(r.data));
        if (r.data.size() < 18) return enum_fail("device descriptor too short");
        if (r.data[7] != enum_.first_device_read[7]) violation("bMaxPacketSize0 changed between reads");
        ep0_size_ = r.data[7];
        enum_next();
    }));
}

void UsbHost::read_configuration_header()
{
    get_descriptor(DT_CONFIGURATION, 0, 0, 9, enum_answer([this](const ControlResult& r) {
        if (r.outcome != Outcome::Data)
            return enum_fail(std::string("configuration descriptor (9): ") + to_string(r.outcome));
        if (r.data.size() < 9)
            return enum_fail("configuration descriptor (9): " + std::to_string(r.data.size()) + " bytes");
        if (r.data[0] != 9 || r.data[1] != DT_CONFIGURATION) violation("configuration descriptor: bad header");
        enum_.configuration = r.data;
        enum_next();
    }));
}

void UsbHost::read_configuration_set()
{
    const std::uint16_t total = le16(enum_.configuration, 2);
    get_descriptor(DT_CONFIGURATION, 0, 0, total, enum_answer([this, total](const ControlResult& r) {
        if (r.outcome != Outcome::Data) return enum_fail(std::string("configuration set: ") + to_string(r.outcome));
        enum_.configuration = r.data;
        if (r.data.size() != total) {
            violation("configuration set: " + std::to_string(r.data.size()) + " bytes for wTotalLength " +
                std::to_string(total));
            if (r.data.size() < 9) return enum_fail("configuration set too short");
        } else {
            violations(check_configuration_descriptor(r.data));
        }
        parse_configuration();
        enum_next();
    }));
}

// A USB 2.0 device is asked what it would be at high speed; a full-speed-only one
// stalls.
void UsbHost::read_device_qualifier()
{
    if (le16(enum_.device_descriptor, 2) < 0x0200) return enum_next();
    get_descriptor(DT_DEVICE_QUALIFIER, 0, 0, 10, enum_answer([this](const ControlResult& r) {
        enum_.qualifier_stalled = r.outcome == Outcome::Stall;
        if (r.outcome == Outcome::Timeout) return enum_fail("device qualifier: TIMEOUT");
        enum_next();
    }));
}

// The language table, then each string the device and configuration descriptors index.
void UsbHost::read_strings()
{
    std::vector<std::uint8_t> wanted;
    auto want = [&](std::uint8_t i) {
        if (i && std::find(wanted.begin(), wanted.end(), i) == wanted.end()) wanted.push_back(i);
    };
    const auto& dd = enum_.device_descriptor;
    want(dd[15]);
    want(dd[14]);
    want(dd[16]);
    if (enum_.configuration.size() >= 9) want(enum_.configuration[6]);
    for (std::size_t p = 9; p + 1 < enum_.configuration.size() && enum_.configuration[p] >= 2;
         p += enum_.configuration[p]) {
        if (enum_.configuration[p + 1] == DT_INTERFACE && p + 8 < enum_.configuration.size())
            want(enum_.configuration[p + 8]);
    }
    if (wanted.empty()) return enum_next();
    get_descriptor(DT_STRING, 0, 0, 255, enum_answer([this, wanted](const ControlResult& r) {
        if (r.outcome != Outcome::Data) {
            violation("string descriptor 0: " + std::string(to_string(r.outcome)) + " although strings are indexed");
            return enum_next();
        }
        enum_.strings[0] = r.data;
        violations(check_string_descriptor(r.data, true));
        string_lang_ = r.data.size() >= 4 ? le16(r.data, 2) : 0x0409;
        strings_wanted_ = wanted;
        fetch_string(0);
    }));
}

void UsbHost::select_configuration()
{
    const std::uint8_t value = enum_.configuration.size() >= 6 ? enum_.configuration[5] : 1;
    SetupPacket s{0x00, SET_CONFIGURATION, value, 0, 0};
    control(s, {}, enum_answer([this](const ControlResult& r) {
        if (r.outcome != Outcome::Ack) return enum_fail(std::string("SET_CONFIGURATION: ") + to_string(r.outcome));
        enum_next();
    }));
}

// The serial driver's requests when it opens the CDC ACM function: its line coding
// and DTR/RTS; what it asks of no other device.
bool UsbHost::opens_serial() const
{
    return enum_.cdc && opt_.cdc_open;
}

void UsbHost::set_line_coding()
{
    if (!opens_serial()) return enum_next();
    SetupPacket s{0x21, CDC_SET_LINE_CODING, 0, enum_.comm_interface, 7};
    control(s, std::vector<std::uint8_t>(opt_.line_coding.begin(), opt_.line_coding.end()),
        enum_answer([this](const ControlResult& r) {
            if (r.outcome != Outcome::Ack) log(std::string("SET_LINE_CODING: ") + to_string(r.outcome));
            enum_next();
        }));
}

void UsbHost::set_control_line_state()
{
    if (!opens_serial()) return enum_next();
    SetupPacket s{0x21, CDC_SET_CONTROL_LINE_STATE, opt_.control_line_state, enum_.comm_interface, 0};
    control(s, {}, enum_answer([this](const ControlResult& r) {
        if (r.outcome != Outcome::Ack) log(std::string("SET_CONTROL_LINE_STATE: ") + to_string(r.outcome));
        enum_next();
    }));
}

void UsbHost::get_line_coding()
{
    if (!opens_serial()) return enum_next();
    SetupPacket s{0xA1, CDC_GET_LINE_CODING, 0, enum_.comm_interface, 7};
    control(s, {}, enum_answer([this](const ControlResult& r) {
        if (r.outcome == Outcome::Data) {
            enum_.line_coding = r.data;
            if (r.data.size() != 7)
                violation("GET_LINE_CODING returned " + std::to_string(r.data.size()) + " bytes, 7 expected");
        } else {
            log(std::string("GET_LINE_CODING: ") + to_string(r.outcome));
        }
        enum_next();
    }));
}

void UsbHost::fetch_string(std::size_t k)
{
    if (k == strings_wanted_.size()) return enum_next();
    const std::uint8_t idx = strings_wanted_[k];
    get_descriptor(DT_STRING, idx, string_lang_, 255, enum_answer([this, idx, k](const ControlResult& r) {
        if (r.outcome == Outcome::Data) {
            enum_.strings[idx] = r.data;
            violations(check_string_descriptor(r.data, false));
            if (idx == enum_.device_descriptor[15]) {
                std::string text;
                for (std::size_t i = 2; i + 1 < r.data.size(); i += 2)
                    text += r.data[i + 1] == 0 && r.data[i] < 0x80 ? static_cast<char>(r.data[i]) : '?';
                enum_.product = text;
            }
        } else {
            violation("string descriptor " + std::to_string(idx) + ": " + to_string(r.outcome));
        }
        fetch_string(k + 1);
    }));
}

void UsbHost::parse_configuration()
{
    const auto& c = enum_.configuration;
    int iface_class = -1, iface_sub = -1;
    std::uint8_t iface_no = 0;
    for_each_descriptor(c, [&](std::size_t p) {
        if (c[p + 1] == DT_INTERFACE && c[p] >= 9) {
            iface_no = c[p + 2];
            iface_class = c[p + 5];
            iface_sub = c[p + 6];
            if (iface_class == 0x02 && iface_sub == 0x02) enum_.comm_interface = iface_no;
        } else if (c[p + 1] == DT_ENDPOINT && c[p] >= 7) {
            EndpointInfo e{c[p + 2], c[p + 3], le16(c, p + 4), c[p + 6]};
            const unsigned kind = e.attributes & 3;
            if (iface_class == 0x02 && kind == 3 && (e.address & 0x80)) enum_.notify = e;
            if (iface_class == 0x0A && kind == 2) {
                if (e.address & 0x80)
                    enum_.bulk_in = e;
                else
                    enum_.bulk_out = e;
            }
        }
    });
    enum_.cdc = enum_.bulk_in.address != 0 && enum_.bulk_out.address != 0;
}

void UsbHost::become_configured()
{
    enum_.configured = true;
    bound_ = true;
    state_ = State::Configured;
    ++enumerations_;
    stream_open_ = opt_.stream && enum_.cdc;
    stream_errors_ = 0;
    stream_retry_ = 0;
    stream_park_.parked = false;
    interrupt_countdown_ = 0;
    log("device configured" + (enum_.product.empty() ? std::string() : " (\"" + enum_.product + "\")"));
    configured_listeners_.notify();
    kick();
}

}  // namespace sim
