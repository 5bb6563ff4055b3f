/*
 * Draws the channels of a results file in an FLTK window and keeps up with the file while it
 * grows. A timer calls tick(), which asks the Recording for its current source, notices new lines
 * or events and, when a redraw is due, runs compute() and set_status(); FLTK then calls draw(),
 * which paints what compute() left behind. Keys, menu items and the mouse only change the view's
 * fields, mark it dirty and call tick() at once. First line and lines per pixel column together
 * define the view, and clamp_view() brings both into range before use. Exports run on a thread of
 * their own and share a few atomics and one locked note with the window.
 */
#include "view_window.h"

#include "decimate.h"
#include "export.h"
#include "markers.h"
#include "recording.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Menu_Bar.H>
#include <FL/Fl_Native_File_Chooser.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sys/resource.h>
#include <thread>

namespace view {

namespace {

constexpr double TICK_SECONDS = 0.04;  // the redraw timer: 25 a second while something changes
// Pixels: LEFT holds the channel number and range texts, RIGHT the statistics, BOTTOM the axis
// labels.
constexpr int LEFT = 64, RIGHT = 250, BOTTOM = 28, MENU = 25, STATUS = 22;
constexpr double MIN_LINES_PER_PIXEL = 0.05;  // 20 pixels a line: a few milliseconds on screen
constexpr double DEFAULT_SECONDS = 2.0;
// The status text in set_status() repeats this figure as "150 s", so change the two together.
constexpr double FILTER_MAX_SECONDS = 150.0;
constexpr double WORK_SHARE = 0.06;  // of a core, for redraws that follow new lines

const Fl_Color TRACE_COLOURS[CHANNELS] = {fl_rgb_color(0, 90, 200), fl_rgb_color(200, 60, 0), fl_rgb_color(0, 140, 60),
    fl_rgb_color(150, 0, 150), fl_rgb_color(0, 130, 140), fl_rgb_color(170, 120, 0), fl_rgb_color(90, 90, 90),
    fl_rgb_color(200, 0, 80)};

// The handler only sets this flag, since FLTK calls are not allowed in a signal handler; tick()
// polls it and does the closing.
std::atomic<bool> quit_requested{false};
void on_signal(int)
{
    quit_requested = true;
}

// User plus system time of the whole process, so the export thread's work is counted along with
// the drawing.
double cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
        static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The steady clock, because these values are only subtracted from each other and a change of the
// wall clock must not disturb them.
double now_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Four significant digits with the sign kept: 5.25 gives "+5.25 V".
std::string range_text(double v)
{
    char t[32];
    std::snprintf(t, sizeof t, "%+.4g V", v);
    return t;
}

// Seconds as the axis labels them, with as many decimals as the step needs.
std::string seconds_text(double s, double step)
{
    char t[32];
    // A step of 0.05 has -log10 = 1.3, rounded up to 2 decimals; a step of 1 or more needs none.
    // The cap of 6 bounds the length for very small steps.
    const int decimals = step >= 1 ? 0 : std::min(6, static_cast<int>(std::ceil(-std::log10(step))));
    std::snprintf(t, sizeof t, "%.*f", decimals, s);
    return t;
}

double nice_step(double raw)
{
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * p >= raw) return m * p;
    }
    // Reached only if rounding in log10 or pow leaves even 10 * p just below raw.
    return 10 * p;
}

class TraceView;

// Offers each key press to the traces before FLTK passes it to the child widgets, so the keys work
// whichever child has the focus.
class ViewWindow : public Fl_Double_Window {
public:
    ViewWindow(int w, int h, const char* title) : Fl_Double_Window(w, h, title) { }
    // Not owned. Null until run_window() has built the view, hence the test in handle().
    TraceView* traces = nullptr;
    int handle(int event) override;
};

// Lives on the FLTK thread. first_ and per_px_ say what is on screen; columns_, stats_ and
// spectra_ are results derived from them by compute() and only read by the drawing methods. The
// export thread touches only exporting_, export_pct_, stop_export_ and export_note_.
class TraceView : public Fl_Widget {
public:
    TraceView(int x, int y, int w, int h, const WindowOptions& options, Fl_Box* status);
    ~TraceView() override;
    void draw() override;
    int handle(int event) override;
    void tick();
    bool key(int k, int state);
    void start_export(bool bdf, const std::string& out);
    void write_report(bool final_report);

    // While set, clamp_view() derives first_ from the end of the file on each compute, so code
    // that moves the view must clear it first or the move is lost.
    bool follow = true;
    bool own_range = false;
    bool notch = false;
    bool band = false;
    bool spectrum = false;
    bool log_frequency = true;
    // The length asked for, in lines. It starts as a power of two and is only halved or doubled,
    // within 256 to 2^20; spectrum_n_ is the length in use.
    int fft_length = 8192;

private:
    // At least 1, as the view divides by it. A widget 1000 pixels wide leaves 686 columns.
    int plot_w() const { return std::max(1, w() - LEFT - RIGHT); }
    // Integer division, so the axis is placed at CHANNELS * lane_h() and not at a fixed distance
    // from the bottom.
    int lane_h() const { return std::max(1, (h() - BOTTOM) / CHANNELS); }
    FrequencyAxis spectrum_axis() const;
    void clamp_view();
    void compute();
    void draw_traces();
    void draw_spectrum();
    void draw_axis();
    void draw_stats();
    void dump();
    void set_status();
    void add_marker(int key);
    void load_markers();
    FilterSettings active_filters() const;

    WindowOptions options_;
    Recording recording_;
    Fl_Box* status_;
    std::shared_ptr<Source> source_;
    std::uint64_t generation_ = 0;
    // -1 differs from any line count, so the first look at a source counts as a change even when
    // it has no lines.
    std::int64_t lines_seen_ = -1;
    std::size_t events_seen_ = 0;
    double first_ = 0;  // the first line shown (a fraction: zoomed in)
    double per_px_ = 1;  // lines a pixel column
    bool dirty_ = true;
    bool pending_ = false;  // new lines not drawn yet
    // On the now_seconds() clock. It holds back only redraws caused by new data or an export, not
    // those asked for through dirty_.
    double next_compute_ = 0;  // when they may be
    double draw_seconds_ = 0;  // the last draw's time
    // Set by compute() when the filters are switched on but too much is on screen to apply them;
    // set_status() tells the user.
    bool filters_off_ = false;
    std::vector<Column> columns_;
    Stats stats_;
    std::vector<std::vector<double>> spectra_;  // a value a pixel column
    int spectrum_n_ = 0;  // the lines the spectrum is of
    std::vector<Marker> markers_;
    // The outcome of the last marker key, or the count of unreadable lines from the last load.
    std::string marker_note_;
    std::string status_text_;
    std::string file_text_;  // the status line without the modes: shown across the traces while there are none
    // Where the drag began, or -1 when no button is held.
    int drag_x_ = -1;
    double drag_first_ = 0;
    // Export in the background, so that the window keeps following.
    std::thread export_thread_;
    std::atomic<bool> exporting_{false};
    std::atomic<int> export_pct_{0};
    std::atomic<bool> stop_export_{false};  // the window closes
    bool was_exporting_ = false;
    // Guards export_note_ only; the other shared fields are atomics.
    std::mutex export_mutex_;
    std::string export_note_;
    // For the benchmark.
    long redraws_ = 0;
    double started_ = now_seconds();
    double cpu_started_ = cpu_seconds();
    // Seconds from construction to the first draw that had lines; negative until then, which
    // draw() uses to recognise that moment.
    double first_draw_ = -1;
};

int ViewWindow::handle(int event)
{
    if (event == FL_KEYBOARD && traces != nullptr && traces->key(Fl::event_key(), Fl::event_state())) return 1;
    return Fl_Double_Window::handle(event);
}

TraceView::TraceView(int x, int y, int w, int h, const WindowOptions& options, Fl_Box* status)
    : Fl_Widget(x, y, w, h), options_(options), recording_(options.path), status_(status)
{
    // The default span spread over the columns: at 1000 lines a second, 2000 lines over 686
    // columns is about 2.9 lines each.
    per_px_ = DEFAULT_SECONDS * options_.rate.hz() / plot_w();
}

TraceView::~TraceView()
{
    // An export still running when the window closes is stopped and its file removed.
    stop_export_ = true;
    // The thread uses this object's members, so it must end before they are destroyed; destroying
    // a std::thread that is still joinable would also end the program.
    if (export_thread_.joinable()) export_thread_.join();
    std::lock_guard lock(export_mutex_);
    // The status line is gone by now, so a stopped export is reported on stderr.
    if (export_note_.find("stopped") != std::string::npos)
        std::fprintf(stderr, "dravelin-view: %s\n", export_note_.c_str());
}

// Copies only the frequencies of the filters that are switched on; the others keep the defaults of
// FilterSettings.
FilterSettings TraceView::active_filters() const
{
    FilterSettings f;
    if (notch) f.notch_hz = options_.filters.notch_hz;
    if (band) {
        f.band_low_hz = options_.filters.band_low_hz;
        f.band_high_hz = options_.filters.band_high_hz;
    }
    return f;
}

// Replaces the whole list with what the marker file holds. Called for a new source and again when
// its first lines arrive.
void TraceView::load_markers()
{
    markers_.clear();
    marker_note_.clear();
    if (!source_) return;
    const MarkerFile mf = read_markers(markers_path(options_.path), *source_);
    markers_ = mf.markers;
    if (mf.unreadable > 0) marker_note_ = std::to_string(mf.unreadable) + " unreadable marker line(s) ignored";
}

void TraceView::clamp_view()
{
    const std::int64_t total = source_ ? source_->lines() : 0;
    const double width = plot_w();
    // Out to the whole file, or the default span while the file is shorter.
    const double max_per_px = std::max(static_cast<double>(total), DEFAULT_SECONDS * options_.rate.hz()) / width;
    // std::clamp needs its lower bound not above its upper one, so the upper is raised to
    // MIN_LINES_PER_PIXEL where a short span over a wide plot would fall below it.
    per_px_ = std::clamp(per_px_, MIN_LINES_PER_PIXEL, std::max(max_per_px, MIN_LINES_PER_PIXEL));
    const double shown = per_px_ * width;
    if (follow) first_ = static_cast<double>(total) - shown;
    // The right edge is limited first and the left edge last, so the left wins: with 500 lines and
    // room for 2000, first_ becomes -1500 and then 0, and a short file starts at the left.
    first_ = std::min(first_, static_cast<double>(total) - shown);
    first_ = std::max(first_, 0.0);
}

// Rebuilds all that the drawing methods read. The old results are cleared before the test for a
// source, so that nothing of a former file stays on screen.
void TraceView::compute()
{
    clamp_view();
    columns_.clear();
    stats_ = {};
    spectra_.clear();
    if (!source_) return;
    const double fs = options_.rate.hz();
    Span span{first_, per_px_, plot_w()};
    // Filtering reads every line: past a few minutes on screen the traces are drawn unfiltered.
    FilterSettings filters = active_filters();
    // At 1000 lines a second the limit is 150,000 lines on screen.
    filters_off_ = filters.any() && per_px_ * plot_w() > FILTER_MAX_SECONDS * fs;
    if (filters_off_) filters = {};
    columns_ = decimate(*source_, span, filters, fs);
    const std::int64_t a = span.column_begin(0);
    // One past the last line on screen, cut to the lines that exist, since the last column may
    // reach beyond the end.
    const std::int64_t b = std::min(span.column_end(span.columns - 1), source_->lines());
    // Taken from the source itself and not from columns_, so the figures stay those of the
    // recorded values while a filter changes the traces.
    stats_ = stats(*source_, a, b);
    // The chosen length, or while fewer lines end the screen the longest power of two
    // they hold (one FFT plan each, not one for every length a growing file passes).
    spectrum_n_ = fft_length;
    while (spectrum_n_ > 16 && spectrum_n_ > b) spectrum_n_ /= 2;
    // With 8192 chosen and b = 5000, spectrum_n_ is 4096 here. Halving stops at 16, so with fewer
    // than 16 lines this test fails and spectra_ stays empty.
    if (spectrum && b >= spectrum_n_) {
        // The newest lines on screen, filtered as they are drawn.
        const std::int64_t n = spectrum_n_;
        std::vector<ResultLine> lines;
        // Asked for anew, because the limit on screen time above applies to the traces only: the
        // spectrum reads a bounded number of lines and stays filtered.
        const FilterSettings f = active_filters();
        const std::int64_t warm = std::min<std::int64_t>(b - n, f.warmup_lines(fs));
        source_->read(b - n - warm, n + warm, lines);
        const auto values = filter_lines(lines, f, fs);
        std::vector<double> x(static_cast<std::size_t>(n));
        for (std::size_t c = 0; c < CHANNELS; ++c) {
            // Skips the warm-up lines. Should fewer values come back than were asked for, the rest
            // of x stays zero.
            for (std::int64_t i = 0; i < n && warm + i < static_cast<std::int64_t>(values.size()); ++i)
                x[static_cast<std::size_t>(i)] = values[static_cast<std::size_t>(warm + i)][c];
            // Pushed in channel order, so the index in spectra_ is the channel.
            spectra_.push_back(spectrum_columns(spectrum_db(x.data(), static_cast<int>(n)), fs, spectrum_axis()));
        }
    }
}

// Used both to sort the spectrum into columns and to place the ticks, so the two agree. The floor
// of 2 covers a draw before the first compute(), when spectrum_n_ is still 0.
FrequencyAxis TraceView::spectrum_axis() const
{
    return frequency_axis(options_.rate.hz(), std::max(spectrum_n_, 2), plot_w(), log_frequency);
}

// The one place that decides on a recompute. It runs from the timer and also straight after user
// input, which sets dirty_ first.
void TraceView::tick()
{
    if (quit_requested) {
        write_report(true);
        // Hiding the only window makes Fl::run() return, and run_window() then finishes in the
        // ordinary way.
        if (Fl_Window* win = window()) win->hide();
        return;
    }
    auto src = recording_.source();
    bool changed = false;
    // A different pointer means a different source: the position in the old one has no meaning
    // here, so the view goes back to following and the counters are reset to make the block below
    // see a change.
    if (src != source_) {
        source_ = src;
        generation_ = src ? src->generation() : 0;
        lines_seen_ = -1;
        events_seen_ = 0;
        first_ = 0;
        follow = true;
        load_markers();
        changed = true;
    }
    if (source_) {
        const std::int64_t lines = source_->lines();
        const std::size_t events = source_->event_count();
        if (lines != lines_seen_ || events != events_seen_) {
            if (lines_seen_ <= 0 && lines > 0) load_markers();  // a marker may name a line indexed only now
            lines_seen_ = lines;
            events_seen_ = events;
            changed = true;
        }
    }
    // While an export runs, and once more when it has ended, for its outcome.
    const bool exporting = exporting_;
    if (exporting || was_exporting_) changed = true;
    was_exporting_ = exporting;
    // New lines are drawn at most as often as keeps the view's own work to a small share of
    // a core: with the filters on over minutes on screen, or a spectrum of a million lines, a
    // redraw costs more than a tick. What the user does is drawn at once.
    pending_ = pending_ || changed;
    const double now = now_seconds();
    if (dirty_ || (pending_ && now >= next_compute_)) {
        dirty_ = false;
        pending_ = false;
        compute();
        set_status();
        // redraw() only asks FLTK to paint later, so the time of the previous draw stands in for
        // the coming one. A cost of 0.012 s divided by 0.06 puts the next data redraw 0.2 s away:
        // five a second instead of 25.
        const double cost = now_seconds() - now + draw_seconds_;
        next_compute_ = now + cost / WORK_SHARE;
        redraw();
    }
}

// Rebuilds the status text from the current state. Runs after compute(), which decides
// filters_off_.
void TraceView::set_status()
{
    // The modes first, so that a narrow window still shows them.
    std::string s = follow ? "[following]" : "[paused]";
    if (notch) s += " [notch " + std::to_string(static_cast<int>(options_.filters.notch_hz)) + " Hz]";
    if (band) {
        char t[64];
        std::snprintf(t, sizeof t, " [band %g-%g Hz]", options_.filters.band_low_hz, options_.filters.band_high_hz);
        s += t;
    }
    if (filters_off_) s += " (filters drawn up to 150 s on screen)";
    if (exporting_) s += " [exporting " + std::to_string(export_pct_.load()) + " %]";
    s += "  ";
    // Marks where the modes end, so that the rest can be cut out for file_text_ below.
    const std::size_t file_part = s.size();
    s += options_.path + ": ";
    if (!source_) {
        s += recording_.file_state() == FileState::missing ? "waiting for the file to appear" : "opening";
    } else {
        const SourceState st = source_->state();
        const std::int64_t lines = source_->lines();
        if (st == SourceState::not_results) {
            s += source_->message();
        } else if (st == SourceState::waiting) {
            s += "waiting for data: " + source_->message();
        } else {
            char t[200];
            std::snprintf(t, sizeof t, "%lld lines, %.3f s from %s", static_cast<long long>(lines),
                options_.rate.seconds(static_cast<double>(lines)), format_start(source_->header().start).c_str());
            s += t;
            if (!source_->caught_up()) s += ", indexing...";
            const Source::Totals totals = source_->totals();
            const std::int64_t lost = totals.frames_lost, restarts = totals.restarts;
            if (lost > 0) s += "; frames lost >= " + std::to_string(lost) + " (whole 11-frame cycles leave no gap)";
            if (restarts > 0) s += "; " + std::to_string(restarts) + " new Start(s)";
            const std::string m = source_->message();
            if (!m.empty()) s += "; " + m;
            if (totals.damaged > 1) s += " (" + std::to_string(totals.damaged) + " damaged lines in all)";
        }
    }
    if (!marker_note_.empty()) s += "; " + marker_note_;
    {
        // The export thread may be writing the note. It is shown only when no export runs, so an
        // old outcome does not stand beside a new percentage.
        std::lock_guard lock(export_mutex_);
        if (!exporting_ && !export_note_.empty()) s += "; " + export_note_;
    }
    file_text_ = s.substr(file_part);
    // The label is set only when the text differs, which spares repainting the status box.
    // copy_label() keeps its own copy, as s ends with this call.
    if (s != status_text_) {
        status_text_ = s;
        status_->copy_label(s.c_str());
    }
}

// Called by FLTK whenever the widget needs painting, also without a new compute(), for instance
// after being uncovered.
void TraceView::draw()
{
    const double started = now_seconds();
    fl_push_clip(x(), y(), w(), h());
    fl_rectf(x(), y(), w(), h(), FL_WHITE);
    if (spectrum)
        draw_spectrum();
    else
        draw_traces();
    draw_axis();
    draw_stats();
    fl_pop_clip();
    draw_seconds_ = now_seconds() - started;
    ++redraws_;
    // The first draw with lines writes a report at once; later reports overwrite it.
    if (first_draw_ < 0 && source_ && source_->lines() > 0) {
        first_draw_ = now_seconds() - started_;
        write_report(false);
    }
    if (!options_.dump_path.empty()) dump();
}

// Paints one lane per channel from columns_, then the waiting text, events and markers over all
// lanes. Each column becomes a vertical line from its minimum to its maximum, so short peaks stay
// visible when many lines share a pixel.
void TraceView::draw_traces()
{
    const int pw = plot_w(), lh = lane_h();
    const int x0 = x() + LEFT;
    fl_font(FL_HELVETICA, 11);
    for (int c = 0; c < CHANNELS; ++c) {
        const auto ch = static_cast<std::size_t>(c);
        const int top = y() + c * lh;
        double lo = -5.0, hi = 5.0;
        if (own_range) {
            // The first column with data replaces the ±5 V default outright; otherwise the range
            // could never get narrower than that.
            bool any = false;
            for (const Column& col : columns_) {
                if (!col.any) continue;
                lo = any ? std::min<double>(lo, col.min[ch]) : col.min[ch];
                hi = any ? std::max<double>(hi, col.max[ch]) : col.max[ch];
                any = true;
            }
            // Five per cent on each side, but at least 1e-5 V: a flat trace would otherwise give
            // hi == lo and a division by zero below.
            const double pad = std::max((hi - lo) * 0.05, 1e-5);
            lo -= pad;
            hi += pad;
        }
        fl_color(c % 2 ? fl_rgb_color(248, 248, 248) : fl_rgb_color(240, 244, 250));
        fl_rectf(x0, top, pw, lh);
        fl_color(FL_LIGHT2);
        // The fraction of the lane above zero: a range of -1 to 3 V puts it 0.75 of the way down.
        // Drawn only when zero lies inside the range.
        const int zero = top + static_cast<int>((hi / (hi - lo)) * (lh - 1));
        if (lo < 0 && hi > 0) fl_xyline(x0, zero, x0 + pw - 1);
        fl_color(FL_BLACK);
        fl_draw(std::to_string(c + 1).c_str(), x() + 4, top + lh / 2 + 5);
        fl_font(FL_HELVETICA, 9);
        fl_draw(range_text(hi).c_str(), x() + 16, top + 10);
        fl_draw(range_text(lo).c_str(), x() + 16, top + lh - 3);
        fl_font(FL_HELVETICA, 11);
        // Volts to a pixel row, highest at the top. In a lane 101 pixels high at ±5 V, 2.5 V gives
        // f = 0.25, 25 rows below the top. Values out of range stick to the lane's edge.
        auto ypix = [&](double v) {
            const double f = (hi - v) / (hi - lo);
            return top + std::clamp(static_cast<int>(std::lround(f * (lh - 1))), 0, lh - 1);
        };
        fl_color(TRACE_COLOURS[c]);
        int prev_lo = -1, prev_hi = -1;
        for (int i = 0; i < static_cast<int>(columns_.size()); ++i) {
            const Column& col = columns_[static_cast<std::size_t>(i)];
            if (!col.any) {
                // A column without data breaks the trace, so nothing is joined across the gap.
                prev_lo = -1;
                continue;
            }
            int y_hi = ypix(col.max[ch]), y_lo = ypix(col.min[ch]);
            // Joined to the previous column, so that a fast edge stays one line.
            if (prev_lo >= 0) {
                // Rows grow downwards, so prev_hi is the smaller number. If the last column
                // covered rows 20 to 30 and this one 50 to 60, it is drawn from 30 to 60. Columns
                // that already overlap are left unchanged.
                y_hi = std::min(y_hi, prev_lo);
                y_lo = std::max(y_lo, prev_hi);
            }
            fl_yxline(x0 + i, y_hi, y_lo);
            // The column's own rows are kept, not the lengthened ones; otherwise each extension
            // would carry over into the next column.
            prev_lo = ypix(col.min[ch]);
            prev_hi = ypix(col.max[ch]);
        }
    }
    // Until there are lines, what the file is waiting for, across the traces.
    if (!source_ || source_->state() != SourceState::reading || source_->lines() == 0) {
        fl_color(FL_BLACK);
        fl_font(FL_HELVETICA_BOLD, 14);
        fl_draw(file_text_.c_str(), x0 + 10, y() + h() / 2);
    }
    // Events and markers across all lanes.
    if (!source_) return;
    const double last = first_ + per_px_ * pw;
    auto xpix = [&](double line) { return x0 + static_cast<int>((line - first_) / per_px_); };
    // Lost frames red, new Starts blue: a tick under the traces for each, and a dashed line
    // across them while few enough are on screen that the traces stay readable.
    std::vector<std::pair<int, EventKind>> shown;
    for (const Event& e :
        source_->events_in(static_cast<std::int64_t>(first_), static_cast<std::int64_t>(std::ceil(last)) + 1)) {
        const int xe = xpix(static_cast<double>(e.line));
        // Neighbouring events of one kind that fall on the same pixel become one entry, so the
        // limit below counts lines to draw and not events.
        if (shown.empty() || shown.back().first != xe || shown.back().second != e.kind) shown.push_back({xe, e.kind});
    }
    constexpr std::size_t MOST_LINES = 40;
    const int yb = y() + CHANNELS * lh;
    for (const auto& [xe, kind] : shown) {
        // Damaged lines get dark yellow.
        fl_color(kind == EventKind::restart ? FL_BLUE : kind == EventKind::damaged ? FL_DARK_YELLOW : FL_RED);
        fl_line_style(FL_SOLID, 2);
        fl_yxline(xe, yb - 7, yb - 1);
        if (shown.size() <= MOST_LINES) {
            fl_line_style(FL_DASH, 1);
            fl_yxline(xe, y(), yb);
        }
        // FLTK keeps a line style until it is changed, so it is put back for whatever is drawn
        // next.
        fl_line_style(0);
    }
    fl_font(FL_HELVETICA_BOLD, 12);
    for (const Marker& m : markers_) {
        // Markers are kept by their line number in the file and translated at each draw. One whose
        // line is unknown so far, or off screen, is skipped.
        const std::int64_t line = source_->line_of_file_line(m.file_line);
        if (line < 0 || static_cast<double>(line) < first_ || static_cast<double>(line) > last) continue;
        const int xm = xpix(static_cast<double>(line));
        fl_color(FL_DARK_MAGENTA);
        fl_line_style(FL_SOLID, 2);
        fl_yxline(xm, y(), y() + CHANNELS * lh);
        fl_line_style(0);
        fl_rectf(xm + 1, y(), 14, 15);
        fl_color(FL_WHITE);
        fl_draw(std::to_string(m.key).c_str(), xm + 4, y() + 12);
    }
}

// Draws spectra_ on a fixed scale, so that heights can be compared between channels and over time.
void TraceView::draw_spectrum()
{
    const int pw = plot_w(), lh = lane_h();
    const int x0 = x() + LEFT;
    constexpr double DB_TOP = 20, DB_BOTTOM = -140;
    fl_font(FL_HELVETICA, 11);
    for (int c = 0; c < CHANNELS; ++c) {
        const int top = y() + c * lh;
        fl_color(c % 2 ? fl_rgb_color(248, 248, 248) : fl_rgb_color(240, 244, 250));
        fl_rectf(x0, top, pw, lh);
        fl_color(FL_BLACK);
        fl_draw(std::to_string(c + 1).c_str(), x() + 4, top + lh / 2 + 5);
        fl_font(FL_HELVETICA, 9);
        // These two labels repeat DB_TOP and DB_BOTTOM as text and must follow them.
        fl_draw("+20 dBV", x() + 16, top + 10);
        fl_draw("-140", x() + 16, top + lh - 3);
        fl_font(FL_HELVETICA, 11);
        // Without a spectrum for this channel, as when the file is still too short, the lane stays
        // empty.
        if (static_cast<std::size_t>(c) >= spectra_.size()) continue;
        const auto& db = spectra_[static_cast<std::size_t>(c)];
        fl_color(TRACE_COLOURS[c]);
        int prev = -1;
        for (int i = 0; i < pw && i < static_cast<int>(db.size()); ++i) {
            // Limited before the conversion to int below, which would be undefined for minus
            // infinity, the level of a silent bin. -60 dB lands halfway down: 80 of 160.
            const double v = std::max(DB_BOTTOM, db[static_cast<std::size_t>(i)]);
            const int yv =
                top + std::clamp(static_cast<int>((DB_TOP - v) / (DB_TOP - DB_BOTTOM) * (lh - 1)), 0, lh - 1);
            if (prev >= 0) fl_line(x0 + i - 1, prev, x0 + i, yv);
            prev = yv;
        }
    }
}

// Draws the frequency axis or the time axis, whichever suits the current mode.
void TraceView::draw_axis()
{
    const int pw = plot_w();
    const int x0 = x() + LEFT, yb = y() + CHANNELS * lane_h();
    fl_color(FL_BLACK);
    fl_xyline(x0, yb, x0 + pw);
    fl_font(FL_HELVETICA, 10);
    // A tick label where it fits inside the plot.
    auto label = [&](int xt, const std::string& text) {
        const int half = static_cast<int>(fl_width(text.c_str()) / 2);
        if (xt - half >= x0 - 8 && xt + half <= x0 + pw) fl_draw(text.c_str(), xt - half, yb + 15);
    };
    if (spectrum) {
        const FrequencyAxis axis = spectrum_axis();
        std::vector<double> ticks;
        if (axis.log) {
            // 1, 2 and 5 times the lower end in each decade: from 0.1 Hz that is 0.1, 0.2, 0.5, 1
            // and so on. d grows by multiplication, so low_hz must be above zero for the loop to
            // end.
            for (double d = axis.low_hz; d <= axis.high_hz; d *= 10)
                for (double m : {1.0, 2.0, 5.0})
                    if (m * d <= axis.high_hz) ticks.push_back(m * d);
        } else {
            // Aims at no more than about eight steps: an upper end of 500 Hz gives 62.5, rounded
            // up to 100.
            const double step = nice_step(axis.high_hz / 8);
            for (double f = 0; f <= axis.high_hz; f += step) ticks.push_back(f);
        }
        int last_label = -1000;
        for (double f : ticks) {
            const int xt = x0 + static_cast<int>(std::lround(axis.x_of(f)));
            fl_yxline(xt, yb, yb + 4);
            // Labels closer than 34 pixels would run together, as they do on the logarithmic axis;
            // the tick itself is still drawn.
            if (xt - last_label < 34) continue;
            // Below 1 Hz the frequency serves as its own step, which yields enough decimals: 0.5
            // is shown as "0.5" and not rounded to a whole number.
            label(xt, seconds_text(f, f > 0 && f < 1 ? f : 1));
            last_label = xt;
        }
        char t[160];
        std::snprintf(t, sizeof t,
            "Hz (%s, %.3g to %.1f Hz)   spectrum of the %d lines up to the right edge, Hann window   ([ ] length, l "
            "axis)",
            axis.log ? "logarithmic" : "linear", axis.low_hz, axis.high_hz, spectrum_n_);
        fl_draw(t, x0, yb + 26);
        return;
    }
    const double t0 = options_.rate.seconds(first_);
    const double span = options_.rate.seconds(per_px_ * pw);
    const double step = nice_step(span / 8);
    // Starts at the first multiple of step inside the plot, so labels keep round values while the
    // view scrolls. With t0 = 12.3 and 2 s on screen, step is 0.5 and the ticks are 12.5, 13.0,
    // 13.5 and 14.0.
    for (double t = std::ceil(t0 / step) * step; t <= t0 + span; t += step) {
        const int xt = x0 + static_cast<int>((t - t0) / span * pw);
        fl_yxline(xt, yb, yb + 4);
        label(xt, seconds_text(t, step));
    }
    char t[64];
    // A hundredth of the span as the step gives it useful decimals: 2 s is shown as "2.00".
    std::snprintf(t, sizeof t, "s   (%s s on screen)", seconds_text(span, span / 100).c_str());
    fl_draw(t, x0 + pw - 130, yb + 26);
}

// Writes the figures of each channel beside its lane, level with the lane's middle. With no lines
// on screen only the channel number remains.
void TraceView::draw_stats()
{
    const int lh = lane_h();
    const int xs = x() + w() - RIGHT + 8;
    fl_font(FL_COURIER, 10);
    for (int c = 0; c < CHANNELS; ++c) {
        const auto ch = static_cast<std::size_t>(c);
        const int top = y() + c * lh;
        fl_color(TRACE_COLOURS[c]);
        char a[96], b[96];
        if (stats_.lines > 0) {
            const ChannelStats& s = stats_.channel[ch];
            std::snprintf(a, sizeof a, "%d min %9.5f max %9.5f", c + 1, s.min, s.max);
            std::snprintf(b, sizeof b, "  mean %8.5f rms %8.5f", s.mean, s.rms);
        } else {
            std::snprintf(a, sizeof a, "%d", c + 1);
            b[0] = 0;
        }
        fl_draw(a, xs, top + lh / 2 - 2);
        fl_draw(b, xs, top + lh / 2 + 11);
    }
    fl_color(FL_BLACK);
    fl_font(FL_HELVETICA, 10);
    fl_draw("V, the recorded values on screen", xs, y() + CHANNELS * lh + 15);
}

void TraceView::dump()
{
    // What the screen shows, for tests: written whole, then renamed into place.
    const std::string tmp = options_.dump_path + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) return;
    const std::int64_t total = source_ ? source_->lines() : 0;
    const Span span{first_, per_px_, plot_w()};
    std::fprintf(f, "generation %llu\nlines %lld\nfirst %lld\nlast %lld\nfollow %d\nspectrum %d\nstate %d\n",
        static_cast<unsigned long long>(generation_), static_cast<long long>(total),
        static_cast<long long>(span.column_begin(0)),
        static_cast<long long>(std::min(span.column_end(span.columns - 1), total)), follow ? 1 : 0, spectrum ? 1 : 0,
        source_ ? static_cast<int>(source_->state()) : -1);
    // The ranges come from columns_, so they include the effect of active filters. A channel
    // without data is written as 0 to 0.
    for (std::size_t c = 0; c < CHANNELS; ++c) {
        float lo = 0, hi = 0;
        bool any = false;
        for (const Column& col : columns_) {
            if (!col.any) continue;
            lo = any ? std::min(lo, col.min[c]) : col.min[c];
            hi = any ? std::max(hi, col.max[c]) : col.max[c];
            any = true;
        }
        std::fprintf(f, "channel %zu %.5f %.5f\n", c + 1, static_cast<double>(lo), static_cast<double>(hi));
    }
    for (const Marker& m : markers_) std::fprintf(f, "marker %lld %d\n", static_cast<long long>(m.file_line), m.key);
    std::fprintf(f, "status %s\n", status_text_.c_str());
    std::fclose(f);
    // Renaming within a directory replaces the old file in one step, so a reader finds either the
    // former dump or the new one, never half of one.
    std::rename(tmp.c_str(), options_.dump_path.c_str());
}

// Opened for writing from the start each time, so the file holds the latest report only; "final"
// tells the last one from the one made at the first draw.
void TraceView::write_report(bool final_report)
{
    if (options_.report_path.empty()) return;
    std::FILE* f = std::fopen(options_.report_path.c_str(), "w");
    if (f == nullptr) return;
    std::fprintf(f, "first_draw_s %.4f\nredraws %ld\nseconds %.4f\ncpu_s %.4f\nfinal %d\n", first_draw_, redraws_,
        now_seconds() - started_, cpu_seconds() - cpu_started_, final_report ? 1 : 0);
    std::fclose(f);
}

void TraceView::add_marker(int key)
{
    if (!source_ || source_->lines() == 0) return;
    const Span span{first_, per_px_, plot_w()};
    const std::int64_t newest = std::min(span.column_end(span.columns - 1), source_->lines()) - 1;
    Marker m;
    m.file_line = source_->file_line(newest);
    m.key = key;
    m.local_time = line_local_time(source_->header(), options_.rate, newest);
    std::string error;
    // The file comes first, and the list is extended only when that worked, so no marker is shown
    // that was not stored.
    if (!append_marker(markers_path(options_.path), m, error)) {
        marker_note_ = error;
    } else {
        markers_.push_back(m);
        marker_note_ = "marker " + std::to_string(key) + " at line " + std::to_string(m.file_line);
    }
}

// Starts an export on its own thread, one at a time; a request while one runs is ignored.
void TraceView::start_export(bool bdf, const std::string& out)
{
    if (exporting_ || !source_) return;
    // The former thread has finished its work but must still be joined: assigning to a joinable
    // std::thread ends the program.
    if (export_thread_.joinable()) export_thread_.join();
    exporting_ = true;
    export_pct_ = 0;
    // The thread gets its own copies. The shared pointer keeps this source alive if tick() moves
    // on to another, and markers_ may change during the export.
    auto src = source_;
    auto markers = markers_;
    const Rate rate = options_.rate;
    export_thread_ = std::thread([this, src, markers, rate, bdf, out] {
        auto progress = [this](std::int64_t done, std::int64_t total) {
            export_pct_ = total > 0 ? static_cast<int>(done * 100 / total) : 100;
            // Returning false tells the exporter to stop; the destructor asks for it through
            // stop_export_.
            return !stop_export_;
        };
        const ExportResult r =
            bdf ? export_bdf(*src, rate, markers, out, progress) : export_csv(*src, rate, out, progress);
        {
            std::lock_guard lock(export_mutex_);
            export_note_ = r.message;
        }
        // Cleared only after the note is stored, so whoever sees the export ended also finds its
        // outcome.
        exporting_ = false;
    });
}

// Carries out one key, whether typed or sent by a menu item, and returns false for a key it does
// not use so that FLTK can offer it elsewhere. Positions set here may lie out of range; the tick()
// at the end clamps them through compute().
bool TraceView::key(int k, int state)
{
    const double pw = plot_w();
    const bool shift = (state & FL_SHIFT) != 0;
    // With Ctrl or Alt held a digit sets no marker.
    if (k >= '1' && k <= '9' && (state & (FL_CTRL | FL_ALT)) == 0) {
        add_marker(k - '0');
    } else if (k == FL_Left || k == FL_Right) {
        follow = false;
        // A tenth of the screen, or with Shift a whole one.
        first_ += (k == FL_Left ? -1 : 1) * per_px_ * pw / (shift ? 1 : 10);
    } else if (k == FL_Page_Up || k == FL_Page_Down) {
        follow = false;
        first_ += (k == FL_Page_Up ? -1 : 1) * per_px_ * pw;
    } else if (k == FL_Home) {
        follow = false;
        first_ = 0;
    } else if (k == FL_End || k == 'f') {
        follow = true;
    } else if (k == ' ') {
        follow = !follow;
    } else if (k == '=' || k == '+' || k == FL_KP + '+' || k == '-' || k == FL_KP + '-') {
        const bool in = k == '=' || k == '+' || k == FL_KP + '+';
        // The point that stays in place: the right edge while following, otherwise the middle.
        // With first_ = 1000, 2 lines a pixel and 500 columns the middle is 1500; zooming in gives
        // 1 line a pixel and first_ = 1250.
        const double centre = follow ? first_ + per_px_ * pw : first_ + per_px_ * pw / 2;
        per_px_ *= in ? 0.5 : 2.0;
        first_ = follow ? centre - per_px_ * pw : centre - per_px_ * pw / 2;
    } else if (k == 'a') {
        follow = false;
        first_ = 0;
        // Far more than any file needs; clamp_view() cuts it down to exactly the whole file.
        per_px_ = 1e18;
    } else if (k == 'r') {
        own_range = !own_range;
    } else if (k == 'n') {
        notch = !notch;
    } else if (k == 'b') {
        band = !band;
    } else if (k == 's') {
        spectrum = !spectrum;
    } else if (k == 'l') {
        log_frequency = !log_frequency;
    } else if (k == '[' || k == ']') {
        fft_length = std::clamp(k == '[' ? fft_length / 2 : fft_length * 2, 256, 1 << 20);
    } else if (k == 'e' || k == 'c') {
        start_export(k == 'e', beside_results(options_.path, k == 'e' ? ".bdf" : ".csv"));
    } else {
        return false;
    }
    dirty_ = true;
    tick();
    return true;
}

int TraceView::handle(int event)
{
    const int pw = plot_w();
    switch (event) {
    case FL_PUSH:
        drag_x_ = Fl::event_x();
        drag_first_ = first_;
        take_focus();
        return 1;
    case FL_DRAG:
        if (drag_x_ >= 0) {
            follow = false;
            // Counted from where the button went down and not from the last event, because tick()
            // clamps first_ at the ends of the file and the steps would otherwise drift from the
            // pointer.
            first_ = drag_first_ - (Fl::event_x() - drag_x_) * per_px_;
            dirty_ = true;
            tick();
        }
        return 1;
    case FL_RELEASE: drag_x_ = -1; return 1;
    case FL_MOUSEWHEEL: {
        const double at = first_ + std::clamp(Fl::event_x() - x() - LEFT, 0, pw) * per_px_;
        const double f = Fl::event_dy() < 0 ? 0.5 : 2.0;
        per_px_ *= f;
        // Keeps the line under the pointer where it is: with at = 1500 and first_ = 1000, f = 0.5
        // gives first_ = 1250, so the distance to it halves along with the scale. While following,
        // the right edge stays put instead.
        if (!follow) first_ = at - (at - first_) * f;
        dirty_ = true;
        tick();
        return 1;
    }
    case FL_FOCUS:
    // Accepting these events is what lets the widget hold the keyboard focus.
    case FL_UNFOCUS: return 1;
    case FL_KEYBOARD: return key(Fl::event_key(), Fl::event_state()) ? 1 : 0;
    default: return Fl_Widget::handle(event);
    }
}

// FLTK timeouts fire once, so each call books the next. repeat_timeout() counts from when the last
// one was due, which keeps the rate even.
void on_tick(void* data)
{
    static_cast<TraceView*>(data)->tick();
    Fl::repeat_timeout(TICK_SECONDS, on_tick, data);
}

// What the menu callbacks need. The view is not owned; both live in run_window() while the event
// loop runs.
struct MenuContext {
    TraceView* view;
    std::string path;
};

// Turns a menu choice into the matching key, so menu and keyboard share the code in key().
void menu_key(Fl_Widget*, void* data)
{
    auto* ctx = static_cast<std::pair<MenuContext*, int>*>(data);
    ctx->first->view->key(ctx->second, 0);
}

void menu_export_as(Fl_Widget*, void* data)
{
    auto* ctx = static_cast<MenuContext*>(data);
    // FLTK's own chooser runs inside FLTK's event loop, so the traces keep following
    // while it is open (GTK's holds the loop until it closes).
    Fl::option(Fl::OPTION_FNFC_USES_GTK, false);
    Fl_Native_File_Chooser chooser;
    chooser.title("Export as BDF+ or CSV");
    chooser.type(Fl_Native_File_Chooser::BROWSE_SAVE_FILE);
    chooser.filter("BDF+\t*.bdf\nCSV\t*.csv");
    // Beside the results file to begin with, under its name.
    const std::string bdf = beside_results(ctx->path, ".bdf");
    const auto slash = bdf.find_last_of('/');
    if (slash != std::string::npos) chooser.directory(bdf.substr(0, slash).c_str());
    chooser.preset_file(slash == std::string::npos ? bdf.c_str() : bdf.c_str() + slash + 1);
    // show() returns 0 only when a name was chosen; cancelling and errors both end here.
    if (chooser.show() != 0 || chooser.filename() == nullptr) return;
    const std::string out = chooser.filename();
    // The name alone decides the format: "run.csv" is written as CSV, "run.bdf" as BDF, and any
    // other ending gets ".bdf" added, so "run" becomes "run.bdf".
    const bool csv = out.size() > 4 && out.substr(out.size() - 4) == ".csv";
    ctx->view->start_export(
        !csv, csv ? out : (out.size() > 4 && out.substr(out.size() - 4) == ".bdf" ? out : out + ".bdf"));
}

void menu_quit(Fl_Widget*, void* data)
{
    static_cast<Fl_Window*>(data)->hide();
}

}  // namespace

// Builds the window, runs FLTK's event loop until the window is closed and returns the loop's
// result.
int run_window(const WindowOptions& options)
{
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    Fl::visual(FL_DOUBLE | FL_INDEX);
    const std::string title = "dravelin-view - " + options.path;
    // The minimum width leaves 186 columns for the plot between the margins.
    ViewWindow win(std::max(options.w, 500), std::max(options.h, 300), title.c_str());
    // A negative x leaves the placing to the window manager.
    if (options.x >= 0) win.position(options.x, options.y);
    Fl_Menu_Bar menu(0, 0, win.w(), MENU);
    Fl_Box status(0, win.h() - STATUS, win.w(), STATUS);
    status.box(FL_THIN_UP_BOX);
    status.align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
    status.labelsize(12);
    // Declared after the window and the status box, so it is destroyed before both; it writes to
    // the status box through a bare pointer.
    TraceView traces(0, MENU, win.w(), win.h() - MENU - STATUS, options, &status);
    win.traces = &traces;
    MenuContext ctx{&traces, options.path};
    static std::vector<std::pair<MenuContext*, int>> keys;
    const struct {
        const char* label;
        int key;
    } items[] = {{"&File/Export BDF+ beside the file\te", 'e'}, {"&File/Export CSV beside the file\tc", 'c'},
        {"&View/Follow the newest (End)\tf", 'f'}, {"&View/Pause or follow\tSpace", ' '}, {"&View/Zoom in\t+", '='},
        {"&View/Zoom out\t-", '-'}, {"&View/Whole file\ta", 'a'}, {"&View/Each channel its own range\tr", 'r'},
        {"&View/Spectrum\ts", 's'}, {"&View/Spectrum: logarithmic or linear frequency\tl", 'l'},
        {"&View/Shorter spectrum\t[", '['}, {"&View/Longer spectrum\t]", ']'}, {"&Filters/Mains notch\tn", 'n'},
        {"&Filters/Band-pass\tb", 'b'}};
    keys.clear();
    // Filled completely before the loop below hands out addresses of its elements, since a growing
    // vector would move them.
    for (const auto& it : items) keys.push_back({&ctx, it.key});
    menu.add("&File/Export as...", 0, menu_export_as, &ctx);
    // No FLTK shortcut is given: the keys named in the labels reach key() through
    // ViewWindow::handle().
    for (std::size_t i = 0; i < std::size(items); ++i) menu.add(items[i].label, 0, menu_key, &keys[i]);
    menu.add("&File/Quit", FL_CTRL + 'q', menu_quit, &win);
    menu.add("&Markers/Keys 1-9 mark the newest line on screen", 0, nullptr, nullptr, FL_MENU_INACTIVE);
    win.resizable(traces);
    win.end();
    win.show();
    traces.take_focus();
    // A first pass now, so that the window need not wait for the timer to show its state.
    traces.tick();
    Fl::add_timeout(TICK_SECONDS, on_tick, &traces);
    const int rc = Fl::run();
    // Covers closing by the menu or the window's own button; after a signal it merely rewrites the
    // report tick() made.
    traces.write_report(true);
    return rc;
}

}  // namespace view
