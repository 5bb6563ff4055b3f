// demo-report FILE [PPM]: what a recorded Vysledky.txt holds, as the demo prints it;
// with PPM, also a plot of the eight channels.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "results_report.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: demo-report Vysledky.txt [plot.ppm]\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "demo-report: cannot read %s\n", argv[1]);
        return 2;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    const e2e::Results res = e2e::parse_results(text);
    const e2e::Continuity c = e2e::check_continuity(res.lines);

    std::printf("results file   %s (%zu bytes)\n", argv[1], text.size());
    std::printf("header         %s\n", res.header_ok ? ("\"" + res.header_time + "\" / \" LC\"").c_str() : "MISSING or malformed");
    std::printf("line endings   %s\n", res.crlf_ok ? "CR LF throughout" : "NOT all CR LF");
    std::printf("result lines   %zu (%zu data frames)\n", res.lines.size(), c.frames);
    std::printf("other lines    %zu\n", res.bad_lines.size());
    std::printf("set numbers    %zu frames broken inside, %zu jumps (%zu restarts at 1), %zu frames lost\n",
                c.pairs_broken, c.jumps, c.restarts, c.frames_missing);
    auto st = e2e::channel_stats(res.lines);
    std::printf("channel        minimum     maximum     mean\n");
    for (int ch = 0; ch < 8; ++ch) {
        std::printf("  %d        %10.5f  %10.5f  %10.5f\n", ch + 1, st[ch].min, st[ch].max, st[ch].mean);
    }
    if (argc == 3) {
        // The first 2,400 lines (about 180 ms at the full rate), two per column,
        // so that the waveforms show rather than a compressed blur.
        const std::size_t shown = std::min<std::size_t>(res.lines.size(), 2400);
        std::vector<e2e::ResultLine> head(res.lines.begin(), res.lines.begin() + static_cast<std::ptrdiff_t>(shown));
        std::ofstream out(argv[2], std::ios::binary);
        out << e2e::render_ppm(head, 1200, 90);
        if (!out) {
            std::fprintf(stderr, "demo-report: cannot write %s\n", argv[2]);
            return 1;
        }
    }
    return res.header_ok && res.crlf_ok && res.bad_lines.empty() ? 0 : 1;
}
