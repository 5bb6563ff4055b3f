#include "rsp.h"

namespace sim::gdb {

namespace {
constexpr char DIGITS[] = "0123456789abcdef";

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool needs_escape(char c)
{
    return c == '#' || c == '$' || c == '}' || c == '*';
}
}  // namespace

std::uint8_t checksum(std::string_view payload)
{
    unsigned sum = 0;
    for (char c : payload) sum += static_cast<unsigned char>(c);
    return static_cast<std::uint8_t>(sum & 0xFF);
}

std::string frame(std::string_view payload)
{
    const std::uint8_t cs = checksum(payload);
    std::string out;
    out.reserve(payload.size() + 4);
    out += '$';
    out += payload;
    out += '#';
    out += DIGITS[cs >> 4];
    out += DIGITS[cs & 0xF];
    return out;
}

std::string escape_binary(std::string_view data)
{
    std::string out;
    out.reserve(data.size());
    for (char c : data) {
        if (needs_escape(c)) {
            out += '}';
            out += static_cast<char>(c ^ 0x20);
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> unescape_binary(std::string_view data)
{
    std::string out;
    out.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] != '}') {
            out += data[i];
            continue;
        }
        if (++i == data.size()) return std::nullopt;
        out += static_cast<char>(data[i] ^ 0x20);
    }
    return out;
}

std::string to_hex(const std::uint8_t* data, std::size_t n)
{
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += DIGITS[data[i] >> 4];
        out += DIGITS[data[i] & 0xF];
    }
    return out;
}

std::string to_hex(std::string_view text)
{
    return to_hex(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::string hex_le32(std::uint32_t v)
{
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
        static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    return to_hex(b, 4);
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex)
{
    if (hex.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::optional<std::uint32_t> parse_le32(std::string_view hex8)
{
    if (hex8.size() != 8) return std::nullopt;
    const auto b = from_hex(hex8);
    if (!b) return std::nullopt;
    return static_cast<std::uint32_t>(
        (*b)[0] | (*b)[1] << 8 | (*b)[2] << 16 | static_cast<std::uint32_t>((*b)[3]) << 24);
}

std::optional<std::uint32_t> parse_hex(std::string_view hex)
{
    if (hex.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : hex) {
        const int d = hex_value(c);
        if (d < 0) return std::nullopt;
        v = v << 4 | static_cast<unsigned>(d);
        if (v > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

void PacketReader::reset()
{
    state_ = State::Idle;
    body_.clear();
    junk_.clear();
    too_long_ = false;
}

void PacketReader::flush_junk(std::vector<Incoming>& out)
{
    if (junk_.empty()) return;
    out.push_back({Incoming::Junk, junk_});
    junk_.clear();
}

void PacketReader::feed(std::string_view bytes, std::vector<Incoming>& out)
{
    for (char c : bytes) {
        switch (state_) {
        case State::Idle:
            if (c == '$') {
                flush_junk(out);
                state_ = State::Body;
                body_.clear();
                too_long_ = false;
            } else if (c == '+' || c == '-' || c == '\x03') {
                flush_junk(out);
                out.push_back({c == '+' ? Incoming::Ack : c == '-' ? Incoming::Nak : Incoming::Interrupt, {}});
            } else {
                junk_ += c;  // said once per read: it ends with the bytes fed
            }
            break;
        case State::Body:
            if (c == '#') {
                state_ = State::Check1;
            } else if (c == '$') {
                body_.clear();  // the debugger started again
                too_long_ = false;
            } else if (body_.size() < MAX_PACKET) {
                body_ += c;
            } else {
                too_long_ = true;
            }
            break;
        case State::Check1:
            check_[0] = c;
            state_ = State::Check2;
            break;
        case State::Check2: {
            check_[1] = c;
            state_ = State::Idle;
            const int hi = hex_value(check_[0]), lo = hex_value(check_[1]);
            if (too_long_)
                out.push_back({Incoming::TooLong, {}});
            else if (hi < 0 || lo < 0 || (hi << 4 | lo) != checksum(body_))
                out.push_back({Incoming::BadChecksum, body_});
            else
                out.push_back({Incoming::Packet, body_});
            body_.clear();
            break;
        }
        }
    }
    if (state_ == State::Idle) flush_junk(out);
}

}  // namespace sim::gdb
