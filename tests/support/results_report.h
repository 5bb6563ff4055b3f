// Reading a recorded Vysledky.txt back: the figures the demo prints and the
// checks the end-to-end tests make. Pure functions over the file's text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace support {

struct ResultLine {
    int set_number = 0;
    std::array<double, 8> volts{};
};

struct Results {
    std::string header_time;  // the text after the first line's quote
    bool header_ok = false;  // both header lines as the program writes them
    bool crlf_ok = true;  // every line ends in CR LF
    std::vector<ResultLine> lines;
    std::vector<std::string> bad_lines;  // lines that are not result lines
};

Results parse_results(std::string_view text);

// What the set numbers can show. They cycle every 11 frames: a loss of a
// multiple of 11 frames leaves no jump, and a jump shows a loss only modulo
// 11, so frames_missing is a lower bound of the frames lost; the board's own
// count (the simulator's summary) is the figure. A jump back to 1 is a new
// Start or a loss that ends there: the numbers cannot tell which.
struct Continuity {
    std::size_t frames = 0;  // line pairs
    std::size_t pairs_broken = 0;  // a pair whose second set number is not first + 1
    std::size_t jumps = 0;  // places where the next frame is not the one expected
    std::size_t frames_missing = 0;  // frames skipped at those places (modulo 11), jumps back to 1 aside
    std::size_t jumps_to_one = 0;  // jumps back to set number 1: a new Start, or a loss
};

// Set numbers run 1,2 / 3,4 / ... / 21,22 / 1,2 ...: one frame after another.
Continuity check_continuity(const std::vector<ResultLine>& lines);

struct ChannelStats {
    double min = 0, max = 0, mean = 0;
};
std::array<ChannelStats, 8> channel_stats(const std::vector<ResultLine>& lines);

// Each line's time in seconds from the first, from the set numbers and the
// board's rate in data frames a second (board_rate.h): frames lost (a jump in
// the set numbers) advance the time too; a jump back to 1 is taken as the next
// frame (a Start's pause is not in the file). The time is only as right as the
// rate: a board whose crystal is not known is taken to have an exact 48 MHz clock.
std::vector<double> line_times(const std::vector<ResultLine>& lines, double frames_per_second);

// A gnuplot string literal of `s`: single-quoted (where only '' is special), with
// control characters shown as '?', so that no name ends the command it is in.
std::string gnuplot_quote(std::string_view s);

// A gnuplot script that draws `lines` (the first `lines.size()` of `total` in the
// file `name`) as eight stacked panels, volts over seconds at `frames_per_second`
// (`rate_source` says where that rate comes from, on the time axis), into the PNG
// `png`; with no lines, an image that says nothing was recorded. The data goes inline.
std::string plot_script(const std::vector<ResultLine>& lines, std::size_t total, std::string_view name,
    std::string_view png, double frames_per_second, std::string_view rate_source);

}  // namespace support
