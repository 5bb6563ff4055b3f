// The results file as trasken writes it: two header lines (a quoted local time,
// then `" LC`) and one result line per half data frame, a set number and eight
// channels' volts with five decimals. Pure functions, no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace view {

inline constexpr int CHANNELS = 8;

// Volts are kept as the text gives them: whole units of 10 microvolts, so
// that a value goes back to its text unchanged.
inline constexpr double UNITS_PER_VOLT = 100000.0;
inline constexpr std::int32_t MAX_UNITS = 500000;  // the converter's +-5 V range

struct ResultLine {
    int set_number = 0;
    std::array<std::int32_t, CHANNELS> units{};
};

inline double volts(std::int32_t units)
{
    return units / UNITS_PER_VOLT;
}

// The recording's start, from the first header line.
struct Header {
    std::tm start{};
    std::size_t data_offset = 0;  // the first result line's byte offset
};

enum class HeaderState { complete, incomplete, not_results };

// Reads the two header lines at the start of `text`. Incomplete while the
// file may still be growing towards them (trasken's buffer not yet written).
HeaderState parse_header(const char* text, std::size_t n, Header& header);

enum class LineState { ok, damaged };

// Parses one line's text (without its line end; a trailing CR is allowed).
LineState parse_result_line(const char* begin, const char* end, ResultLine& out);

// The value's text as trasken writes it ("%1.5f").
std::string format_units(std::int32_t units);

// The header's time as text: "2026-12-20 09:35:16".
std::string format_start(const std::tm& t);

// Set numbers run 1..22 (odd then even for each data frame of an 11-frame
// cycle). What a step from one line's set number to the next shows.
enum class StepKind { in_order, lost, restart, unknown };
struct Step {
    StepKind kind = StepKind::in_order;
    int frames_lost = 0;  // a lower bound: a whole cycle of 11 frames leaves no trace
};
Step set_number_step(int previous, int next);

}  // namespace view
