/*
 * Reduces a recording to one minimum and maximum per pixel column and channel, and to whole-range
 * statistics. Both entry points on a Source clip the range asked for to the lines that exist, then
 * combine precomputed summaries with lines read at the edges. With a filter on, drawing reads
 * extra earlier lines and goes through filter_lines instead. Line ranges are half-open, and values
 * stay in integer units until the last step when summaries are used.
 */
#include "decimate.h"

#include <algorithm>
#include <cmath>

namespace view {

// Rounds down, so with first 10 and per_column 2.5 the columns begin at 10, 12, 15 and 17.
std::int64_t Span::column_begin(int c) const
{
    return static_cast<std::int64_t>(std::floor(first + c * per_column));
}

std::int64_t Span::column_end(int c) const
{
    return std::max(column_begin(c) + 1, static_cast<std::int64_t>(std::floor(first + (c + 1) * per_column)));
}

namespace {

// `at` turns one channel of a value into volts, so raw lines and filtered volts share this loop.
// `first` is the recording index of values[0], and is subtracted at each lookup.
template <typename Value>
std::vector<Column> decimate_any(
    const std::vector<Value>& values, std::int64_t first, const Span& span, double (*at)(const Value&, std::size_t))
{
    std::vector<Column> cols(static_cast<std::size_t>(std::max(span.columns, 0)));
    const std::int64_t have_end = first + static_cast<std::int64_t>(values.size());
    for (int c = 0; c < span.columns; ++c) {
        const std::int64_t b = std::max(span.column_begin(c), first);
        const std::int64_t e = std::min(span.column_end(c), have_end);
        // A column wholly outside the values keeps `any` false, and the lookup of line b below is
        // never reached.
        if (e <= b) continue;
        Column& col = cols[static_cast<std::size_t>(c)];
        col.any = true;
        for (std::size_t ch = 0; ch < CHANNELS; ++ch) {
            // Seeding from line b makes a one-line column give equal minimum and maximum.
            double lo = at(values[static_cast<std::size_t>(b - first)], ch), hi = lo;
            for (std::int64_t i = b + 1; i < e; ++i) {
                const double v = at(values[static_cast<std::size_t>(i - first)], ch);
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            col.min[ch] = static_cast<float>(lo);
            col.max[ch] = static_cast<float>(hi);
        }
    }
    return cols;
}

double line_volts(const ResultLine& l, std::size_t ch)
{
    return volts(l.units[ch]);
}
double volts8(const Volts8& v, std::size_t ch)
{
    return v[ch];
}

}  // namespace

std::vector<Column> decimate_lines(const std::vector<ResultLine>& lines, std::int64_t lines_first, const Span& span)
{
    return decimate_any(lines, lines_first, span, line_volts);
}

std::vector<Column> decimate_volts(const std::vector<Volts8>& values, std::int64_t values_first, const Span& span)
{
    return decimate_any(values, values_first, span, volts8);
}

// Takes one of three paths: filtered lines, plain lines when a column is narrower than a group, or
// group summaries.
std::vector<Column> decimate(Source& source, const Span& span, const FilterSettings& filters, double fs)
{
    std::vector<Column> cols(static_cast<std::size_t>(std::max(span.columns, 0)));
    if (span.columns <= 0) return cols;
    const std::int64_t total = source.lines();
    const std::int64_t first = std::max<std::int64_t>(span.column_begin(0), 0);
    const std::int64_t last = std::min(span.column_end(span.columns - 1), total);
    if (last <= first) return cols;
    std::vector<ResultLine> lines;
    if (filters.any()) {
        const std::int64_t warm = std::min<std::int64_t>(first, filters.warmup_lines(fs));
        source.read(first - warm, last - first + warm, lines);
        // The index passed is that of the first warm-up line. Those lines lie before column 0, so
        // they settle the filters but are not drawn.
        return decimate_volts(filter_lines(lines, filters, fs), first - warm, span);
    }
    if (span.per_column < static_cast<double>(GROUP)) {
        source.read(first, last - first, lines);
        return decimate_lines(lines, first, span);
    }
    // Whole groups from the summaries (a column's edges rounded out to its groups,
    // so that a peak shows in both columns it touches rather than in neither); the
    // lines past the last whole group read.
    const std::int64_t groups = source.whole_groups();
    const std::int64_t summarised = groups * GROUP;
    std::vector<ResultLine> tail;
    // The tail starts at `summarised` even when `first` lies beyond it, because the loop below
    // indexes it from there.
    if (last > summarised) source.read(summarised, last - summarised, tail);
    for (int c = 0; c < span.columns; ++c) {
        const std::int64_t b = std::max<std::int64_t>(span.column_begin(c), 0);
        const std::int64_t e = std::min(span.column_end(c), total);
        if (e <= b) continue;
        MinMax mm;
        mm.clear();
        // For b = 1.5 groups and e = 2.5 groups this asks for groups 1 up to 3, that is 1 and 2.
        // Capping e at `summarised` keeps the rounding up from reaching past the last whole group.
        if (b < summarised) mm = source.groups(b / GROUP, (std::min(e, summarised) + GROUP - 1) / GROUP);
        for (std::int64_t i = std::max(b, summarised); i < e; ++i) {
            const std::int64_t k = i - summarised;
            if (k < static_cast<std::int64_t>(tail.size())) mm.add(tail[static_cast<std::size_t>(k)]);
        }
        if (!mm.any) continue;
        Column& col = cols[static_cast<std::size_t>(c)];
        col.any = true;
        for (std::size_t ch = 0; ch < CHANNELS; ++ch) {
            col.min[ch] = static_cast<float>(volts(mm.min[ch]));
            col.max[ch] = static_cast<float>(volts(mm.max[ch]));
        }
    }
    return cols;
}

// An empty range after clipping returns the default Stats, which also keeps the divisions by n
// below away from zero.
Stats stats(Source& source, std::int64_t first, std::int64_t last)
{
    Stats st;
    first = std::max<std::int64_t>(first, 0);
    last = std::min(last, source.lines());
    if (last <= first) return st;
    st.lines = last - first;
    Sums sums;
    MinMax mm;
    mm.clear();
    std::vector<ResultLine> lines;
    auto add_lines = [&](std::int64_t a, std::int64_t b) {
        if (b <= a) return;
        source.read(a, b - a, lines);
        for (const ResultLine& l : lines) {
            mm.add(l);
            for (std::size_t c = 0; c < CHANNELS; ++c) {
                // Widened to double before squaring, as the square of a large reading would not
                // fit in 32 bits.
                const double v = l.units[c];
                sums.sum[c] += v;
                sums.squares[c] += v * v;
            }
        }
    };
    // Whole blocks inside [first, last) come from the index.
    const std::int64_t b0 = (first + BLOCK - 1) / BLOCK;
    // b0 rounds up and b1 down, so only blocks wholly inside count: first = BLOCK + 1 and last = 3
    // * BLOCK + 5 give b0 = 2 and b1 = 3, and just block 2 comes from the index. A range within
    // one block gives b1 <= b0 and is read in full.
    const std::int64_t b1 = std::min(last / BLOCK, source.whole_blocks());
    if (b1 > b0) {
        add_lines(first, b0 * BLOCK);
        const Sums inner = source.block_sums(b0, b1);
        for (std::size_t c = 0; c < CHANNELS; ++c) {
            sums.sum[c] += inner.sum[c];
            sums.squares[c] += inner.squares[c];
        }
        // The division is exact only while BLOCK is a multiple of GROUP; otherwise the groups
        // would not match the blocks summed above.
        mm.add(source.groups(b0 * BLOCK / GROUP, b1 * BLOCK / GROUP));
        add_lines(b1 * BLOCK, last);
    } else {
        add_lines(first, last);
    }
    const double n = static_cast<double>(st.lines);
    for (std::size_t c = 0; c < CHANNELS; ++c) {
        ChannelStats& cs = st.channel[c];
        cs.min = volts(mm.min[c]);
        cs.max = volts(mm.max[c]);
        cs.mean = sums.sum[c] / n / UNITS_PER_VOLT;
        // The root mean square is taken about zero, so a constant offset counts in it. The root
        // comes before the scaling because the squares are in units squared.
        cs.rms = std::sqrt(std::max(0.0, sums.squares[c] / n)) / UNITS_PER_VOLT;
    }
    return st;
}

}  // namespace view
