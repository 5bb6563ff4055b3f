// dravelin-view [--rate HZ] [FILE]: the results file's channels, live while it
// grows; dravelin-view --export OUT.bdf|OUT.csv [--rate HZ] FILE writes it as a
// standard file.
#include "export.h"
#include "markers.h"
#include "rate.h"
#include "recording.h"
#include "view_window.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* USAGE = "usage: dravelin-view [--rate HZ] [--geometry WxH+X+Y] [--mains 50|60] [--band LOW-HIGH] "
                              "[FILE] | dravelin-view --export "
                              "OUT.bdf|OUT.csv [--rate HZ] FILE";

constexpr const char* HELP =
    "  FILE        a results file as trasken writes it (./Vysledky.txt unless given); followed while it grows\n"
    "  --rate HZ   result lines a second: 250000/19 = 13157.9 (the default) for a master clock of exactly\n"
    "              48 MHz; 1752000/133 = 13172.9 for the simulated board's 18.432 MHz crystal\n"
    "  --export OUT.bdf|OUT.csv FILE   BDF+ (24 bits, markers and lost frames as annotations) or CSV\n"
    "  --geometry WxH+X+Y   the window's size and place\n"
    "  --mains 50|60   the notch's frequency (50 Hz unless given); --band LOW-HIGH   the band-pass (1-100 Hz)\n"
    "keys: Space pause/follow, End follow, Left/Right PgUp/PgDn Home scroll, +/- zoom, a whole file,\n"
    "  r own ranges, s spectrum ([ ] its length, l its axis), n mains notch, b band-pass,\n"
    "  1-9 marker at the newest line on screen, e/c export BDF+/CSV beside the file\n";

// Ctrl-C or a SIGTERM during --export: the export stops and removes its unfinished file.
volatile std::sig_atomic_t export_interrupted = 0;
// A signal handler may do little more than set such a flag; the progress callback in export_file
// reads it while the export runs.
void on_interrupt(int)
{
    export_interrupted = 1;
}

// Hands the status back so that a caller can return it at once: 2 by default for a wrong command
// line, 1 passed for trouble with the files or the export.
int fail(const std::string& message, int status = 2)
{
    std::fprintf(stderr, "dravelin-view: %s\n", message.c_str());
    return status;
}

// Lowers the ASCII letters of s alone, so tail must be given in lower case: "OUT.BDF" ends with
// ".bdf".
bool ends_with(const std::string& s, const char* tail)
{
    const std::size_t n = std::strlen(tail);
    if (s.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const char a = s[s.size() - n + i];
        if ((a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) != tail[i]) return false;
    }
    return true;
}

// Checks both names before any indexing starts, indexes the input, warns of what is damaged or
// incomplete, then writes the format that the ending of out selects. The result is the program's
// exit status.
int export_file(const std::string& out, const std::string& in, const view::Rate& rate)
{
    const bool bdf = ends_with(out, ".bdf");
    if (!bdf && !ends_with(out, ".csv")) return fail("--export wants a name ending in .bdf or .csv, not '" + out + "'");
    struct stat st { };
    if (::stat(in.c_str(), &st) != 0) return fail("cannot open " + in + ": no such file", 1);
    if (!S_ISREG(st.st_mode)) return fail(in + " is not a file", 1);
    view::Recording recording(in, {20, false});
    // The whole file indexed once (a recording still being written is taken as far as it is).
    recording.wait_until(24 * 3600 * 1000, [](const view::Source* s, std::uint64_t polls) {
        // Before the first look at the file a null source only means that nothing has been tried
        // yet; after it, there is nothing to wait for. Any state but reading ends the wait too.
        if (polls == 0) return false;
        return s == nullptr || s->state() != view::SourceState::reading || s->caught_up();
    });
    // Holding this pointer keeps one generation of the index for the whole export, so the totals,
    // markers and values below all refer to the same lines.
    const auto source = recording.source();
    if (!source) return fail("cannot open " + in, 1);
    if (source->state() == view::SourceState::not_results) return fail(in + ": " + source->message(), 1);
    if (source->state() == view::SourceState::waiting) return fail(in + ": " + source->message(), 1);
    const std::int64_t damaged = source->totals().damaged;
    // Damaged lines do not stop the export. message() gives only the first problem, so the count
    // is added when there are two or more.
    if (damaged > 0) {
        std::string note = source->message();
        if (damaged > 1) note += " (" + std::to_string(damaged) + " damaged lines in all)";
        std::fprintf(stderr, "dravelin-view: %s: %s\n", in.c_str(), note.c_str());
    }
    if (source->partial_tail())
        std::fprintf(stderr, "dravelin-view: %s: its last line is incomplete (a recording in progress?): left out\n",
            in.c_str());
    const bool tty = isatty(fileno(stderr)) != 0;
    int shown = -1;
    // Returning false tells the export to stop, and that test comes first so that it also works
    // without a terminal. The percentage is printed only when it changes: 500 of 2000 lines gives
    // 25, and an empty total counts as 100 to avoid dividing by zero.
    auto progress = [&](std::int64_t done, std::int64_t total) {
        if (export_interrupted != 0) return false;
        const int pct = total > 0 ? static_cast<int>(done * 100 / total) : 100;
        if (!tty || pct == shown) return true;
        shown = pct;
        std::fprintf(stderr, "\rdravelin-view: exporting %d %%", pct);
        if (pct == 100) std::fprintf(stderr, "\n");
        return true;
    };
    // Set only now, when there is an output file to clean up; during the indexing above Ctrl-C
    // still has its usual effect.
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    view::ExportResult r;
    if (bdf) {
        const auto markers = view::read_markers(view::markers_path(in), *source);
        r = view::export_bdf(*source, rate, markers.markers, out, progress);
    } else {
        r = view::export_csv(*source, rate, out, progress);
    }
    if (!r.ok) {
        // A progress line that stopped short of 100 % has no line end yet, so the error message
        // would otherwise be written onto it.
        if (tty && shown >= 0 && shown < 100) std::fprintf(stderr, "\n");
        return fail(r.message, 1);
    }
    std::printf("dravelin-view: %s\n", r.message.c_str());
    return 0;
}

}  // namespace

// Reads all options first, then either exports and returns or opens the window. A later option
// overrides an earlier one of the same name, and with --export the geometry, mains and band values
// are checked for form but not used.
int main(int argc, char** argv)
{
    std::string file, export_to;
    view::Rate rate;
    view::WindowOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rate" || a == "--export" || a == "--geometry" || a == "--mains" || a == "--band") {
            if (i + 1 >= argc) return fail(a + " needs a value (" + USAGE + ")");
            const std::string v = argv[++i];
            if (a == "--export") {
                export_to = v;
                continue;
            }
            if (a == "--geometry") {
                char tail = 0;
                // The extra %c catches anything after the last number: "1100x700+0+0" converts 4
                // items, "1100x700+0+0z" converts 5 and is refused.
                if (std::sscanf(v.c_str(), "%dx%d+%d+%d%c", &options.w, &options.h, &options.x, &options.y, &tail) !=
                        4 ||
                    options.w < 1 || options.h < 1 || options.x < 0 || options.y < 0)
                    return fail("--geometry wants WIDTHxHEIGHT+X+Y, as 1100x700+0+0, not '" + v + "'");
                continue;
            }
            if (a == "--mains") {
                if (v != "50" && v != "60") return fail("--mains wants 50 or 60 (Hz), not '" + v + "'");
                options.filters.notch_hz = v == "50" ? 50 : 60;
                continue;
            }
            if (a == "--band") {
                double lo = 0, hi = 0;
                char tail = 0;
                // "1-100" gives 1 and 100. The negated comparisons also refuse a NaN, which lo <=
                // 0 would let through.
                if (std::sscanf(v.c_str(), "%lf-%lf%c", &lo, &hi, &tail) != 2 || !(lo > 0) || !(hi > lo))
                    return fail("--band wants LOW-HIGH in Hz, as 1-100, not '" + v + "'");
                options.filters.band_low_hz = lo;
                options.filters.band_high_hz = hi;
                continue;
            }
            // Only --rate gets this far, as the other four options have gone on to the next
            // argument.
            const auto r = view::parse_rate(v);
            if (!r) return fail("--rate wants lines a second, as 13172.9 or 1752000/133, not '" + v + "'");
            rate = *r;
        } else if (a == "-h" || a == "--help") {
            std::printf("%s\n%s", USAGE, HELP);
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            return fail("unknown option '" + a + "' (" + USAGE + ")");
        } else if (file.empty()) {
            file = a;
        } else {
            return fail("one file only ('" + file + "' and '" + a + "')");
        }
    }
    if (!export_to.empty()) {
        // An export must name its input; the default name further down serves the window alone.
        if (file.empty()) return fail("--export needs the results file to read (" + std::string(USAGE) + ")");
        return export_file(export_to, file, rate);
    }
    // A sampled signal holds no frequencies above half its rate, so at 13157.9 lines a second the
    // edge must stay below 6578.9 Hz. This waits until the loop is done because --rate may follow
    // --band.
    if (options.filters.band_high_hz >= rate.hz() / 2)
        return fail("--band: its upper edge must lie below half the rate of lines (" +
            std::to_string(static_cast<int>(rate.hz() / 2)) + " Hz)");
    options.path = file.empty() ? "Vysledky.txt" : file;
    options.rate = rate;
    // These variables reach the window only, since an export has returned by now; when unset, the
    // options keep their defaults.
    if (const char* d = std::getenv("DRAVELIN_VIEW_DUMP")) options.dump_path = d;
    if (const char* r = std::getenv("DRAVELIN_VIEW_REPORT")) options.report_path = r;
    return view::run_window(options);
}
