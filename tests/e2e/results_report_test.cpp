#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "board_rate.h"
#include "results_report.h"

namespace {

std::vector<support::ResultLine> frames(std::initializer_list<int> firsts)
{
    std::vector<support::ResultLine> v;
    for (int f : firsts) {
        v.push_back({f, {}});
        v.push_back({f + 1, {}});
    }
    return v;
}

TEST(ResultsReport, ContinuityAcrossTheCounterWrap)
{
    struct Case {
        const char* name;
        std::vector<support::ResultLine> lines;
        std::size_t jumps, missing, to_one;
    } cases[] = {
        {"steady through the wrap", frames({17, 19, 21, 1, 3}), 0, 0, 0},
        {"one frame lost", frames({1, 5, 7}), 1, 1, 0},
        {"lost across the wrap", frames({19, 3}), 1, 2, 0},
        {"back to 1: a Start", frames({1, 3, 5, 1, 3}), 1, 0, 1},
        // 11 frames lost leave no jump; 12 show as one: a lower bound.
        {"11 frames lost", frames({1, 3, 5, 7}), 0, 0, 0},
        {"12 frames lost", frames({1, 3, 7, 9}), 1, 1, 0},
        {"a loss that ends at 1", frames({15, 1, 3}), 1, 0, 1},
    };
    for (const auto& c : cases) {
        auto r = support::check_continuity(c.lines);
        EXPECT_EQ(r.jumps, c.jumps) << c.name;
        EXPECT_EQ(r.frames_missing, c.missing) << c.name;
        EXPECT_EQ(r.jumps_to_one, c.to_one) << c.name;
        EXPECT_EQ(r.pairs_broken, 0u) << c.name;
    }
}

TEST(ResultsReport, ParsesTheFileAsWritten)
{
    auto r = support::parse_results("\"Tue Mar 04 09:05:03 2008\r\n\" LC\r\n"
                                    "1  2.49997  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000  -4.99995\r\n"
                                    "2  0.1  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000\n");
    EXPECT_TRUE(r.header_ok);
    EXPECT_EQ(r.header_time, "Tue Mar 04 09:05:03 2008");
    EXPECT_FALSE(r.crlf_ok);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_DOUBLE_EQ(r.lines[0].volts[7], -4.99995);
    EXPECT_EQ(r.bad_lines.size(), 1u);  // "0.1" has not five decimals
}

TEST(ResultsReport, TimeComesFromTheSetNumbersAndTheBoardsRate)
{
    for (double rate : {support::NOMINAL_FRAMES_PER_SECOND, support::SIMULATED_FRAMES_PER_SECOND}) {
        const double frame = 1 / rate;
        // 1,2 then 3,4; then 9,10 (frames 5,6 and 7,8 lost); then a jump back to 1.
        const auto t = support::line_times(frames({1, 3, 9, 1}), rate);
        const std::vector<double> want = {
            0, 0.5 * frame, frame, 1.5 * frame, 4 * frame, 4.5 * frame, 5 * frame, 5.5 * frame};
        ASSERT_EQ(t.size(), want.size());
        for (std::size_t i = 0; i < t.size(); ++i) EXPECT_NEAR(t[i], want[i], 1e-12) << i;
    }
}

// MCK = crystal x 73 / 28, one data frame per 7,296 cycles: 48 MHz exactly for
// a board of unknown crystal, the simulator's 18.432 MHz crystal for its board.
TEST(ResultsReport, BoardRatesFromTheCrystal)
{
    EXPECT_NEAR(support::NOMINAL_FRAMES_PER_SECOND, 6578.947, 0.0005);
    EXPECT_NEAR(support::SIMULATED_MCK_HZ, 48'054'857.14, 0.01);
    EXPECT_NEAR(support::SIMULATED_FRAMES_PER_SECOND, 6586.466, 0.0005);
    EXPECT_NEAR(support::mck_of_crystal(48e6 * 28 / 73), 48e6, 1e-6);
}

// gnuplot as the demo runs it: the script on its standard input.
int run_gnuplot(const std::string& script)
{
    std::FILE* g = ::popen("gnuplot 2>/dev/null", "w");
    if (!g) return -1;
    std::fwrite(script.data(), 1, script.size(), g);
    const int status = ::pclose(g);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool is_png(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    char magic[8] = {};
    f.read(magic, 8);
    return f && std::string(magic, 8) == "\x89PNG\r\n\x1a\n";
}

TEST(ResultsReport, PlotScriptDrawsWhatGnuplotCanRunWhateverTheName)
{
    if (std::system("command -v gnuplot >/dev/null") != 0)
        GTEST_SKIP() << "no gnuplot (./run setup installs gnuplot-nox)";
    const std::string dir = ::testing::TempDir();
    const std::string marker = dir + "plot_injected";
    std::remove(marker.c_str());
    // A name that would end the string and the command if it were not quoted.
    const std::string hostile = "it's\nsystem('touch " + marker + "')\nx'; system \"touch " + marker + "\" #.txt";
    EXPECT_EQ(support::gnuplot_quote("a'b\nc"), "'a''b?c'");

    std::vector<support::ResultLine> lines = frames({1, 3, 5, 7});
    for (std::size_t i = 0; i < lines.size(); ++i) lines[i].volts = {5, -5, 0, 1, 2, 3, 4, static_cast<double>(i) / 10};
    const struct {
        const char* what;
        std::vector<support::ResultLine> lines;
    } cases[] = {{"recorded", lines}, {"nothing recorded", {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string png = dir + "plot_" + std::to_string(c.lines.size()) + ".png";
        std::remove(png.c_str());
        const std::string script =
            support::plot_script(c.lines, c.lines.size() + 10, hostile, png, 6586.46, "the board's, as given");
        EXPECT_EQ(run_gnuplot(script), 0);
        EXPECT_TRUE(is_png(png));
        struct stat st { };
        EXPECT_NE(::stat(marker.c_str(), &st), 0) << "the name ran as a command";
        if (c.lines.empty()) {
            EXPECT_NE(script.find("nothing was recorded"), std::string::npos);
        } else {
            for (int ch = 1; ch <= 8; ++ch)
                EXPECT_NE(script.find("'channel " + std::to_string(ch) + " (V)'"), std::string::npos);
            EXPECT_NE(script.find("0.000 s to 0.001 s (8 of 18 result lines"), std::string::npos);
            EXPECT_NE(script.find("set yrange [-6:6]"), std::string::npos);
            EXPECT_NE(script.find("at 6586.46 data frames/s, the board''s, as given'"), std::string::npos);
        }
    }
}

}  // namespace
