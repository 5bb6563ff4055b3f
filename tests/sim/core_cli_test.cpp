// melvorn-sim's command line: bad input gives one line on stderr and exit status 2;
// a good run writes its trace and console files and a summary.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string SIM = std::string(DRAVELIN_BIN_DIR) + "/melvorn-sim";

struct Outcome {
    int status;
    std::string err;
};

std::string dir()
{
    return ::testing::TempDir();
}

// `env`: NAME=VALUE words for the run's environment.
Outcome run(const std::string& args, const std::string& env = "")
{
    const std::string err_file = dir() + "melvorn_sim_cli_err.txt";
    const std::string cmd = env + " " + SIM + " " + args + " >/dev/null 2>" + err_file;
    const int rc = std::system(cmd.c_str());
    std::ifstream f(err_file);
    std::stringstream ss;
    ss << f.rdbuf();
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, ss.str()};
}

std::string write_file(const std::string& name, const std::string& bytes)
{
    const std::string path = dir() + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Enables the DBGU transmitter at CD = 1 and sends 'A' forever.
std::string console_image()
{
    //   b start (the reset vector)
    //   start: mvn r0, #0xD00; bic r0, r0, #0xFF      mov r1, #1; str r1, [r0, #0x20]
    //   mov r1, #0x40; str r1, [r0]            mov r1, #0x800; str r1, [r0, #4]
    //   loop: ldr r2, [r0, #0x14]; tst r2, #2; beq loop; mov r1, #'A'; str r1, [r0, #0x1C]; b loop
    const std::vector<std::uint32_t> words = {0xEAFFFFFF, 0xE3E00C0D, 0xE3C000FF, 0xE3A01001, 0xE5801020, 0xE3A01040,
        0xE5801000, 0xE3A01B02, 0xE5801004, 0xE5902014, 0xE3120002, 0x0AFFFFFC, 0xE3A01041, 0xE580101C, 0xEAFFFFF9};
    std::string bytes;
    for (auto w : words)
        for (int b = 0; b < 4; ++b) bytes += static_cast<char>((w >> (8 * b)) & 0xFF);
    return write_file("cli_console.bin", bytes);
}

TEST(Cli, BadInputIsOneLineAndStatus2)
{
    const std::string loop = write_file("cli_loop.bin", std::string("\xFE\xFF\xFF\xEA", 4));  // b .
    const std::string big = write_file("cli_big.bin", std::string(256 * 1024 + 4, '\0'));
    const std::string good = console_image();  // an image the board would run
    const std::string missing = dir() + "cli_no_such_dir";
    std::filesystem::remove_all(missing);
    const struct {
        std::string args, says, env = "";
    } cases[] = {
        {"", "no firmware image"},
        {"--image " + dir() + "no_such_image.bin", "not found"},
        {"--image " + big, "does not fit"},
        {"--image " + loop + " --frobnicate", "unknown option --frobnicate"},
        {"--image " + loop + " --seconds", "needs a value"},
        {"--image " + loop + " --seconds -1", "--seconds"},
        {"--image " + loop + " --seconds 1x", "--seconds"},
        {"--image " + loop + " --speed warp", "--speed"},
        {"--image " + loop + " stray", "unexpected argument"},
        {"--image " + loop + " --trace /nonexistent/dir/trace.txt --seconds 0.01", "trace"},
        {"--image " + loop + " --console /nonexistent/dir/c.txt --seconds 0.01", "console"},
        {"--image " + write_file("cli_text.bin", std::string(200, 'x')), "not a firmware image"},
        {"--image " + write_file("cli_empty.bin", ""), "the image is empty"},
        {"--image /dev/null", "not a regular file"},
        {"--image " + dir(), "is a directory"},
        {"--image " + loop + " --seconds 1e9", "to 18446744"},
        {"--image " + loop + " --seconds 1e-13", "from 1e-12"},
        {"--image " + loop + " --seconds nan", "a positive number"},
        {"--image " + good + " --pty-link /nonexistent-dir/com5 --seconds 0.01", "cannot link /nonexistent-dir/com5"},
        // A named ports directory is there or refused, as the directory of a link is.
        {"--image " + good + " --port COM5 --seconds 0.01", "no ports directory " + missing + "/ports",
            "TRASKEN_PORTS=" + missing + "/ports"},
        {"--image " +
                write_file("cli_lone.elf",
                    std::string("\x7F"
                                "ELF",
                        4)),
            "no " + dir() + "cli_lone.bin beside"},
        {"--image " + dir() + "no_such_image.elf", "image not found: " + dir() + "no_such_image.elf"},
        {"--image " + loop + " --usbredir /tmp/cli.sock --port COM5 --seconds 0.01",
            "--usbredir cannot go with --port"},
        {"--image " + loop + " --pty-link /tmp/cli-board --usbredir /tmp/cli.sock --seconds 0.01",
            "--usbredir cannot go with --pty-link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome o = run(c.args, c.env);
        EXPECT_EQ(o.status, 2);
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    }
}

// Unlike a ports directory someone named, the default one is made in HOME.
TEST(Cli, TheDefaultPortsDirectoryIsMadeInHome)
{
    const std::string home = dir() + "cli_home";
    std::filesystem::remove_all(home);
    std::filesystem::create_directory(home);
    const Outcome o = run("--image " + console_image() + " --port COM5 --seconds 0.01", "TRASKEN_PORTS= HOME=" + home);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(std::filesystem::is_directory(home + "/.trasken/ports")) << o.err;
    std::filesystem::remove_all(home);
}

TEST(Cli, RunWritesTraceConsoleAndSummary)
{
    const std::string image = console_image();
    const std::string trace = dir() + "cli_trace.txt", console = dir() + "cli_console.txt";
    const Outcome o = run("--image " + image + " --seconds 0.1 --speed max --trace " + trace + " --console " + console);
    ASSERT_EQ(o.status, 0) << o.err;
    const auto at = o.err.find("melvorn-sim: ");
    ASSERT_NE(at, std::string::npos) << o.err;
    const double simulated = std::atof(o.err.c_str() + at + 13);
    EXPECT_GE(simulated, 0.1) << "time moves in whole blocks: the run ends at the first one past 0.1 s";
    EXPECT_LT(simulated, 0.101);
    EXPECT_NE(o.err.find("time limit reached"), std::string::npos) << o.err;
    std::ifstream t(trace);
    std::string first;
    std::getline(t, first);
    EXPECT_EQ(first.substr(first.find(' ')), " W FFFFF220 00000001");
    std::ifstream c(console);
    std::string text;
    std::getline(c, text);
    // 32768 Hz / 16 = 2048 baud, 10 bits a character: about 20 characters in 0.1 s.
    EXPECT_GE(text.size(), 19u);
    EXPECT_LE(text.size(), 22u);
    EXPECT_EQ(text.find_first_not_of('A'), std::string::npos);
}

}  // namespace

namespace {

TEST(Cli, SigtermEndsTheRunCleanly)
{
    const std::string image = console_image();
    const std::string trace = dir() + "cli_sig_trace.txt", console = dir() + "cli_sig_console.txt",
                      err = dir() + "cli_sig_err.txt";
    std::remove(console.c_str());
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!std::freopen(err.c_str(), "w", stderr)) _exit(126);
        execl(SIM.c_str(), SIM.c_str(), "--image", image.c_str(), "--speed", "realtime", "--trace", trace.c_str(),
            "--console", console.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The console file fills once the run is under way (the handlers are in place by then).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::ifstream(console).peek() == EOF && std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by the signal instead of ending the run";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream e(err);
    std::stringstream ss;
    ss << e.rdbuf();
    EXPECT_NE(ss.str().find("stopped on request"), std::string::npos) << ss.str();
    std::ifstream t(trace);
    std::string line, last;
    while (std::getline(t, line)) last = line;
    EXPECT_EQ(last.size(), last.find(' ') + 20) << "the trace ends with a whole line: '" << last << "'";
}

}  // namespace
