// The converter: one frame of eight 24-bit two's-complement readings per frame pulse,
// channel 1 first, most significant bit first, while SYNC is high. The format and mode
// lines are checked when SYNC rises; this model knows only F2 F1 F0 = 1 0 0 with
// M1 M0 = 0 1.
#include "board/converter.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <sstream>

namespace sim {

namespace {

constexpr std::uint32_t MASK24 = 0xFFFFFF;

// A 24-bit value: 0..0xFFFFFF (decimal or 0x hex), or a negative decimal down to -0x800000.
bool parse_value(const std::string& text, std::uint32_t& out)
{
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0') {
        return false;
    }
    if (v < -0x800000LL || v > 0xFFFFFFLL) {
        return false;
    }
    out = static_cast<std::uint32_t>(v) & MASK24;
    return true;
}

bool parse_hex_word(const std::string& text, std::uint32_t& out)
{
    std::string digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
    }
    if (digits.empty() || digits.size() > 6) {
        return false;
    }
    std::uint32_t v = 0;
    for (char ch : digits) {
        unsigned d;
        if (ch >= '0' && ch <= '9')
            d = static_cast<unsigned>(ch - '0');
        else if (ch >= 'a' && ch <= 'f')
            d = static_cast<unsigned>(ch - 'a' + 10);
        else if (ch >= 'A' && ch <= 'F')
            d = static_cast<unsigned>(ch - 'A' + 10);
        else
            return false;
        v = (v << 4) | d;
    }
    out = v;
    return true;
}

}  // namespace

std::optional<Signal> parse_signal(const std::string& text, std::string& error)
{
    Signal s;
    if (text == "sine") {
        s.kind = Signal::Kind::Sine;
        return s;
    }
    if (text == "ramp") {
        s.kind = Signal::Kind::Ramp;
        return s;
    }
    if (text.rfind("const:", 0) == 0) {
        s.kind = Signal::Kind::Const;
        std::string list = text.substr(6);
        std::vector<std::string> items;
        std::string::size_type start = 0;
        for (;;) {
            const auto comma = list.find(',', start);
            items.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        if (items.size() != 8) {
            error = "--signal const: needs eight comma-separated values, got " + std::to_string(items.size());
            return std::nullopt;
        }
        for (unsigned c = 0; c < 8; ++c) {
            if (!parse_value(items[c], s.values[c])) {
                error = "--signal const: value " + std::to_string(c + 1) + " '" + items[c] + "' is not a 24-bit value";
                return std::nullopt;
            }
        }
        return s;
    }
    if (text.rfind("file:", 0) == 0) {
        s.kind = Signal::Kind::File;
        s.path = text.substr(5);
        if (s.path.empty()) {
            error = "--signal file: needs a path";
            return std::nullopt;
        }
        std::ifstream in(s.path);
        if (!in) {
            error = "--signal file: cannot read '" + s.path + "'";
            return std::nullopt;
        }
        std::string token;
        while (in >> token) {
            std::uint32_t w;
            if (!parse_hex_word(token, w)) {
                error = "--signal file: '" + s.path + "': word " + std::to_string(s.words.size() + 1) + " '" + token +
                    "' is not a 24-bit hexadecimal word";
                return std::nullopt;
            }
            s.words.push_back(w);
        }
        if (in.bad()) {
            error = "--signal file: error reading '" + s.path + "'";
            return std::nullopt;
        }
        if (s.words.empty() || s.words.size() % 8 != 0) {
            error = "--signal file: '" + s.path + "' holds " + std::to_string(s.words.size()) +
                " words, not a non-zero multiple of eight";
            return std::nullopt;
        }
        return s;
    }
    error = "--signal: unknown signal '" + text + "' (sine, ramp, const:V1,...,V8 or file:PATH)";
    return std::nullopt;
}

std::uint32_t signal_reading(const Signal& signal, unsigned channel, std::uint64_t frame, double seconds)
{
    switch (signal.kind) {
    case Signal::Kind::Sine: {
        // Channel c: (c + 1) x 50 Hz, amplitude (9 - c) / 9 of full scale.
        const double amplitude = 8388607.0 * (9.0 - channel) / 9.0;
        const double hz = 50.0 * (channel + 1);
        const double v = std::round(amplitude * std::sin(2.0 * std::numbers::pi * hz * seconds));
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(v)) & MASK24;
    }
    case Signal::Kind::Ramp:
        // Each channel counts up by one per frame from its own eighth of the range.
        return static_cast<std::uint32_t>((frame + (std::uint64_t{channel} << 21)) & MASK24);
    case Signal::Kind::Const: return signal.values[channel];
    case Signal::Kind::File: {
        const std::uint64_t frames = signal.words.size() / 8;
        return signal.words[(frame % frames) * 8 + channel];
    }
    }
    return 0;
}

Converter::Converter(Scheduler& sched, Lines& lines, Log& log, Signal signal)
    : sched_(sched), lines_(lines), log_(log), signal_(std::move(signal))
{
    watching_ = lines_.watch([this](unsigned line, bool level) {
        if (line == board::SYNC_LINE) {
            on_sync(level);
        }
    });
}

void Converter::set_signal(Signal signal)
{
    signal_ = std::move(signal);
    frame_since_sync_ = 0;
}

void Converter::on_sync(bool level)
{
    if (!level) {
        return;
    }
    frame_since_sync_ = 0;
    const unsigned f = (lines_.level(board::F2_LINE) ? 4u : 0u) | (lines_.level(board::F1_LINE) ? 2u : 0u) |
        (lines_.level(board::F0_LINE) ? 1u : 0u);
    const unsigned m = (lines_.level(board::M1_LINE) ? 2u : 0u) | (lines_.level(board::M0_LINE) ? 1u : 0u);
    if (f != 4 || m != 1) {
        std::ostringstream what;
        what << "converter: SYNC rose with F2 F1 F0 = " << (f >> 2) << ' ' << ((f >> 1) & 1) << ' ' << (f & 1)
             << " and M1 M0 = " << (m >> 1) << ' ' << (m & 1) << "; only 1 0 0 and 0 1 are modelled";
        log_.unsupported(what.str());
    }
}

SerialSource::Frame Converter::frame_pulse(bool clocked)
{
    Frame frame;
    if (!clocked || !lines_.level(board::SYNC_LINE)) {
        return frame;
    }
    const double seconds = static_cast<double>(sched_.now()) * 1e-12;
    frame.word_bits = BITS;
    frame.count = CHANNELS;
    for (unsigned c = 0; c < CHANNELS; ++c) {
        frame.words[c] = signal_reading(signal_, c, frame_since_sync_, seconds);
    }
    ++frame_since_sync_;
    return frame;
}

}  // namespace sim
