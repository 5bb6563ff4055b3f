// Results files for the viewer's tests, made from the test kit's result lines:
// what trasken would write for a run of data frames, with gaps, new Starts and
// damaged lines where a test puts them, and the lines the viewer must read back.
#pragma once

#include "frames.h"
#include "results_format.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace viewtest {

inline const char* HEADER = "\"Tue Mar 04 09:05:03 2008\r\n\" LC\r\n";

struct Expected {
    view::ResultLine line;
    std::int64_t file_line;
};

class ResultsBuilder {
public:
    // `frames` data frames (two lines each), readings a slow function of time
    // so that every channel differs; `skip_frames` before frame k (a loss);
    std::string text;
    std::vector<Expected> lines;

    ResultsBuilder() : text(HEADER) { }

    void frames(int count, int skip_before_first = 0)
    {
        frame_ += skip_before_first;
        for (int i = 0; i < count; ++i, ++frame_) {
            const int k = frame_ % 11;
            half(2 * k + 1);
            half(2 * k + 2);
        }
    }
    void restart() { frame_ = 0; }
    void damaged(const std::string& line_text)
    {
        text += line_text + "\r\n";
        ++file_line_;
    }
    // A reading at line n, channel c: sines of channel-dependent periods, a spike here and there.
    static std::int32_t reading(std::int64_t n, int c)
    {
        const double v = std::sin(static_cast<double>(n) * 0.01 * (c + 1)) * (8388607.0 * (9 - c) / 9.0);
        std::int32_t r = static_cast<std::int32_t>(v);
        if (n % 5003 == 17 && c == 2) r = 8388607;
        return r;
    }

private:
    void half(int set)
    {
        support::Readings r;
        for (int c = 0; c < support::CHANNELS; ++c) r[static_cast<std::size_t>(c)] = reading(n_, c);
        const std::string t = support::result_line(set, r);
        text += t + "\r\n";
        Expected e{{}, file_line_};
        e.line.set_number = set;
        // The values as the text gives them, read independently of the viewer's parser.
        const char* p = t.c_str();
        std::strtol(p, const_cast<char**>(&p), 10);
        for (int c = 0; c < support::CHANNELS; ++c) {
            const double v = std::strtod(p, const_cast<char**>(&p));
            e.line.units[static_cast<std::size_t>(c)] = static_cast<std::int32_t>(std::llround(v * 1e5));
        }
        lines.push_back(e);
        ++file_line_;
        ++n_;
    }
    int frame_ = 0;
    std::int64_t n_ = 0;
    std::int64_t file_line_ = 3;
};

}  // namespace viewtest
