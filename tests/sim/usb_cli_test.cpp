// melvorn-sim's USB options and the USB side of the simulated board.
#include "options.h"
#include "simulator.h"
#include "usb/usb_board.h"
#include "usb/usb_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

bool parse(std::vector<const char*> args, sim::cli::RunSettings& rs, std::string& error)
{
    args.insert(args.begin(), {"melvorn-sim", "--image", "x.bin"});
    return sim::cli::parse(static_cast<int>(args.size()), args.data(), rs, error);
}

TEST(UsbCli, OptionsAndTheirErrors)
{
    struct Case {
        std::vector<const char*> args;
        bool ok;
        bool realtime;
        const char* error;
    };
    const Case cases[] = {
        {{"--port", "COM5"}, true, true, ""},
        {{"--pty-link", "/tmp/board"}, true, true, ""},
        {{"--speed", "max", "--port", "COM5"}, true, false, ""},
        {{"--port", "COM5", "--speed", "max"}, true, false, ""},
        {{"--vbus", "off", "--usb-log", "usb.txt"}, true, false, ""},
        {{"--port", "COM64"}, false, false, "bad value for --port: 'COM64' (COM1 to COM63)"},
        {{"--port", "ttyS0"}, false, false, "bad value for --port: 'ttyS0' (COM1 to COM63)"},
        {{"--vbus", "1"}, false, false, "bad value for --vbus: '1' (on or off)"},
        {{"--usb-log", ""}, false, false, "empty path for --usb-log"},
        {{"--pty-link"}, false, false, "needs a value"},
        // A virtual machine's guest paces itself through the lockstep: no wall clock.
        {{"--usbredir", "/tmp/board.sock"}, true, false, ""},
        {{"--usbredir", "/tmp/board.sock", "--usbredir-hold", "2000"}, true, false, ""},
        {{"--usbredir", ""}, false, false, "empty path for --usbredir"},
        {{"--usbredir-hold", "20ms"}, false, false, "bad value for --usbredir-hold: '20ms' (milliseconds, 0 to 60000)"},
        {{"--usbredir-hold", "-1"}, false, false, "bad value for --usbredir-hold"},
    };
    for (const Case& c : cases) {
        sim::cli::RunSettings rs;
        std::string error;
        const bool ok = parse(c.args, rs, error);
        EXPECT_EQ(ok, c.ok) << c.args[0] << ": " << error;
        if (ok) {
            EXPECT_EQ(rs.realtime, c.realtime) << c.args[0];
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
        }
    }
    sim::cli::RunSettings rs;
    std::string error;
    ASSERT_TRUE(parse({"--vbus", "off", "--port", "COM12"}, rs, error));
    EXPECT_EQ(rs.config.settings.at("vbus"), "off");
    EXPECT_EQ(rs.config.settings.at("port"), "COM12");
}

TEST(UsbCli, BoardHasItsHostAndTakesTheOptions)
{
    sim::Config off;
    off.settings["vbus"] = "off";
    sim::Simulator s(off);
    sim::UsbHost* host = sim::board_usb_host(s.chip());
    ASSERT_NE(host, nullptr);
    EXPECT_FALSE(host->vbus());
    EXPECT_FALSE(s.lines().level(sim::board::VBUS_LINE));
    host->plug();
    EXPECT_TRUE(s.lines().level(sim::board::VBUS_LINE));

    // A file or socket the board's USB side cannot make fails the run with one line.
    const struct {
        const char* setting;
        const char* value;
        const char* error;
    } bad[] = {
        {"usb-log", "/nonexistent-dir/usb.txt", "cannot write the USB log /nonexistent-dir/usb.txt"},
        {"usbredir", "/nonexistent-dir/board.sock",
            "cannot listen at /nonexistent-dir/board.sock: No such file or directory"},
    };
    for (const auto& b : bad) {
        sim::Config c;
        c.settings[b.setting] = b.value;
        try {
            sim::Simulator t(c);
            ADD_FAILURE() << b.setting << ": the run must fail";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), b.error);
        }
    }
}

// Signals sent in a burst reach the run loop before it looks: each one still counts.
TEST(UsbCli, EverySignalOfABurstCounts)
{
    sim::Simulator s;
    sim::UsbHost* host = sim::board_usb_host(s.chip());
    ASSERT_NE(host, nullptr);
    int resets = 0;
    s.chip().on_host_signal(SIGUSR2, [&] { ++resets; });
    const bool plugged = host->vbus();
    for (int i = 0; i < 20; ++i) s.chip().post_host_signal(SIGUSR1);
    for (int i = 0; i < 5; ++i) s.chip().post_host_signal(SIGUSR2);
    s.run_cycles(0);
    EXPECT_EQ(host->vbus(), plugged) << "20 toggles of the cable";
    EXPECT_EQ(resets, 5);
}

bool wait_for(const std::function<bool()>& pred, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        ::poll(nullptr, 0, 5);  // give the simulator its turn
    }
    return true;
}

bool is_link(const std::string& p)
{
    struct stat st { };
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST(UsbCli, PtyLinkFollowsTheCableAndGoesAtTheEnd)
{
    const std::string image = std::string(DRAVELIN_FIRMWARE_DIR) + "/melvorn.bin";
    if (::access(image.c_str(), R_OK) != 0) GTEST_SKIP() << "no firmware image at " << image;
    char tmpl[] = "/tmp/usb_cli_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, link = dir + "/board";
    const std::string bin = std::string(DRAVELIN_BIN_DIR) + "/melvorn-sim";
    std::vector<std::string> argv_s = {bin, "--image", image, "--pty-link", link, "--seconds", "120"};
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);

    ASSERT_TRUE(wait_for([&] { return is_link(link); }, std::chrono::seconds(20))) << "the pty never appeared";
    const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    struct termios t { };
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    ASSERT_EQ(::write(fd, "F", 1), 1);
    std::string reply;
    wait_for(
        [&] {
            struct pollfd p {
                fd, POLLIN, 0
            };
            if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
                char buf[128];
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n > 0) reply.append(buf, static_cast<std::size_t>(n));
            }
            return reply.size() >= 52;
        },
        std::chrono::seconds(20));
    EXPECT_EQ(reply.size(), 52u);
    EXPECT_EQ(reply.substr(0, 4), "AaBb");
    ::close(fd);

    // SIGUSR1: cable out, the port goes; again: cable in, a new port.
    ::kill(pid, SIGUSR1);
    EXPECT_TRUE(wait_for([&] { return !is_link(link); }, std::chrono::seconds(20))) << "still there after unplug";
    ::kill(pid, SIGUSR1);
    EXPECT_TRUE(wait_for([&] { return is_link(link); }, std::chrono::seconds(20))) << "not back after plug";

    // SIGTERM ends the run cleanly: exit status 0, the link removed.
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(is_link(link));
    ::rmdir(dir.c_str());
}

}  // namespace
