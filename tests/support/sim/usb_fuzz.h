// Random SETUP packets for the fuzz runs of the firmware's endpoint 0 (tests and bench):
// half of them a request the device knows with one or two fields changed at random,
// the rest random throughout. SET_ADDRESS keeps the host's own address unless the caller
// allows others (a device must stall those once configured; one that took them would
// leave the host talking to an address nobody answers). Deterministic for a given seed.
#pragma once

#include "usb/usb_host.h"

#include <cstdint>
#include <iterator>
#include <random>
#include <vector>

namespace usbfw {

class SetupFuzzer {
public:
    static constexpr std::uint16_t HOST_ADDRESS = 1;  // the host model's default

    explicit SetupFuzzer(std::uint32_t seed) : rng_(seed) { }

    // Whether a SET_ADDRESS may name another address than the host's.
    void allow_address_change(bool on) { address_changes_ = on; }

    // The packet, and the data stage a host would send with it (host to device).
    sim::SetupPacket next(std::vector<std::uint8_t>& out)
    {
        sim::SetupPacket s = rng_() % 2 ? mutated() : random();
        if ((s.bmRequestType & 0x60) == 0 && s.bRequest == 5 && !address_changes_) {
            s.wValue = HOST_ADDRESS;
        }
        out.clear();
        if (!s.device_to_host()) {
            out.resize(s.wLength);
            for (auto& b : out) {
                b = static_cast<std::uint8_t>(rng_());
            }
        }
        return s;
    }

private:
    sim::SetupPacket random()
    {
        sim::SetupPacket s;
        s.bmRequestType = static_cast<std::uint8_t>(rng_());
        s.bRequest = static_cast<std::uint8_t>(rng_() % 2 ? rng_() % 16 : rng_());
        s.wValue = static_cast<std::uint16_t>(rng_());
        s.wIndex = static_cast<std::uint16_t>(rng_());
        s.wLength = static_cast<std::uint16_t>(rng_() % 3 ? rng_() % 80 : rng_() % 600);
        return s;
    }

    sim::SetupPacket mutated()
    {
        struct Known {
            std::uint8_t type, request;
            std::uint16_t value, index, length;
        };
        static const Known known[] = {
            {0x80, 6, 0x0100, 0, 18},
            {0x80, 6, 0x0200, 0, 67},
            {0x80, 6, 0x0300, 0, 255},
            {0x80, 6, 0x0301, 0x0409, 255},
            {0x80, 0, 0, 0, 2},
            {0x81, 0, 0, 1, 2},
            {0x82, 0, 0, 0x82, 2},
            {0x80, 8, 0, 0, 1},
            {0x00, 9, 1, 0, 0},
            {0x81, 10, 0, 0, 1},
            {0x01, 11, 0, 1, 0},
            {0x02, 1, 0, 0x01, 0},
            {0x02, 3, 0, 0x82, 0},
            {0x21, 0x20, 0, 0, 7},
            {0xA1, 0x21, 0, 0, 7},
            {0x21, 0x22, 3, 0, 0},
            {0x00, 5, HOST_ADDRESS, 0, 0},
        };
        const Known& k = known[rng_() % std::size(known)];
        sim::SetupPacket s;
        s.bmRequestType = k.type;
        s.bRequest = k.request;
        s.wValue = k.value;
        s.wIndex = k.index;
        s.wLength = k.length;
        for (auto n = rng_() % 3; n > 0; --n) {
            switch (rng_() % 5) {
            case 0: s.bmRequestType = static_cast<std::uint8_t>(rng_()); break;
            case 1: s.bRequest = static_cast<std::uint8_t>(rng_() % 16); break;
            case 2: s.wValue = static_cast<std::uint16_t>(rng_() % 2 ? rng_() % 8 : rng_()); break;
            case 3: s.wIndex = static_cast<std::uint16_t>(rng_() % 2 ? rng_() % 0x90 : rng_()); break;
            default: s.wLength = static_cast<std::uint16_t>(rng_() % 2 ? rng_() % 80 : rng_() % 1024); break;
            }
        }
        return s;
    }

    std::mt19937 rng_;
    bool address_changes_ = false;
};

}  // namespace usbfw
