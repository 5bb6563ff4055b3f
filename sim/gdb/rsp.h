// The GDB remote serial protocol's framing: packets `$payload#cs`, acknowledgements,
// the interrupt byte, binary escapes and hex. Pure functions and a byte-stream reader,
// so that the stub's framing is tested without a socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::gdb {

// The largest payload we take (and tell GDB in qSupported as PacketSize).
constexpr std::size_t MAX_PACKET = 0x4000;

std::uint8_t checksum(std::string_view payload);
// `$payload#cs`; the payload must already be escaped where it carries binary data.
std::string frame(std::string_view payload);
// Binary data as the protocol carries it: '#', '$', '}' and '*' become '}' and the byte ^ 0x20.
std::string escape_binary(std::string_view data);
// The reverse; nullopt when the data ends in the middle of an escape.
std::optional<std::string> unescape_binary(std::string_view data);

std::string to_hex(const std::uint8_t* data, std::size_t n);
std::string to_hex(std::string_view text);
// Little-endian 32-bit value as 8 hex digits (register order of the target).
std::string hex_le32(std::uint32_t v);
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex);
std::optional<std::uint32_t> parse_le32(std::string_view hex8);
// A hex number such as an address or length ("1000", "ff"); nullopt for none or overflow.
std::optional<std::uint32_t> parse_hex(std::string_view hex);

// What arrives from the debugger, in order.
struct Incoming {
    enum Kind {
        Packet,  // a packet with a good checksum; `payload` as sent (escapes kept)
        Ack,  // '+'
        Nak,  // '-': send the last reply again
        Interrupt,  // 0x03 outside a packet
        BadChecksum,  // a packet whose checksum did not match
        TooLong,  // a packet longer than MAX_PACKET (dropped)
        Junk,  // bytes outside any packet that mean nothing
    };
    Kind kind;
    std::string payload;
};

// Splits the byte stream into packets and single-byte messages. A '$' inside a
// packet starts a new one (the debugger gave up on the first).
class PacketReader {
public:
    void feed(std::string_view bytes, std::vector<Incoming>& out);
    void reset();

private:
    enum class State { Idle, Body, Check1, Check2 };
    State state_ = State::Idle;
    std::string body_;
    bool too_long_ = false;
    char check_[2] = {0, 0};
    std::string junk_;
    void flush_junk(std::vector<Incoming>& out);
};

}  // namespace sim::gdb
