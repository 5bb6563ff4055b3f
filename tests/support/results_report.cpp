#include "results_report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace support {
namespace {

std::vector<std::string_view> split_lines(std::string_view text, bool& crlf_ok)
{
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            crlf_ok = false;  // a last line without its line feed
            out.push_back(text.substr(pos));
            break;
        }
        std::size_t end = nl;
        if (end > pos && text[end - 1] == '\r') {
            --end;
        } else {
            crlf_ok = false;
        }
        out.push_back(text.substr(pos, end - pos));
        pos = nl + 1;
    }
    return out;
}

bool parse_result_line(std::string_view s, ResultLine& out)
{
    const char* p = s.data();
    const char* end = s.data() + s.size();
    auto [q, ec] = std::from_chars(p, end, out.set_number);
    if (ec != std::errc{} || q == p) return false;
    p = q;
    for (double& v : out.volts) {
        if (end - p < 3 || p[0] != ' ' || p[1] != ' ') return false;
        p += 2;
        auto [r, ec2] = std::from_chars(p, end, v);
        if (ec2 != std::errc{} || r == p) return false;
        // Exactly five decimals, as the program writes them.
        const char* dot = std::find(p, r, '.');
        if (dot == r || r - dot != 6) return false;
        p = r;
    }
    return p == end;
}

}  // namespace

Results parse_results(std::string_view text)
{
    Results res;
    auto lines = split_lines(text, res.crlf_ok);
    if (lines.size() >= 2 && !lines[0].empty() && lines[0][0] == '"' && lines[1] == "\" LC") {
        res.header_ok = true;
        res.header_time = std::string(lines[0].substr(1));
    }
    for (std::size_t i = res.header_ok ? 2 : 0; i < lines.size(); ++i) {
        ResultLine rl;
        if (parse_result_line(lines[i], rl)) {
            res.lines.push_back(rl);
        } else {
            res.bad_lines.emplace_back(lines[i]);
        }
    }
    return res;
}

Continuity check_continuity(const std::vector<ResultLine>& lines)
{
    Continuity c;
    c.frames = lines.size() / 2;
    int expected_first = -1;
    for (std::size_t f = 0; f < c.frames; ++f) {
        int first = lines[2 * f].set_number;
        int second = lines[2 * f + 1].set_number;
        if (second != first + 1 || first % 2 != 1) ++c.pairs_broken;
        if (expected_first >= 0 && first != expected_first) {
            ++c.jumps;
            if (first == 1) {
                // A new start begins at 1 again; it cannot be told from a loss
                // that happens to end there.
                ++c.jumps_to_one;
            } else {
                // Frames skipped, counted round the 11-frame cycle of set numbers.
                int skipped = ((first - expected_first) % 22 + 22) % 22 / 2;
                c.frames_missing += static_cast<std::size_t>(skipped);
            }
        }
        expected_first = first >= 21 ? 1 : first + 2;
    }
    return c;
}

std::array<ChannelStats, 8> channel_stats(const std::vector<ResultLine>& lines)
{
    std::array<ChannelStats, 8> st{};
    if (lines.empty()) return st;
    for (std::size_t ch = 0; ch < 8; ++ch) {
        double mn = std::numeric_limits<double>::infinity(), mx = -mn, sum = 0;
        for (const auto& l : lines) {
            mn = std::min(mn, l.volts[ch]);
            mx = std::max(mx, l.volts[ch]);
            sum += l.volts[ch];
        }
        st[ch] = {mn, mx, sum / static_cast<double>(lines.size())};
    }
    return st;
}

std::vector<double> line_times(const std::vector<ResultLine>& lines, double frames_per_second)
{
    std::vector<double> t(lines.size());
    double frame = 0;
    int expected_first = -1;
    for (std::size_t f = 0; 2 * f < lines.size(); ++f) {
        const int first = lines[2 * f].set_number;
        if (expected_first >= 0) {
            frame += 1;
            if (first != expected_first && first != 1) frame += ((first - expected_first) % 22 + 22) % 22 / 2;
        }
        t[2 * f] = frame / frames_per_second;
        if (2 * f + 1 < lines.size()) t[2 * f + 1] = (frame + 0.5) / frames_per_second;
        expected_first = first >= 21 ? 1 : first + 2;
    }
    return t;
}

std::string gnuplot_quote(std::string_view s)
{
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "''";
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            q += '?';
        else
            q += c;
    }
    return q + "'";
}

std::string plot_script(const std::vector<ResultLine>& lines, std::size_t total, std::string_view name,
    std::string_view png, double frames_per_second, std::string_view rate_source)
{
    char buf[256];
    std::string g;
    g += std::string("set terminal pngcairo size 1200,") + (lines.empty() ? "400" : "1500") +
        " font 'sans,10' noenhanced\n";
    g += "set output " + gnuplot_quote(png) + "\n";
    if (lines.empty()) {
        g += "set title " + gnuplot_quote(std::string(name) + ": nothing was recorded") + " font 'sans,14'\n";
        g += "unset border\nunset xtics\nunset ytics\nunset key\nset xrange [0:1]\nset yrange [0:1]\n";
        g += "set label 1 " + gnuplot_quote("nothing was recorded: no result lines in " + std::string(name)) +
            " at 0.5,0.55 center font 'sans,18'\n";
        g += "set label 2 'Spojit creates the file, Start fills it, Stop ends the transfer' at 0.5,0.45 center\n";
        g += "plot 2 notitle\n";
        return g;
    }
    const std::vector<double> t = line_times(lines, frames_per_second);
    g += "$data << EOD\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%.7f", t[i]);
        g += buf;
        for (double v : lines[i].volts) {
            std::snprintf(buf, sizeof buf, " %.5f", v);
            g += buf;
        }
        g += '\n';
    }
    g += "EOD\n";
    std::snprintf(buf, sizeof buf, ": %.3f s to %.3f s (%zu of %zu result lines, %.1f data frames/s)", t.front(),
        t.back(), lines.size(), total, frames_per_second);
    g += "set multiplot layout 8,1 title " + gnuplot_quote(std::string(name) + buf) + " font 'sans,13'\n";
    std::snprintf(buf, sizeof buf, "set xrange [%.7f:%.7f]\n", t.front(), t.back());
    g += buf;
    // The converter's range, +-5 V, with room above and below so that a full-scale
    // reading does not run along the panel's edge.
    g += "set yrange [-6:6]\nset ytics ('-5' -5, '0' 0, '5' 5)\nset grid xtics ytics\nunset key\n";
    g += "set lmargin 12\nset rmargin 3\nset tmargin 0.5\nset bmargin 0.5\nset format x ''\n";
    static constexpr const char* colours[8] = {
        "#dc322f", "#268bd2", "#859900", "#d33682", "#2aa198", "#b58900", "#6c71c4", "#cb4b16"};
    for (int ch = 1; ch <= 8; ++ch) {
        if (ch == 8) {
            std::snprintf(buf, sizeof buf, "time (s) from the set numbers at %.2f data frames/s, ", frames_per_second);
            g += "set format x '%g'\nset bmargin 3\nset xlabel " +
                gnuplot_quote(std::string(buf) + std::string(rate_source)) + "\n";
        }
        std::snprintf(buf, sizeof buf,
            "set ylabel 'channel %d (V)'\nplot $data using 1:%d with lines lc rgb '%s' lw 1.2\n", ch, ch + 1,
            colours[ch - 1]);
        g += buf;
    }
    g += "unset multiplot\n";
    return g;
}

}  // namespace support
