// A converter input in which all eight channels carry the same value in each
// converter frame, so that every correctly decoded result line shows eight
// equal values. The value changes with every frame pair (one half of a data
// frame): a line that mixes words of two halves, as a read that is not on a
// frame boundary gives, shows two values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frames.h"
#include "results_report.h"

namespace support {

// One tag cycle: 44 converter frames, 22 halves, each with its own value.
inline constexpr int EQUAL_CHANNELS_FRAMES = 44;

// The 24-bit value of every channel in converter frame f.
inline std::uint32_t equal_channels_value(int frame)
{
    return static_cast<std::uint32_t>(frame / 2 + 1) * 0x10000u;
}

// The signal as melvorn-sim's --signal file.
inline std::string equal_channels_signal_text()
{
    std::vector<support::Readings> frames(EQUAL_CHANNELS_FRAMES);
    for (int f = 0; f < EQUAL_CHANNELS_FRAMES; ++f)
        frames[static_cast<std::size_t>(f)].fill(static_cast<std::int32_t>(equal_channels_value(f)));
    return support::signal_text(frames);
}

struct EqualChannelsCheck {
    std::size_t lines = 0;  // result lines in the file
    std::size_t unequal = 0;  // lines whose eight values are not all the same
    std::size_t bad = 0;  // lines that are no result lines at all
};

// Reads a recorded Vysledky.txt.
inline EqualChannelsCheck check_equal_channels(std::string_view results_text)
{
    const Results parsed = parse_results(results_text);
    EqualChannelsCheck c;
    c.lines = parsed.lines.size();
    c.bad = parsed.bad_lines.size();
    for (const ResultLine& line : parsed.lines) {
        for (double v : line.volts) {
            if (v != line.volts[0]) {
                ++c.unequal;
                break;
            }
        }
    }
    return c;
}

}  // namespace support
