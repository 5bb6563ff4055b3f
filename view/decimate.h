// What a screen of traces needs: each pixel column's minimum and maximum per
// channel (so that no peak is hidden), and the statistics of the lines shown.
#pragma once

#include "dsp.h"
#include "recording.h"

#include <vector>

namespace view {

// Column c covers lines [first + c * per_column, first + (c + 1) * per_column),
// at least one line each.
struct Span {
    double first = 0;
    double per_column = 1;
    int columns = 0;
    std::int64_t column_begin(int c) const;
    std::int64_t column_end(int c) const;
};

// Columns in volts; `any` false where no line falls.
struct Column {
    std::array<float, CHANNELS> min{};
    std::array<float, CHANNELS> max{};
    bool any = false;
};

// From lines already read: `lines` holds the lines from index `lines_first` on.
std::vector<Column> decimate_lines(const std::vector<ResultLine>& lines, std::int64_t lines_first, const Span& span);
std::vector<Column> decimate_volts(const std::vector<Volts8>& values, std::int64_t values_first, const Span& span);

// From the recording: the index's group summaries when a column covers a group
// or more and no filter is on, the lines themselves otherwise.
std::vector<Column> decimate(Source& source, const Span& span, const FilterSettings& filters, double fs);

struct ChannelStats {
    double min = 0, max = 0, mean = 0, rms = 0;
};
struct Stats {
    std::int64_t lines = 0;
    std::array<ChannelStats, CHANNELS> channel{};
};
// Lines [first, last): whole blocks from the index's sums, the edges read.
Stats stats(Source& source, std::int64_t first, std::int64_t last);

}  // namespace view
