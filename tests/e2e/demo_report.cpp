// demo-report FILE [PNG]: what a recorded Vysledky.txt holds, as the demo prints it;
// with PNG, also a plot of the eight channels, drawn by gnuplot from a script this
// program writes to it (the data inline, the names quoted).
// demo-report --centre NAME: where the demo clicks the main form's control NAME ("x y").
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <sys/wait.h>

#include "Wmain_layout.h"
#include "results_report.h"

namespace {

// The first 2,400 lines (about 180 ms at the device's rate): the waveforms show,
// rather than a compressed blur.
constexpr std::size_t PLOTTED = 2400;

bool plot(const std::vector<support::ResultLine>& lines, const std::string& name, const std::string& png)
{
    const std::size_t shown = std::min(lines.size(), PLOTTED);
    const std::vector<support::ResultLine> head(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(shown));
    const std::string script = support::plot_script(head, lines.size(), name, png);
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
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: demo-report Vysledky.txt [plot.png]\n");
        return 2;
    }
    const std::string path = argv[1];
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
        std::printf("set numbers    %zu frames broken inside, %zu jumps (%zu restarts at 1), %zu frames lost\n",
            c.pairs_broken, c.jumps, c.restarts, c.frames_missing);
        if (!res.lines.empty()) {
            const auto t = support::line_times(res.lines);
            std::printf("time span      %.3f s at %.1f data frames a second\n", t.back(), support::FRAMES_PER_SECOND);
            auto st = support::channel_stats(res.lines);
            std::printf("channel        minimum     maximum     mean\n");
            for (int ch = 0; ch < 8; ++ch)
                std::printf("  %d        %10.5f  %10.5f  %10.5f\n", ch + 1, st[ch].min, st[ch].max, st[ch].mean);
        }
    }
    if (argc == 3 && !plot(res.lines, name, argv[2])) {
        std::fprintf(stderr, "demo-report: gnuplot could not draw %s\n", argv[2]);
        return 1;
    }
    return in && res.header_ok && res.crlf_ok && res.bad_lines.empty() ? 0 : 1;
}
