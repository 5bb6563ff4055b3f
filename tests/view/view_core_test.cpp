// The viewer's data path: the results file read, indexed and followed, the
// screen's columns and statistics, the spectrum and filters, markers, exports.
#include "decimate.h"
#include "dsp.h"
#include "export.h"
#include "markers.h"
#include "rate.h"
#include "recording.h"
#include "results_format.h"
#include "scratch_dir.h"
#include "view_test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <edflib.h>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <thread>

using namespace view;
using viewtest::ResultsBuilder;

namespace {

constexpr int WAIT_MS = 20000;

void write_file(const std::string& path, const std::string& text, const char* mode = "wb")
{
    std::FILE* f = std::fopen(path.c_str(), mode);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
    std::fclose(f);
}

// Waits until the recording's current generation has `lines` lines and has read to the end.
std::shared_ptr<Source> wait_lines(Recording& rec, std::int64_t lines, std::uint64_t generation = 0)
{
    rec.wait_until(WAIT_MS, [&](const Source* s, std::uint64_t) {
        return s != nullptr && s->lines() == lines && s->caught_up() &&
            (generation == 0 || s->generation() == generation);
    });
    return rec.source();
}

// The builder's text written as Vysledky.txt and indexed to its end once.
std::shared_ptr<Source> indexed(const viewtest::ResultsBuilder& b)
{
    write_file("Vysledky.txt", b.text);
    Recording rec("Vysledky.txt", {5, false});
    return wait_lines(rec, static_cast<std::int64_t>(b.lines.size()));
}

void expect_lines(Source& s, const std::vector<viewtest::Expected>& want)
{
    std::vector<ResultLine> got;
    ASSERT_EQ(s.read(0, static_cast<std::int64_t>(want.size()) + 10, got), static_cast<std::int64_t>(want.size()));
    for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(got[i].set_number, want[i].line.set_number) << "line " << i;
        ASSERT_EQ(got[i].units, want[i].line.units) << "line " << i;
        ASSERT_EQ(s.file_line(static_cast<std::int64_t>(i)), want[i].file_line) << "line " << i;
    }
}

}  // namespace

TEST(ResultsFormat, HeaderCases)
{
    struct Case {
        const char* text;
        HeaderState state;
        std::size_t offset;
    } cases[] = {
        {"\"Tue Mar 04 09:05:03 2008\r\n\" LC\r\n1  0", HeaderState::complete, 33},
        {"\"Tue Mar 04 09:05:03 2008\n\" LC\n", HeaderState::complete, 31},  // line ends changed by a copy
        {"", HeaderState::incomplete, 0},
        {"\"Tue Mar 04 09:0", HeaderState::incomplete, 0},
        {"\"Tue Mar 04 09:05:03 2008\r\n\" L", HeaderState::incomplete, 0},
        {"1  0.00000\r\n", HeaderState::not_results, 0},
        {"\"Tue Mar 04 25:05:03 2008\r\n\" LC\r\n", HeaderState::not_results, 0},
        {"\"Tue Mar 04 09:05:03 2008\r\n\" XY\r\n", HeaderState::not_results, 0},
        {"\"hello, this is some other text file that starts with a quote\n", HeaderState::not_results, 0},
    };
    for (const Case& c : cases) {
        Header h;
        EXPECT_EQ(parse_header(c.text, std::strlen(c.text), h), c.state) << c.text;
        if (c.state == HeaderState::complete) {
            EXPECT_EQ(h.data_offset, c.offset);
            EXPECT_EQ(format_start(h.start), "2008-03-04 09:05:03");
        }
    }
}

TEST(ResultsFormat, LineCases)
{
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {support::result_line(1, {0x400000, 0x7FFFFF, 0x800000, 0x123456, 0, -1, 5, -8}), true},
        {"22  -0.00000  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000\r", true},
        {"5  0.1  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000", false},
        {"5  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000", false},
        {"5  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000  x", false},
        {"5 0.00000  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000", false},
        {"5  9.00000  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000", false},
        {"", false},
        {"5  0.00000  0.000", false},
    };
    for (const Case& c : cases) {
        ResultLine l;
        EXPECT_EQ(parse_result_line(c.text.data(), c.text.data() + c.text.size(), l) == LineState::ok, c.ok) << c.text;
    }
    ResultLine l;
    const std::string t = cases[0].text;
    ASSERT_EQ(parse_result_line(t.data(), t.data() + t.size(), l), LineState::ok);
    EXPECT_EQ(l.units[0], 249997);
    EXPECT_EQ(l.units[1], 499995);
    EXPECT_EQ(l.units[2], -499995);
    EXPECT_EQ(l.units[3], 71110);
    EXPECT_EQ(format_units(l.units[2]), "-4.99995");
}

TEST(ResultsFormat, SetNumberSteps)
{
    struct Case {
        int previous, next;
        StepKind kind;
        int frames;
    } cases[] = {
        {1, 2, StepKind::in_order, 0},
        {22, 1, StepKind::in_order, 0},  // the 11-frame cycle wraps
        {6, 11, StepKind::lost, 2},  // 7, 8, 9, 10 missing: two frames
        {22, 5, StepKind::lost, 2},  // across the wrap
        {6, 7, StepKind::in_order, 0},  // 11 frames lost leave no trace: the count is a lower bound
        {8, 1, StepKind::restart, 0},  // a new Start
        {0, 1, StepKind::unknown, 0},  // set numbers outside the cycle tell nothing
        {2, 25, StepKind::unknown, 0},
    };
    for (const Case& c : cases) {
        const Step s = set_number_step(c.previous, c.next);
        EXPECT_EQ(s.kind, c.kind) << c.previous << " -> " << c.next;
        EXPECT_EQ(s.frames_lost, c.frames) << c.previous << " -> " << c.next;
    }
}

TEST(Rates, ParseAndRecords)
{
    struct Case {
        const char* text;
        bool ok;
        int ms, samples;
    } cases[] = {
        {"250000/19", true, 19, 250},  // MCK exactly 48 MHz
        {"1752000/133", true, 133, 1752},  // the simulated board's 18.432 MHz crystal
        {"13000", true, 1, 13},
        {"13172.9", true, 10000, 131729},
        {"abc", false, 0, 0},
        {"0", false, 0, 0},
        {"5/0", false, 0, 0},
        {"1.", false, 0, 0},
    };
    for (const Case& c : cases) {
        const auto r = parse_rate(c.text);
        ASSERT_EQ(r.has_value(), c.ok) << c.text;
        if (!r) continue;
        const auto layout = record_layout(*r);
        ASSERT_TRUE(layout.has_value()) << c.text;
        EXPECT_EQ(layout->milliseconds, c.ms) << c.text;
        EXPECT_EQ(layout->samples, c.samples) << c.text;
    }
    EXPECT_NEAR(Rate{}.hz(), 13157.9, 0.05);
    EXPECT_NEAR(SIMULATED_BOARD_RATE.hz(), 13172.9, 0.05);
    EXPECT_FALSE(record_layout(*parse_rate("13172.93")).has_value());  // 100 s records: more than BDF allows
}

TEST(Recording, IndexesGapsRestartsAndDamagedLines)
{
    support::ScratchDir dir;
    ResultsBuilder b;
    b.frames(3000);
    b.frames(700, 5);  // five frames lost
    b.damaged("1  0.12");
    b.damaged("garbage");
    b.frames(1500);
    b.restart();
    b.frames(2000);
    write_file("Vysledky.txt", b.text);
    Recording rec("Vysledky.txt");
    auto s = wait_lines(rec, static_cast<std::int64_t>(b.lines.size()));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->lines(), static_cast<std::int64_t>(b.lines.size()));
    expect_lines(*s, b.lines);
    const auto events = s->events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, EventKind::frames_lost);
    EXPECT_EQ(events[0].count, 5);
    EXPECT_EQ(events[0].line, 6000);
    EXPECT_EQ(events[1].kind, EventKind::damaged);
    EXPECT_EQ(events[1].count, 2);
    EXPECT_EQ(events[1].file_line, 3 + 7400);
    EXPECT_EQ(events[2].kind, EventKind::restart);
    EXPECT_EQ(events[2].line, 2 * (3000 + 700 + 1500));
    EXPECT_NE(s->message().find("line 7403 is damaged"), std::string::npos) << s->message();
    // What a screen of lines [first, last) shows of them, and the totals.
    EXPECT_EQ(s->events_in(0, 6000).size(), 0u);
    EXPECT_EQ(s->events_in(6000, 7400).size(), 1u);
    EXPECT_EQ(s->events_in(6001, 7401).size(), 1u);
    EXPECT_EQ(s->events_in(5000, 20000).size(), 3u);
    EXPECT_EQ(s->totals().frames_lost, 5);
    EXPECT_EQ(s->totals().restarts, 1);
    EXPECT_EQ(s->totals().damaged, 2);
    EXPECT_EQ(s->line_of_file_line(7403), -1);
    EXPECT_EQ(s->line_of_file_line(7405), 7400);
    EXPECT_FALSE(s->partial_tail());
}

TEST(Recording, NotAResultsFileIsRefused)
{
    support::ScratchDir dir;
    write_file("other.txt", "hello\nworld\n");
    Recording rec("other.txt");
    rec.wait_until(WAIT_MS, [](const Source* s, std::uint64_t) { return s && s->state() == SourceState::not_results; });
    auto s = rec.source();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state(), SourceState::not_results);
    EXPECT_EQ(s->message().find('\n'), std::string::npos);
    EXPECT_EQ(s->lines(), 0);
}

// The file as trasken writes it: in pieces that end anywhere, a line cut in two;
// then emptied by a new "Spojit"; then replaced by another file under the name.
TEST(Recording, FollowsGrowthEmptyingAndReplacement)
{
    support::ScratchDir dir;
    ResultsBuilder first;
    first.frames(20000);
    write_file("Vysledky.txt", "");
    Recording rec("Vysledky.txt", {5, true});
    {
        std::thread writer([&] {
            std::FILE* f = std::fopen("Vysledky.txt", "ab");
            std::size_t at = 0;
            std::size_t piece = 1;
            while (at < first.text.size()) {
                const std::size_t n = std::min(first.text.size() - at, piece);
                std::fwrite(first.text.data() + at, 1, n, f);
                std::fflush(f);
                at += n;
                piece = piece * 3 + 7;  // 1, 10, 37, ... bytes: every cut of a line
                if (piece > 65536) piece = 4093;
                // Let the follower see some of the pieces: bounded by the follower's own progress.
                rec.wait_until(50, [&](const Source* s, std::uint64_t) { return s && s->bytes_indexed() + 200 >= at; });
            }
            std::fclose(f);
        });
        writer.join();
    }
    auto s = wait_lines(rec, static_cast<std::int64_t>(first.lines.size()));
    ASSERT_TRUE(s);
    expect_lines(*s, first.lines);
    const std::uint64_t g1 = s->generation();

    // Emptied and written again in place (the same inode), as a new "Spojit" does.
    ResultsBuilder second;
    second.frames(100);
    write_file("Vysledky.txt", "");
    rec.wait_until(WAIT_MS, [&](const Source* x, std::uint64_t) { return x && x->generation() != g1; });
    write_file("Vysledky.txt", second.text, "ab");
    s = wait_lines(rec, static_cast<std::int64_t>(second.lines.size()), g1 + 1);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->generation(), g1 + 1);
    expect_lines(*s, second.lines);

    // Replaced: another file renamed over the name.
    ResultsBuilder third;
    third.frames(300);
    write_file("new.txt", third.text);
    std::filesystem::rename("new.txt", "Vysledky.txt");
    s = wait_lines(rec, static_cast<std::int64_t>(third.lines.size()), g1 + 2);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->generation(), g1 + 2);
    expect_lines(*s, third.lines);
}

// Rewritten between two looks, already longer than what was read: the header tells.
TEST(Recording, RewrittenWithANewHeaderStartsAgain)
{
    support::ScratchDir dir;
    ResultsBuilder a;
    a.frames(10);
    write_file("Vysledky.txt", a.text);
    Recording rec("Vysledky.txt", {5, true});
    auto s = wait_lines(rec, 20);
    ASSERT_TRUE(s);
    ResultsBuilder b;
    b.frames(50);
    std::string text = b.text;
    text.replace(0, std::strlen(viewtest::HEADER), "\"Wed Mar 05 10:00:00 2008\r\n\" LC\r\n");
    write_file("rewrite.tmp", text);
    // In place: the same inode, larger than before.
    std::filesystem::copy_file("rewrite.tmp", "Vysledky.txt", std::filesystem::copy_options::overwrite_existing);
    s = wait_lines(rec, 100, s->generation() + 1);
    ASSERT_TRUE(s);
    EXPECT_EQ(format_start(s->header().start), "2008-03-05 10:00:00");
}

TEST(Decimation, ColumnsHoldEveryPeak)
{
    support::ScratchDir dir;
    ResultsBuilder b;
    b.frames(60000);
    write_file("Vysledky.txt", b.text);
    Recording rec("Vysledky.txt");
    auto s = wait_lines(rec, static_cast<std::int64_t>(b.lines.size()));
    ASSERT_TRUE(s);
    const auto total = static_cast<std::int64_t>(b.lines.size());
    struct Case {
        double first, per_column;
        int columns;
    } cases[] = {
        {1000.25, 0.2, 500},  // zoomed in: lines wider than a column
        {5000, 3, 700},  // read lines
        {17.5, 127, 800},  // just below a group a column
        {300, 128, 600},  // the index's summaries
        {0, 1000, 119},  // the whole file
        {static_cast<double>(total) - 4000, 50, 100},  // the newest lines, past the last whole group
        {static_cast<double>(total) - 3000, 300, 40},  // summaries and the lines after them together
    };
    for (const Case& c : cases) {
        const Span span{c.first, c.per_column, c.columns};
        const auto cols = decimate(*s, span, {}, Rate{}.hz());
        ASSERT_EQ(cols.size(), static_cast<std::size_t>(c.columns));
        for (int i = 0; i < c.columns; ++i) {
            const std::int64_t a = span.column_begin(i), e = std::min(span.column_end(i), total);
            const Column& col = cols[static_cast<std::size_t>(i)];
            ASSERT_EQ(col.any, e > a) << "column " << i;
            if (e <= a) continue;
            for (std::size_t ch = 0; ch < CHANNELS; ++ch) {
                std::int32_t lo = b.lines[static_cast<std::size_t>(a)].line.units[ch], hi = lo;
                for (std::int64_t k = a; k < e; ++k) {
                    lo = std::min(lo, b.lines[static_cast<std::size_t>(k)].line.units[ch]);
                    hi = std::max(hi, b.lines[static_cast<std::size_t>(k)].line.units[ch]);
                }
                // Every value of the column's lines is inside what is drawn; below a group a
                // column it is drawn exactly.
                EXPECT_LE(col.min[ch], static_cast<float>(volts(lo)) + 1e-6f)
                    << "column " << i << " per " << c.per_column;
                EXPECT_GE(col.max[ch], static_cast<float>(volts(hi)) - 1e-6f)
                    << "column " << i << " per " << c.per_column;
                if (c.per_column < GROUP) {
                    EXPECT_FLOAT_EQ(col.min[ch], static_cast<float>(volts(lo)));
                    EXPECT_FLOAT_EQ(col.max[ch], static_cast<float>(volts(hi)));
                }
            }
        }
    }
}

TEST(Decimation, StatisticsOfTheLinesShown)
{
    support::ScratchDir dir;
    ResultsBuilder b;
    b.frames(20000);
    write_file("Vysledky.txt", b.text);
    Recording rec("Vysledky.txt");
    auto s = wait_lines(rec, static_cast<std::int64_t>(b.lines.size()));
    ASSERT_TRUE(s);
    const std::pair<std::int64_t, std::int64_t> ranges[] = {{0, 10}, {100, 5000}, {1023, 39000}, {0, 40000}};
    for (const auto& [first, last] : ranges) {
        const Stats st = stats(*s, first, last);
        ASSERT_EQ(st.lines, last - first);
        for (std::size_t c = 0; c < CHANNELS; ++c) {
            double sum = 0, sq = 0, lo = 1e9, hi = -1e9;
            for (std::int64_t i = first; i < last; ++i) {
                const double v = volts(b.lines[static_cast<std::size_t>(i)].line.units[c]);
                sum += v;
                sq += v * v;
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            const double n = static_cast<double>(last - first);
            EXPECT_DOUBLE_EQ(st.channel[c].min, lo);
            EXPECT_DOUBLE_EQ(st.channel[c].max, hi);
            EXPECT_NEAR(st.channel[c].mean, sum / n, 1e-9);
            EXPECT_NEAR(st.channel[c].rms, std::sqrt(sq / n), 1e-9);
        }
    }
}

TEST(Dsp, SpectrumFindsTheSineAndItsLevel)
{
    const double fs = Rate{}.hz();
    const int n = 8192;
    struct Case {
        int bin;
        double amplitude;
    } cases[] = {{31, 5.0}, {600, 1.0}, {4000, 0.01}};
    for (const Case& c : cases) {
        std::vector<double> x(n);
        for (int i = 0; i < n; ++i)
            x[static_cast<std::size_t>(i)] = c.amplitude * std::sin(2 * std::numbers::pi * c.bin * i / n);
        const auto db = spectrum_db(x.data(), n);
        ASSERT_EQ(db.size(), static_cast<std::size_t>(n / 2 + 1));
        const auto peak = std::max_element(db.begin(), db.end()) - db.begin();
        EXPECT_EQ(peak, c.bin);
        EXPECT_NEAR(db[static_cast<std::size_t>(peak)], 20 * std::log10(c.amplitude), 0.05);
        // Far from the peak the Hann window's leakage is small.
        EXPECT_LT(db[static_cast<std::size_t>(c.bin > 1000 ? 100 : 2000)], 20 * std::log10(c.amplitude) - 100);
    }
    (void)fs;
}

// The spectrum's bins folded into pixel columns on either axis: a peak of one bin is
// drawn at its frequency whatever the zoom, and no column is left without a value.
TEST(Dsp, SpectrumColumnsKeepEveryPeakAtItsFrequency)
{
    const double fs = Rate{}.hz();
    struct Case {
        int n;
        int columns;
        bool log;
        double low_hz;
    } cases[] = {
        {8192, 800, true, 1.0},  // bins 1.6 Hz apart: narrower than a column high up, wider low down
        {1 << 20, 800, false, 0.0},  // 655 bins a column
        {1 << 20, 800, true, 0.01},
        {16384, 800, true, 0.1},  // bins 0.8 Hz apart: the first columns nearer DC than the first bin
        {256, 1000, false, 0.0},  // columns narrower than the bins
    };
    for (const Case& c : cases) {
        const FrequencyAxis axis = frequency_axis(fs, c.n, c.columns, c.log);
        EXPECT_DOUBLE_EQ(axis.low_hz, c.low_hz) << c.n;
        EXPECT_NEAR(axis.x_of(fs / 2), c.columns, 1e-9);
        EXPECT_NEAR(axis.hz_at(axis.x_of(50)), 50, 1e-9);
        if (c.log) {
            EXPECT_NEAR(axis.x_of(100) - axis.x_of(10), axis.x_of(1000) - axis.x_of(100), 1e-9);
        }
        const double bin_hz = fs / c.n;
        for (const double hz : {50.0, 1234.5, fs / 2}) {
            std::vector<double> db(static_cast<std::size_t>(c.n / 2 + 1), -140.0);
            const auto peak = static_cast<std::size_t>(std::lround(hz / bin_hz));
            db[peak] = 0;
            const auto cols = spectrum_columns(db, fs, axis);
            ASSERT_EQ(cols.size(), static_cast<std::size_t>(c.columns));
            const auto at = static_cast<int>(std::max_element(cols.begin(), cols.end()) - cols.begin());
            EXPECT_EQ(cols[static_cast<std::size_t>(at)], 0) << c.n << " " << hz;
            const double x = axis.x_of(static_cast<double>(peak) * bin_hz);
            EXPECT_LE(std::abs(at + 0.5 - x), std::max(1.0, axis.x_of(hz + bin_hz) - axis.x_of(hz)))
                << c.n << " " << hz;
        }
        // Every column has a bin's value, also where the columns are narrower than the bins.
        std::vector<double> ramp(static_cast<std::size_t>(c.n / 2 + 1));
        for (std::size_t k = 0; k < ramp.size(); ++k) ramp[k] = -static_cast<double>(k);
        const auto cols = spectrum_columns(ramp, fs, axis);
        for (std::size_t i = 0; i < cols.size(); ++i) {
            ASSERT_LE(cols[i], c.log ? -1.0 : 0.0) << i;  // DC left out of a logarithmic axis
            ASSERT_GE(cols[i], -static_cast<double>(c.n / 2)) << i;
            if (i > 0) {
                ASSERT_LE(cols[i], cols[i - 1]) << i;
            }
        }
    }
}

TEST(Dsp, NotchAndBandPassOnWhatIsDrawn)
{
    const double fs = Rate{}.hz();
    // A sine through the filters as the display runs them, after the warm-up it allows for.
    auto level = [&](const FilterSettings& f, double hz) {
        const long warm = f.warmup_lines(fs);
        std::vector<ResultLine> lines(static_cast<std::size_t>(warm + 20000));
        for (std::size_t i = 0; i < lines.size(); ++i)
            lines[i].units.fill(static_cast<std::int32_t>(
                std::lround(100000 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / fs))));
        const auto out = filter_lines(lines, f, fs);
        double peak = 0;
        for (std::size_t i = static_cast<std::size_t>(warm); i < out.size(); ++i)
            peak = std::max(peak, std::abs(out[i][3]));
        return 20 * std::log10(peak);
    };
    const FilterSettings notch{50, 0, 0}, band{0, 1, 100};
    struct Case {
        const FilterSettings* f;
        double hz;
        double at_least, at_most;  // dB of 1 V
    } cases[] = {
        {&notch, 50, -200, -30},
        {&notch, 10, -0.5, 0.1},
        {&notch, 500, -0.5, 0.1},
        {&band, 20, -0.5, 0.1},
        {&band, 0.1, -200, -30},
        {&band, 2000, -200, -30},
    };
    for (const Case& c : cases) {
        const double db = level(*c.f, c.hz);
        EXPECT_GE(db, c.at_least) << c.hz << " Hz";
        EXPECT_LE(db, c.at_most) << c.hz << " Hz";
    }
}

TEST(Markers, WrittenAndReadBack)
{
    support::ScratchDir dir;
    EXPECT_EQ(markers_path("Vysledky.txt"), "Vysledky.markers.txt");
    EXPECT_EQ(markers_path("/a.b/rec"), "/a.b/rec.markers.txt");
    EXPECT_EQ(markers_path("dir/x.y.txt"), "dir/x.y.markers.txt");
    EXPECT_EQ(beside_results("rec.d/Vysledky", ".bdf"), "rec.d/Vysledky.bdf");  // the export keys' names
    ResultsBuilder b;
    b.frames(20000);
    write_file("Vysledky.txt", b.text);
    Recording rec("Vysledky.txt");
    auto s = wait_lines(rec, static_cast<std::int64_t>(b.lines.size()));
    ASSERT_TRUE(s);
    const Rate rate;
    // One of an earlier recording under the name, one line that is not a marker.
    write_file("Vysledky.markers.txt", "5  2008-03-04 09:00:00.000  4\nnot a marker\n");
    std::string error;
    const std::int64_t lines[] = {13158, 39999};
    for (int k = 0; k < 2; ++k) {
        Marker m{s->file_line(lines[k]), line_local_time(s->header(), rate, lines[k]), 3 + k};
        ASSERT_TRUE(append_marker("Vysledky.markers.txt", m, error)) << error;
    }
    EXPECT_EQ(line_local_time(s->header(), rate, 13158), "2008-03-04 09:05:04.000");
    const MarkerFile mf = read_markers("Vysledky.markers.txt", *s);
    ASSERT_EQ(mf.markers.size(), 2u);
    EXPECT_EQ(mf.markers[0].file_line, 13161);
    EXPECT_EQ(mf.markers[0].key, 3);
    EXPECT_EQ(mf.markers[1].key, 4);
    EXPECT_EQ(mf.markers[1].local_time, line_local_time(s->header(), rate, 39999));
    EXPECT_EQ(mf.unreadable, 1);
    EXPECT_EQ(mf.other_recordings, 1);
    EXPECT_FALSE(append_marker("no/such/dir/x.markers.txt", Marker{}, error));
    EXPECT_FALSE(error.empty());
}

// Every sample and annotation of the BDF+ file, read back with EDFlib, against the text.
TEST(Export, BdfReadBackWithEdflib)
{
    support::ScratchDir dir;
    struct Case {
        Rate rate;
        int ms, samples;
    } cases[] = {{Rate{}, 19, 250}, {SIMULATED_BOARD_RATE, 133, 1752}};
    for (const Case& c : cases) {
        ResultsBuilder b;
        b.frames(2000);
        b.frames(1000, 3);
        b.damaged("x");
        b.frames(500);
        b.restart();
        b.frames(777);
        write_file("Vysledky.txt", b.text);
        Recording rec("Vysledky.txt", {5, false});
        auto s = wait_lines(rec, static_cast<std::int64_t>(b.lines.size()));
        ASSERT_TRUE(s);
        const std::vector<Marker> markers = {{s->file_line(100), "", 1}, {s->file_line(7000), "", 9}};
        const ExportResult r = export_bdf(*s, c.rate, markers, "out.bdf");
        ASSERT_TRUE(r.ok) << r.message;

        edf_hdr_struct hdr{};
        ASSERT_EQ(edfopen_file_readonly("out.bdf", &hdr, EDFLIB_READ_ALL_ANNOTATIONS), 0) << hdr.filetype;
        EXPECT_EQ(hdr.filetype, EDFLIB_FILETYPE_BDFPLUS);
        EXPECT_EQ(hdr.edfsignals, CHANNELS);
        EXPECT_EQ(hdr.datarecord_duration, static_cast<long long>(c.ms) * 10000);
        EXPECT_EQ(hdr.startdate_year, 2008);
        EXPECT_EQ(hdr.startdate_month, 3);
        EXPECT_EQ(hdr.startdate_day, 4);
        EXPECT_EQ(hdr.starttime_hour, 9);
        EXPECT_EQ(hdr.starttime_minute, 5);
        EXPECT_EQ(hdr.starttime_second, 3);
        const auto total = static_cast<long long>(b.lines.size());
        EXPECT_EQ(hdr.datarecords_in_file, (total + c.samples - 1) / c.samples);
        for (int ch = 0; ch < CHANNELS; ++ch) {
            const edf_param_struct& p = hdr.signalparam[ch];
            EXPECT_EQ(p.smp_in_datarecord, c.samples);
            EXPECT_EQ(p.dig_max, 8388607);
            EXPECT_EQ(p.dig_min, -8388607);
            EXPECT_DOUBLE_EQ(p.phys_max, 5.0);
            EXPECT_DOUBLE_EQ(p.phys_min, -5.0);
            EXPECT_EQ(std::string(p.label).substr(0, 9), "Channel " + std::to_string(ch + 1));
            std::vector<double> phys(static_cast<std::size_t>(p.smp_in_file));
            ASSERT_EQ(edfread_physical_samples(hdr.handle, ch, static_cast<int>(phys.size()), phys.data()),
                static_cast<int>(phys.size()));
            ASSERT_GE(static_cast<long long>(phys.size()), total);
            for (long long i = 0; i < total; ++i) {
                // Five decimals back exactly: a digital step is 0.6 microvolts.
                ASSERT_EQ(std::llround(phys[static_cast<std::size_t>(i)] * 1e5),
                    b.lines[static_cast<std::size_t>(i)].line.units[static_cast<std::size_t>(ch)])
                    << "channel " << ch + 1 << " line " << i;
            }
        }
        // Annotations: the markers, the loss, the damaged line, the new Start, the end.
        std::vector<std::pair<long long, std::string>> notes;
        for (long long i = 0; i < hdr.annotations_in_file; ++i) {
            edf_annotation_struct a{};
            ASSERT_EQ(edf_get_annotation(hdr.handle, static_cast<int>(i), &a), 0);
            notes.push_back({a.onset, a.annotation});
        }
        edfclose_file(hdr.handle);
        struct Want {
            std::int64_t line;
            std::string text;
        };
        const std::int64_t restart_line = 2 * (2000 + 1000 + 500);
        const std::vector<Want> want = {
            {100, "marker 1 line 103"},
            {4000, ">=3 frames lost line 4003"},
            {6000, "1 damaged line(s) skipped at 6003"},
            {7000, "marker 9 line 7004"},
            {restart_line, "new Start line " + std::to_string(restart_line + 4)},
            {static_cast<std::int64_t>(total), "end of recording (padding follows)"},
        };
        const bool padded = total % c.samples != 0;
        ASSERT_EQ(notes.size(), want.size() - (padded ? 0 : 1));
        for (std::size_t i = 0; i < notes.size(); ++i) {
            EXPECT_EQ(notes[i].second, want[i].text);
            // Onsets to EDFlib's 0.1 ms.
            const double t = c.rate.seconds(static_cast<double>(want[i].line));
            EXPECT_NEAR(static_cast<double>(notes[i].first) / EDFLIB_TIME_DIMENSION, t, 0.00006) << want[i].text;
        }
    }
}

// A file that loses a frame after every frame has more events than EDFlib has room
// for: runs of them are summed up in annotations that last over the run, so that
// every lost frame is still counted in the file and none is dropped unsaid.
TEST(Export, BdfSumsUpEventsThatDoNotFit)
{
    support::ScratchDir dir;
    ResultsBuilder b;
    for (int i = 0; i < 1250; ++i) b.frames(1, 1);
    auto s = indexed(b);
    ASSERT_TRUE(s);
    const Source::Totals totals = s->totals();
    ASSERT_EQ(s->event_count(), 1249u);  // a gap after every frame; those that land on set 1 look like new Starts
    ASSERT_GT(totals.restarts, 0);
    const ExportResult r = export_bdf(*s, Rate{}, {{s->file_line(10), "", 5}}, "out.bdf");
    ASSERT_TRUE(r.ok) << r.message;
    edf_hdr_struct hdr{};
    ASSERT_EQ(edfopen_file_readonly("out.bdf", &hdr, EDFLIB_READ_ALL_ANNOTATIONS), 0);
    EXPECT_EQ(hdr.datarecords_in_file, 10);
    EXPECT_EQ(hdr.annotations_in_file, r.annotations);
    EXPECT_LE(hdr.annotations_in_file, 10 * 64);
    long long lost = 0, restarts = 0, markers = 0;
    // The number before `what` in the text, 0 when it is not there.
    auto count_before = [](const std::string& text, const std::string& what) -> long long {
        const auto at = text.find(what);
        if (at == std::string::npos) return 0;
        auto from = at;
        while (from > 0 && std::isdigit(static_cast<unsigned char>(text[from - 1]))) --from;
        return from == at ? 0 : std::stoll(text.substr(from, at - from));
    };
    for (long long i = 0; i < hdr.annotations_in_file; ++i) {
        edf_annotation_struct a{};
        ASSERT_EQ(edf_get_annotation(hdr.handle, static_cast<int>(i), &a), 0);
        const std::string text = a.annotation;
        if (text.rfind("marker 5", 0) == 0) ++markers;
        lost += count_before(text, " frames lost");
        restarts += count_before(text, " new Starts");
        if (text.rfind("new Start line", 0) == 0) ++restarts;
        // A sum of several gaps lasts from the first to the last.
        if (text.find(" gaps") != std::string::npos) {
            EXPECT_GT(a.duration_l, 0) << text;
        }
    }
    edfclose_file(hdr.handle);
    EXPECT_EQ(lost, totals.frames_lost);
    EXPECT_EQ(restarts, totals.restarts);
    EXPECT_EQ(markers, 1);
}

// An export stopped on the way (the window closes, Ctrl-C) leaves no shorter file
// behind that would pass for the whole recording.
TEST(Export, StoppedExportRemovesItsFile)
{
    support::ScratchDir dir;
    ResultsBuilder b;
    b.frames(40000);
    auto s = indexed(b);
    ASSERT_TRUE(s);
    for (const char* out : {"out.bdf", "out.csv"}) {
        int calls = 0;
        const Progress stop_at_once = [&](std::int64_t, std::int64_t) { return ++calls < 1; };
        const bool bdf = std::string(out) == "out.bdf";
        const ExportResult r =
            bdf ? export_bdf(*s, Rate{}, {}, out, stop_at_once) : export_csv(*s, Rate{}, out, stop_at_once);
        EXPECT_FALSE(r.ok) << out;
        EXPECT_NE(r.message.find("stopped"), std::string::npos) << r.message;
        EXPECT_FALSE(std::filesystem::exists(out)) << out;
        EXPECT_EQ(calls, 1) << out;
    }
}

// A followed file goes on growing while it is exported (the window's export keys):
// the export holds the lines there were when it began and the events among them,
// and says that it succeeded.
TEST(Export, GrowingFileGivesWhatThereWasAtTheStart)
{
    support::ScratchDir dir;
    ResultsBuilder b;
    b.frames(40001);  // 80,002 lines: the last data record is not full
    const std::size_t first_bytes = b.text.size();
    const auto first_lines = static_cast<std::int64_t>(b.lines.size());
    b.frames(5000, 3);  // more lines after a loss
    const auto all_lines = static_cast<std::int64_t>(b.lines.size());
    for (const std::string out : {"out.bdf", "out.csv"}) {
        const std::string in = out + ".txt";
        write_file(in, b.text.substr(0, first_bytes));
        Recording rec(in);
        auto s = wait_lines(rec, first_lines);
        ASSERT_TRUE(s);
        bool grown = false;
        // At the first word of progress the rest of the file arrives and is indexed.
        const Progress grow = [&](std::int64_t, std::int64_t) {
            if (!grown) {
                grown = true;
                write_file(in, b.text.substr(first_bytes), "ab");
                rec.wait_until(WAIT_MS, [&](const Source* x, std::uint64_t) { return x->lines() == all_lines; });
            }
            return true;
        };
        const bool bdf = out == "out.bdf";
        const ExportResult r = bdf ? export_bdf(*s, Rate{}, {}, out, grow) : export_csv(*s, Rate{}, out, grow);
        ASSERT_TRUE(grown);
        ASSERT_EQ(s->lines(), all_lines);
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.lines, first_lines);
        if (bdf) {
            EXPECT_EQ(r.annotations, 1) << "only the end of the recording, not the loss after it";
        } else {
            std::ifstream f(out);
            std::int64_t rows = 0;
            for (std::string row; std::getline(f, row);) ++rows;
            EXPECT_EQ(rows, first_lines + 1);
        }
    }
}

TEST(Export, CsvKeepsEveryValue)
{
    support::ScratchDir dir;
    ResultsBuilder b;
    b.frames(3000);
    auto s = indexed(b);
    ASSERT_TRUE(s);
    ASSERT_TRUE(export_csv(*s, Rate{}, "out.csv").ok);
    std::ifstream in("out.csv");
    std::string row;
    std::getline(in, row);
    EXPECT_EQ(row, "time_s,channel 1,channel 2,channel 3,channel 4,channel 5,channel 6,channel 7,channel 8");
    std::size_t i = 0;
    while (std::getline(in, row)) {
        ASSERT_LT(i, b.lines.size());
        std::istringstream f(row);
        std::string cell;
        std::getline(f, cell, ',');
        EXPECT_NEAR(std::stod(cell), Rate{}.seconds(static_cast<double>(i)), 1e-6);
        for (std::size_t c = 0; c < CHANNELS; ++c) {
            std::getline(f, cell, ',');
            ASSERT_EQ(std::llround(std::stod(cell) * 1e5), b.lines[i].line.units[c]) << row;
        }
        ++i;
    }
    EXPECT_EQ(i, b.lines.size());
}
