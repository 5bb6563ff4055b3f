// What keeps melvorn-sim from misleading its user: a file that is not firmware is
// refused at load (the one-line refusals are in core_cli_test's table), a fault
// loop is summarised instead of flooding the log, and a link path is served by one
// run at a time.
#include "image/image_check.h"
#include "log_throttle.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string SIM = std::string(DRAVELIN_BIN_DIR) + "/melvorn-sim";

std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> ws)
{
    std::vector<std::uint8_t> b;
    for (auto w : ws)
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    return b;
}

std::vector<std::uint8_t> table_after(std::uint32_t reset)
{
    return words({reset, 0xEAFFFFFE, 0xEAFFFFFE, 0xEAFFFFFE, 0xEAFFFFFE, 0xEAFFFFFE, 0xEAFFFFFE, 0xEAFFFFFE});
}

TEST(ImageCheck, AVectorTableIsFirmwareAnythingElseIsNot)
{
    const struct {
        const char* what;
        std::vector<std::uint8_t> image;
        const char* says;  // nullptr: accepted
    } cases[] = {
        {"b reset", table_after(0xEA000006), nullptr},
        {"ldr pc, [pc, #0x18]", table_after(0xE59FF018), nullptr},
        {"ldr pc, [pc, #-4]", table_after(0xE51FF004), nullptr},
        {"bl reset", table_after(0xEB000006), nullptr},
        {"empty", {}, "empty"},
        {"shorter than the vectors", words({0xEA000006}), "shorter than the 32-byte"},
        {"text", std::vector<std::uint8_t>(64, 'r'), "not a firmware image: its first word 72727272"},
        {"zeros", std::vector<std::uint8_t>(64, 0), "not a firmware image"},
        {"erased flash", std::vector<std::uint8_t>(64, 0xFF), "not a firmware image"},
        {"conditional branch", table_after(0x0A000006), "not a firmware image"},
        {"load of r0", table_after(0xE59F0018), "not a firmware image"},
        {"store to the PC's slot", table_after(0xE58FF018), "not a firmware image"},
        {"an ELF file", table_after(0x464C457F), "give the .bin"},
        {"larger than the flash", std::vector<std::uint8_t>(256 * 1024 + 4, 0), "does not fit the 262144-byte flash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string problem = sim::image_problem(c.image);
        if (!c.says) {
            EXPECT_EQ(problem, "");
        } else {
            EXPECT_NE(problem.find(c.says), std::string::npos) << problem;
        }
    }
}

TEST(LogThrottle, AStormIsCountedAndTheRestPrinted)
{
    std::vector<std::string> out;
    sim::LogThrottle t([&](const std::string& l) { out.push_back(l); });
    t.line("[0.000100 s] USB host: device attached");
    for (int i = 0; i < 1000; ++i) {
        char l[64];
        std::snprintf(l, sizeof l, "[%.6f s] undefined instruction at %08X", 0.001 + i * 0.0001, 0x20 + 4 * (i % 2));
        t.line(l);
    }
    t.line("[0.200000 s] LED 1 on");
    t.line("no stamp: printed as it is");
    t.flush();
    const std::vector<std::string> want = {
        "[0.000100 s] USB host: device attached",
        "[0.001000 s] undefined instruction at 00000020",
        "[0.001100 s] undefined instruction at 00000024",
        "[0.001200 s] undefined instruction at 00000020",
        "melvorn-sim: 997 more lines of this kind not shown, the last: [0.100900 s] undefined instruction at 00000024",
        "[0.200000 s] LED 1 on",
        "no stamp: printed as it is",
    };
    EXPECT_EQ(out, want);

    // Lines of one kind that come slowly (a cable plugged ten times) are all printed.
    out.clear();
    for (int i = 0; i < 10; ++i)
        t.line("[" + std::to_string(1 + i) + ".000000 s] pty: /dev/pts/" + std::to_string(i) + " open");
    t.flush();
    EXPECT_EQ(out.size(), 10u);
    EXPECT_EQ(sim::LogThrottle::kind_of("[1.5 s] data abort: read of 0040ABCD at pc 00100004"),
        "data abort: read of # at pc #");
}

struct Outcome {
    int status;
    std::string err;
};

Outcome run(const std::string& args)
{
    const std::string err_file = ::testing::TempDir() + "cli_guard_err.txt";
    const int rc = std::system((SIM + " " + args + " >/dev/null 2>" + err_file).c_str());
    std::ifstream f(err_file);
    std::stringstream ss;
    ss << f.rdbuf();
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, ss.str()};
}

std::string write_file(const std::string& name, const std::vector<std::uint8_t>& bytes)
{
    const std::string path = ::testing::TempDir() + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

TEST(CliGuard, ARunOfAboutAPicosecondEnds)
{
    const std::string loop = write_file("guard_loop.bin", table_after(0xEAFFFFFE));
    EXPECT_EQ(run("--image " + loop + " --seconds 1.5e-12").status, 0);
}

TEST(CliGuard, AFaultLoopIsSummarised)
{
    // A reset branch into erased flash: an undefined instruction, whose vector
    // (zeros, no-ops) runs on into erased flash again, forever.
    const std::string storm = write_file("guard_storm.bin", words({0xEA000100, 0, 0, 0, 0, 0, 0, 0}));
    const Outcome o = run("--image " + storm + " --seconds 2 --speed max");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_LT(std::count(o.err.begin(), o.err.end(), '\n'), 10) << o.err;
    EXPECT_NE(o.err.find("more lines of this kind not shown"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("time limit reached"), std::string::npos) << o.err;
}

bool is_link(const std::string& p)
{
    struct stat st { };
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST(CliGuard, ASecondRunForTheSamePortIsRefused)
{
    const std::string image = std::string(DRAVELIN_FIRMWARE_DIR) + "/melvorn.bin";
    if (::access(image.c_str(), R_OK) != 0) GTEST_SKIP() << "no firmware image at " << image;
    char tmpl[] = "/tmp/cli_guard_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string ports = tmpl, com = ports + "/COM4";
    const pid_t first = fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        ::setenv("TRASKEN_PORTS", ports.c_str(), 1);
        if (!std::freopen("/dev/null", "w", stderr)) _exit(126);
        execl(SIM.c_str(), SIM.c_str(), "--image", image.c_str(), "--port", "COM4", "--seconds", "120",
            static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!is_link(com) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(is_link(com)) << "the first run never registered COM4";

    ::setenv("TRASKEN_PORTS", ports.c_str(), 1);
    const Outcome again = run("--image " + image + " --port COM4 --seconds 1 --speed max");
    ::unsetenv("TRASKEN_PORTS");
    EXPECT_EQ(again.status, 2);
    EXPECT_NE(again.err.find(com + " is served by another melvorn-sim that is running"), std::string::npos)
        << again.err;
    EXPECT_EQ(std::count(again.err.begin(), again.err.end(), '\n'), 1) << again.err;
    EXPECT_TRUE(is_link(com)) << "the refused run must leave the first one's link alone";

    kill(first, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(first, &status, 0), first);
    EXPECT_FALSE(is_link(com)) << "the first run removes its link at the end";
    // Its claim went with it: the port can be served again.
    ::setenv("TRASKEN_PORTS", ports.c_str(), 1);
    EXPECT_EQ(run("--image " + image + " --port COM4 --seconds 0.05 --speed max").status, 0);
    ::unsetenv("TRASKEN_PORTS");
    ::rmdir(ports.c_str());
}

}  // namespace
