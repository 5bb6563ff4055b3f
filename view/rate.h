// The rate of result lines. Set numbers carry no clock, so a line's time is its
// index over this rate: two lines a data frame, one frame every 7,296 master
// clock cycles, so 48 MHz / 3,648 = 250,000 / 19 lines a second by default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace view {

struct Rate {
    std::int64_t num = 250000;  // lines per `den` seconds
    std::int64_t den = 19;
    double hz() const { return static_cast<double>(num) / static_cast<double>(den); }
    double seconds(double line) const { return line * static_cast<double>(den) / static_cast<double>(num); }
};

// The simulated board: an 18.432 MHz crystal multiplied to 48.054857 MHz.
inline constexpr Rate SIMULATED_BOARD_RATE{1752000, 133};

// "13172.9" (a decimal) or "1752000/133" (a fraction); nullopt when it is neither
// or not between 1 and 10,000,000 lines a second.
std::optional<Rate> parse_rate(const std::string& text);

// A BDF data record of a whole number of milliseconds that holds a whole number
// of lines: the shortest such. nullopt when none of 60 s or less exists.
struct RecordLayout {
    int milliseconds = 0;
    int samples = 0;
};
std::optional<RecordLayout> record_layout(const Rate& rate);

}  // namespace view
