// Reading a recorded Vysledky.txt back: the figures the demo prints and the
// checks the end-to-end tests make. Pure functions over the file's text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

struct ResultLine {
    int set_number = 0;
    std::array<double, 8> volts{};
};

struct Results {
    std::string header_time;  // the text after the first line's quote
    bool header_ok = false;   // both header lines as the program writes them
    bool crlf_ok = true;      // every line ends in CR LF
    std::vector<ResultLine> lines;
    std::vector<std::string> bad_lines;  // lines that are not result lines
};

Results parse_results(std::string_view text);

struct Continuity {
    std::size_t frames = 0;        // line pairs
    std::size_t pairs_broken = 0;  // a pair whose second set number is not first + 1
    std::size_t jumps = 0;         // places where the next frame is not the one expected
    std::size_t frames_missing = 0;  // frames skipped at those places (round the 11-frame cycle), restarts aside
    std::size_t restarts = 0;      // jumps back to set number 1 (a new start)
};

// Set numbers run 1,2 / 3,4 / ... / 21,22 / 1,2 ...: one frame after another.
Continuity check_continuity(const std::vector<ResultLine>& lines);

struct ChannelStats {
    double min = 0, max = 0, mean = 0;
};
std::array<ChannelStats, 8> channel_stats(const std::vector<ResultLine>& lines);

// Eight stacked traces, one per channel, as a binary PPM image.
std::string render_ppm(const std::vector<ResultLine>& lines, int width, int strip_height);

}  // namespace e2e
