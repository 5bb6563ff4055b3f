#include "results_report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace e2e {
namespace {

std::vector<std::string_view> split_lines(std::string_view text, bool& crlf_ok) {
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

bool parse_result_line(std::string_view s, ResultLine& out) {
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

Results parse_results(std::string_view text) {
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

Continuity check_continuity(const std::vector<ResultLine>& lines) {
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
                // that happens to end there, and is counted as a restart.
                ++c.restarts;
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

std::array<ChannelStats, 8> channel_stats(const std::vector<ResultLine>& lines) {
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

std::string render_ppm(const std::vector<ResultLine>& lines, int width, int strip_height) {
    static constexpr unsigned char colours[8][3] = {
        {220, 50, 47}, {38, 139, 210}, {133, 153, 0}, {211, 54, 130},
        {42, 161, 152}, {181, 137, 0}, {108, 113, 196}, {203, 75, 22}};
    const int height = strip_height * 8;
    std::vector<unsigned char> px(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3, 255);
    auto put = [&](int x, int y, const unsigned char* c) {
        if (x < 0 || y < 0 || x >= width || y >= height) return;
        std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
        px[i] = c[0];
        px[i + 1] = c[1];
        px[i + 2] = c[2];
    };
    static constexpr unsigned char grey[3] = {200, 200, 200};
    for (int ch = 0; ch < 8; ++ch) {
        int top = ch * strip_height;
        for (int x = 0; x < width; ++x) {
            put(x, top + strip_height / 2, grey);  // 0 V
            put(x, top + strip_height - 1, grey);  // strip border
        }
    }
    if (!lines.empty()) {
        // One column per line when they fit; otherwise each column shows its lines' range.
        for (int ch = 0; ch < 8; ++ch) {
            int top = ch * strip_height;
            auto y_of = [&](double v) {
                double t = std::clamp((5.0 - v) / 10.0, 0.0, 1.0);
                return top + 1 + static_cast<int>(t * (strip_height - 3));
            };
            int prev_y = -1;
            for (int x = 0; x < width; ++x) {
                std::size_t a = lines.size() * static_cast<std::size_t>(x) / static_cast<std::size_t>(width);
                std::size_t b = std::max(a + 1, lines.size() * static_cast<std::size_t>(x + 1) / static_cast<std::size_t>(width));
                if (a >= lines.size()) break;
                double lo = lines[a].volts[static_cast<std::size_t>(ch)], hi = lo;
                for (std::size_t i = a; i < b && i < lines.size(); ++i) {
                    lo = std::min(lo, lines[i].volts[static_cast<std::size_t>(ch)]);
                    hi = std::max(hi, lines[i].volts[static_cast<std::size_t>(ch)]);
                }
                int y0 = y_of(hi), y1 = y_of(lo);
                if (prev_y >= 0) {
                    y0 = std::min(y0, prev_y);
                    y1 = std::max(y1, prev_y);
                }
                for (int y = y0; y <= y1; ++y) put(x, y, colours[ch]);
                prev_y = (y_of(hi) + y_of(lo)) / 2;
            }
        }
    }
    std::string out = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    out.append(reinterpret_cast<const char*>(px.data()), px.size());
    return out;
}

}  // namespace e2e
