#include <gtest/gtest.h>

#include "results_report.h"

namespace {

std::vector<e2e::ResultLine> frames(std::initializer_list<int> firsts) {
    std::vector<e2e::ResultLine> v;
    for (int f : firsts) {
        v.push_back({f, {}});
        v.push_back({f + 1, {}});
    }
    return v;
}

TEST(ResultsReport, ContinuityAcrossTheCounterWrap) {
    struct Case {
        const char* name;
        std::vector<e2e::ResultLine> lines;
        std::size_t jumps, missing, restarts;
    } cases[] = {
        {"steady through the wrap", frames({17, 19, 21, 1, 3}), 0, 0, 0},
        {"one frame lost", frames({1, 5, 7}), 1, 1, 0},
        {"lost across the wrap", frames({19, 3}), 1, 2, 0},
        {"restart at 1", frames({1, 3, 5, 1, 3}), 1, 0, 1},
    };
    for (const auto& c : cases) {
        auto r = e2e::check_continuity(c.lines);
        EXPECT_EQ(r.jumps, c.jumps) << c.name;
        EXPECT_EQ(r.frames_missing, c.missing) << c.name;
        EXPECT_EQ(r.restarts, c.restarts) << c.name;
        EXPECT_EQ(r.pairs_broken, 0u) << c.name;
    }
}

TEST(ResultsReport, ParsesTheFileAsWritten) {
    auto r = e2e::parse_results(
        "\"Tue Mar 04 09:05:03 2008\r\n\" LC\r\n"
        "1  2.49997  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000  -4.99995\r\n"
        "2  0.1  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000\n");
    EXPECT_TRUE(r.header_ok);
    EXPECT_EQ(r.header_time, "Tue Mar 04 09:05:03 2008");
    EXPECT_FALSE(r.crlf_ok);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_DOUBLE_EQ(r.lines[0].volts[7], -4.99995);
    EXPECT_EQ(r.bad_lines.size(), 1u);  // "0.1" has not five decimals
}

}  // namespace
