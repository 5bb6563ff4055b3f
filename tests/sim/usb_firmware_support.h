// Shared fixture of the USB firmware tests: the real melvorn image on the simulated
// board, with the USB host model driving it as an operating system's serial driver
// would, and helpers that run simulated time until a condition holds.
#pragma once

#include "cdc_descriptors.h"
#include "simulator.h"
#include "usb/usb_host.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace sim {
// Outcomes by name in the tests' failure messages.
inline void PrintTo(Outcome o, std::ostream* os)
{
    *os << to_string(o);
}
}  // namespace sim

namespace usbfw {

constexpr unsigned LED_ERROR = 2, LED_CAPTURE = 3;
constexpr std::uint8_t BULK_OUT = 0x01, BULK_IN = 0x82;

// Register addresses as the chip manual gives them (not the firmware's own map).
constexpr std::uint32_t SSC_CR = 0xFFFD4000, SSC_PTCR = 0xFFFD4120;
constexpr std::uint32_t SSC_RXDIS = 1u << 1, PDC_RXTDIS = 1u << 1;

// The device as the host must see it.
const std::vector<std::uint8_t> DEVICE_DESCRIPTOR = cdc_expected::device_descriptor();
const std::vector<std::uint8_t> CONFIGURATION = cdc_expected::configuration();
const std::vector<std::uint8_t> LANGUAGES = {0x04, 0x03, 0x09, 0x04};
inline std::vector<std::uint8_t> product_string()
{
    std::vector<std::uint8_t> d = {28, 0x03};
    for (char c : std::string("AT91USBSerial")) {
        d.push_back(static_cast<std::uint8_t>(c));
        d.push_back(0);
    }
    return d;
}
const std::vector<std::uint8_t> INITIAL_LINE_CODING = {0x00, 0x1B, 0xB7, 0x00, 0x00, 0x00, 0x08};

// The 52-byte test reply.
inline std::vector<std::uint8_t> test_reply()
{
    std::vector<std::uint8_t> r;
    for (std::uint8_t c = 'A'; c <= 'Z'; ++c) {
        r.push_back(c);
        r.push_back(static_cast<std::uint8_t>(c + 0x20));
    }
    return r;
}

struct Packet {
    sim::Picos when;
    std::vector<std::uint8_t> data;
};

struct BoardOptions {
    bool vbus = true;
    bool cdc_open = true;  // the host sends the serial driver's requests after configuring
    bool trace = false;
    std::string signal = "ramp";
};

class Melvorn {
public:
    explicit Melvorn(BoardOptions opt = {});
    ~Melvorn();

    sim::Simulator& sim() { return *sim_; }
    sim::UsbHost& host() { return *host_; }

    // Runs simulated time until pred holds; false if `seconds` of simulated time passed first.
    bool run_until(const std::function<bool()>& pred, double seconds);
    void run_for(double seconds);

    // Booted, enumerated and opened by the host, and the command read armed.
    bool wait_open(double seconds = 2.0);
    // A control transfer, run to its end.
    sim::ControlResult control(const sim::SetupPacket& s, std::vector<std::uint8_t> out = {});
    // One bulk OUT packet (one write of the client), run until the host is done with it.
    sim::Outcome send(const std::string& bytes);

    // Bulk IN packets the host took since the start (or the last clear).
    const std::vector<Packet>& packets() const { return packets_; }
    void clear_packets() { packets_.clear(); }
    std::size_t packets_of_size(std::size_t n) const;
    // Whether the host keeps taking bulk IN packets (a client that reads its port).
    void set_reading(bool on)
    {
        reading_ = on;
        read_limit_ = SIZE_MAX;
    }
    // The host reads until packets() holds `count`, then stops (the next packet waits).
    void read_until(std::size_t count)
    {
        reading_ = true;
        read_limit_ = count;
    }

    bool led(unsigned n) const;  // lit: its line low
    bool pullup_on() const;  // the D+ pull-up (PA16 low)
    std::uint8_t byte_at(const std::string& symbol);
    std::uint8_t device_state();  // what USBD_GetState answers
    std::string console() const { return sim_->console_text(); }
    std::uint32_t sym(const std::string& name) const;

    // Register writes of the run at `address` with `value` since trace entry `from`.
    std::size_t writes(std::uint32_t address, std::uint32_t value, std::size_t from = 0) const;

private:
    std::unique_ptr<sim::Simulator> sim_;
    std::unique_ptr<sim::UsbHost> own_host_;
    sim::UsbHost* host_ = nullptr;
    std::vector<Packet> packets_;
    bool reading_ = true;
    std::size_t read_limit_ = SIZE_MAX;
};

// Tags of a data frame: word i's tag is byte 4i+3.
inline std::vector<int> tags(const std::vector<std::uint8_t>& frame)
{
    std::vector<int> t;
    for (std::size_t i = 3; i < frame.size(); i += 4) {
        t.push_back(frame[i]);
    }
    return t;
}

// A frame's tags as the counter gives them: c+1..c+8 then c+11..c+18, c in 10, 30, ..., 210.
inline bool well_tagged(const std::vector<std::uint8_t>& frame)
{
    if (frame.size() != 64) {
        return false;
    }
    const auto t = tags(frame);
    const int c = t[0] - 1;
    if (c < 10 || c > 210 || c % 20 != 10) {
        return false;
    }
    for (int k = 0; k < 8; ++k) {
        if (t[static_cast<std::size_t>(k)] != c + 1 + k || t[static_cast<std::size_t>(8 + k)] != c + 11 + k) {
            return false;
        }
    }
    return true;
}

inline std::string hex(const std::vector<std::uint8_t>& bytes)
{
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (auto b : bytes) {
        if (!s.empty()) {
            s += ' ';
        }
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

}  // namespace usbfw
