// demo-report as the demo runs it: the figures it prints for a recorded file and
// what it is told (the board's own count of frames lost, the Starts of the log,
// the board's rate), and its answer to bad arguments.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A results file whose frames start at these set numbers.
std::string results_file(const std::vector<int>& firsts)
{
    std::string text = "\"Thu Dec 31 15:29:06 2026\r\n\" LC\r\n";
    for (int f : firsts) {
        for (int n : {f, f + 1})
            text += std::to_string(n) + "  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000\r\n";
    }
    return text;
}

struct Output {
    int status = -1;
    std::string out;
};

Output report(const std::string& args)
{
    Output r;
    const std::string command = std::string(DEMO_REPORT) + " " + args + " 2>&1";
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) r.out += buf;
        const int status = ::pclose(p);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return r;
}

TEST(DemoReport, FiguresAsTheNumbersAndTheBoardShowThem)
{
    const std::string path = ::testing::TempDir() + "demo_report_test.txt";
    struct Case {
        const char* what;
        std::vector<int> firsts;
        std::string args;
        int status;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        // Two Starts; 11 frames lost leave no jump, so the board's count is the figure.
        {"two Starts, a loss of 11 frames", {1, 3, 5, 7, 9, 1, 3, 5}, "--starts 2 --board-lost 11", 0,
            {"Starts         2 (from the log)", "frames lost    11, the board's own count",
                "at least 0 from the set-number jumps (a lower bound", "1 jumps, 1 of them back to 1"}},
        // Without the board's count only the lower bound is said; a jump back to 1 is not
        // taken for a Start.
        {"a loss that ends at 1", {15, 17, 1, 3}, "", 0,
            {"frames lost    at least 0 from the set-number jumps", "1 of them back to 1 (a Start, or a loss"}},
        {"the simulated board's rate", {1, 3}, "--rate simulated", 0,
            {"at 6586.47 data frames a second (the simulated board's rate, 18.432 MHz crystal)"}},
        {"a board of unknown crystal", {1, 3}, "", 0,
            {"at 6578.95 data frames a second (assumes an exact 48 MHz master clock"}},
        {"a rate given", {1, 3, 5}, "--rate 500", 0,
            {"time span      0.005 s at 500.00 data frames a second (as given)"}},
        {"a rate of 0", {1}, "--rate 0", 2, {"--rate takes data frames a second above 0"}},
        {"a count that is no number", {1}, "--board-lost many", 2, {"--board-lost takes a count"}},
        {"an unknown option", {1}, "--frobnicate 1", 2, {"usage: demo-report"}},
    };
    for (const Case& c : cases) {
        std::ofstream(path, std::ios::binary) << results_file(c.firsts);
        const Output r = report(c.args + " '" + path + "'");
        EXPECT_EQ(c.status, r.status) << c.what << "\n" << r.out;
        for (const std::string& s : c.shown)
            EXPECT_NE(r.out.find(s), std::string::npos) << c.what << ": " << s << "\n" << r.out;
    }
    const Output rate = report("--simulated-rate");
    EXPECT_EQ(0, rate.status);
    EXPECT_EQ("6586.4662\n", rate.out);
}

}  // namespace
