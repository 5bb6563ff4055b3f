// demo-report [OPTIONS] FILE [PNG]: what a recorded Vysledky.txt holds, as the demo
// prints it; with PNG, also a plot of the eight channels, drawn by gnuplot from a
// script this program writes to it (the data inline, the names quoted).
//   --rate N|simulated   the board's data frames a second, for the time axis and span
//                        (unless given, an exact 48 MHz master clock: 6,578.9)
//   --board-lost N       the frames the board could not send, by its own count
//   --starts N           the Starts of the session (from its log)
// demo-report --simulated-rate: the simulated board's data frames a second.
// demo-report --centre NAME: where the demo clicks the main form's control NAME ("x y").
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <sys/wait.h>

#include "Wmain_layout.h"
#include "board_rate.h"
#include "results_report.h"

namespace {

int usage()
{
    std::fprintf(
        stderr, "usage: demo-report [--rate N|simulated] [--board-lost N] [--starts N] Vysledky.txt [plot.png]\n");
    return 2;
}

// A count or a rate given on the command line: the whole text a number, in range.
bool number(const char* text, double& value, bool whole)
{
    char* end = nullptr;
    value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(value >= 0) || value > 1e12) return false;
    return !whole || value == static_cast<double>(static_cast<long long>(value));
}

// The first 2,400 lines (about 180 ms at the device's rate): the waveforms show,
// rather than a compressed blur.
constexpr std::size_t PLOTTED = 2400;

struct Rate {
    double frames_per_second = support::NOMINAL_FRAMES_PER_SECOND;
    std::string source = "assumes an exact 48 MHz master clock; --rate gives a board's own";
};

bool plot(
    const std::vector<support::ResultLine>& lines, const std::string& name, const std::string& png, const Rate& rate)
{
    const std::size_t shown = std::min(lines.size(), PLOTTED);
    const std::vector<support::ResultLine> head(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(shown));
    const std::string script = support::plot_script(head, lines.size(), name, png, rate.frames_per_second, rate.source);
    std::FILE* g = ::popen("gnuplot", "w");
    if (!g) return false;
    const bool written = std::fwrite(script.data(), 1, script.size(), g) == script.size();
    const int status = ::pclose(g);
    return written && status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // For the demo's clicks: where a control of the main form is clicked.
    if (argc == 3 && std::strcmp(argv[1], "--centre") == 0) {
        const wmain_layout::Control* c = wmain_layout::find(argv[2]);
        if (c == nullptr) {
            std::fprintf(stderr, "demo-report: the form has no control '%s'\n", argv[2]);
            return 2;
        }
        std::printf("%d %d\n", c->bounds.centre_x(), c->bounds.centre_y());
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--simulated-rate") == 0) {
        std::printf("%.4f\n", support::SIMULATED_FRAMES_PER_SECOND);
        return 0;
    }
    Rate rate;
    double board_lost = -1, starts = -1;
    int at = 1;
    for (; at + 1 < argc && std::strncmp(argv[at], "--", 2) == 0; at += 2) {
        const std::string option = argv[at];
        const char* value = argv[at + 1];
        if (option == "--rate" && std::strcmp(value, "simulated") == 0) {
            rate = {support::SIMULATED_FRAMES_PER_SECOND, "the simulated board's rate, 18.432 MHz crystal"};
        } else if (option == "--rate") {
            if (!number(value, rate.frames_per_second, false) || rate.frames_per_second == 0) {
                std::fprintf(stderr, "demo-report: --rate takes data frames a second above 0, not '%s'\n", value);
                return 2;
            }
            rate.source = "as given";
        } else if (option == "--board-lost" || option == "--starts") {
            double& n = option == "--starts" ? starts : board_lost;
            if (!number(value, n, true)) {
                std::fprintf(stderr, "demo-report: %s takes a count, not '%s'\n", option.c_str(), value);
                return 2;
            }
        } else {
            return usage();
        }
    }
    if (argc - at < 1 || argc - at > 2 || std::strncmp(argv[at], "--", 2) == 0) return usage();
    const char* png = argc - at == 2 ? argv[at + 1] : nullptr;
    const std::string path = argv[at];
    const std::string name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    if (in) ss << in.rdbuf();
    const std::string text = ss.str();
    const support::Results res = support::parse_results(text);
    const support::Continuity c = support::check_continuity(res.lines);

    if (!in) {
        std::printf("results file   %s: not there (\"Spojit\" creates it)\n", path.c_str());
    } else {
        std::printf("results file   %s (%zu bytes)\n", path.c_str(), text.size());
        std::printf("header         %s\n",
            res.header_ok ? ("\"" + res.header_time + "\" / \" LC\"").c_str() : "MISSING or malformed");
        std::printf("line endings   %s\n", res.crlf_ok ? "CR LF throughout" : "NOT all CR LF");
        std::printf("result lines   %zu (%zu data frames)\n", res.lines.size(), c.frames);
        std::printf("other lines    %zu\n", res.bad_lines.size());
        std::printf("set numbers    %zu frames broken inside, %zu jumps, %zu of them back to 1 (a Start, or a loss "
                    "that ends there: the numbers cannot tell)\n",
            c.pairs_broken, c.jumps, c.jumps_to_one);
        if (starts >= 0) std::printf("Starts         %.0f (from the log)\n", starts);
        if (board_lost >= 0)
            std::printf("frames lost    %.0f, the board's own count (the frames it could not send)\n", board_lost);
        std::printf("%s %zu from the set-number jumps (a lower bound: the numbers cycle every 11 frames, "
                    "and a jump back to 1 is not counted)\n",
            board_lost >= 0 ? "               at least" : "frames lost    at least", c.frames_missing);
        if (!res.lines.empty()) {
            const auto t = support::line_times(res.lines, rate.frames_per_second);
            std::printf("time span      %.3f s at %.2f data frames a second (%s)\n", t.back(), rate.frames_per_second,
                rate.source.c_str());
            auto st = support::channel_stats(res.lines);
            std::printf("channel        minimum     maximum     mean\n");
            for (int ch = 0; ch < 8; ++ch)
                std::printf("  %d        %10.5f  %10.5f  %10.5f\n", ch + 1, st[ch].min, st[ch].max, st[ch].mean);
        }
    }
    if (png != nullptr && !plot(res.lines, name, png, rate)) {
        std::fprintf(stderr, "demo-report: gnuplot could not draw %s\n", png);
        return 1;
    }
    return in && res.header_ok && res.crlf_ok && res.bad_lines.empty() ? 0 : 1;
}
