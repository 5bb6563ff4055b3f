// A converter input in which all eight channels count up together, one step
// a half frame (a result line), so that in a recording every line lost or
// repeated shows as a gap or a step back in the count, and every line that
// mixes two halves as unequal channels.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "results_report.h"

namespace counting_signal {

// Halves in one round of the count: 2^16 steps of 256 (about 0.15 mV, well
// above the file's 0.01 mV), over the converter's whole range; about 5 s of
// recording, and with the 11 frames of the set numbers' cycle about 55 s
// before a loss could hide.
inline constexpr int STEPS = 1 << 16;
inline constexpr int STEP = 256;
inline constexpr double VOLTS_PER_COUNT = 5.9604e-7;

// The 24-bit reading of half h (two converter frames each: the board averages
// a pair into one half).
inline std::uint32_t reading(int half)
{
    return static_cast<std::uint32_t>(half * STEP - (1 << 23)) & 0xFFFFFFu;
}

// The signal as melvorn-sim's --signal file: eight hexadecimal words a
// converter frame, one frame a line.
inline std::string signal_text()
{
    std::string text;
    text.reserve(static_cast<std::size_t>(STEPS) * 2 * 56);
    char line[64];
    for (int h = 0; h < STEPS; ++h) {
        const unsigned r = reading(h);
        std::snprintf(line, sizeof line, "%06X %06X %06X %06X %06X %06X %06X %06X\n", r, r, r, r, r, r, r, r);
        text += line;
        text += line;
    }
    return text;
}

// The half a recorded value stands for.
inline int half_of(double volts)
{
    const double count = volts / VOLTS_PER_COUNT + (1 << 23);
    return static_cast<int>(std::lround(count / STEP)) % STEPS;
}

struct Check {
    std::size_t lines = 0;
    std::size_t bad = 0;  // no result line, or a last line cut off
    std::size_t unequal = 0;  // channels that differ
    std::size_t pairs_broken = 0;  // a frame's two lines not odd, odd + 1
    std::size_t repeated = 0;  // lines that go back in the count
    std::size_t frames_missing = 0;  // frames skipped in the count
    std::size_t starts = 0;  // places where the count starts again at a new "Start"
    bool first_is_a_start = true;  // the first line is a Start's first (set number 1)
    std::string describe() const
    {
        return std::to_string(lines) + " lines, " + std::to_string(bad) + " bad, " + std::to_string(unequal) +
            " unequal, " + std::to_string(pairs_broken) + " pairs broken, " + std::to_string(repeated) + " repeated, " +
            std::to_string(frames_missing) + " frames missing, " + std::to_string(starts) + " starts" +
            (first_is_a_start ? "" : ", the first line is no Start's");
    }
};

// Reads a recorded Vysledky.txt (with `cut_off_ok`, a last line without its
// line end is left out: a full disk ends the file anywhere).
inline Check check(std::string_view text, bool cut_off_ok = false)
{
    if (cut_off_ok) {
        const std::size_t end = text.rfind("\r\n");
        if (end != std::string_view::npos) text = text.substr(0, end + 2);
    }
    const support::Results parsed = support::parse_results(text);
    Check c;
    c.lines = parsed.lines.size();
    c.bad = parsed.bad_lines.size() + (parsed.crlf_ok ? 0 : 1);
    int previous = -1;
    for (std::size_t i = 0; i < parsed.lines.size(); ++i) {
        const support::ResultLine& line = parsed.lines[i];
        for (double v : line.volts) {
            if (v != line.volts[0]) {
                ++c.unequal;
                break;
            }
        }
        const bool first_of_frame = line.set_number % 2 == 1;
        if (i % 2 == 1 && (first_of_frame || line.set_number != parsed.lines[i - 1].set_number + 1)) ++c.pairs_broken;
        const int half = half_of(line.volts[0]);
        if (i == 0) {
            c.first_is_a_start = line.set_number == 1;
        } else if (half != (previous + 1) % STEPS) {
            // The board replays its input from the start at each "Start".
            if (line.set_number == 1 && half == 0) {
                ++c.starts;
            } else {
                const int step = (half - previous + STEPS) % STEPS;
                if (step == 0 || step > STEPS / 2)
                    ++c.repeated;
                else
                    c.frames_missing += static_cast<std::size_t>((step - 1) / 2);
            }
        }
        previous = half;
    }
    return c;
}

}  // namespace counting_signal
