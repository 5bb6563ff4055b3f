// melvorn-sim's USB options and the USB side of the simulated board.
#include "options.h"
#include "simulator.h"
#include "usb_board.h"
#include "usb_host.h"

#include <gtest/gtest.h>

#include <cstdio>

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
    EXPECT_FALSE(s.lines().level(sim::board::kVbusLine));
    host->plug();
    EXPECT_TRUE(s.lines().level(sim::board::kVbusLine));

    sim::Config bad;
    bad.settings["usb-log"] = "/nonexistent-dir/usb.txt";
    try {
        sim::Simulator t(bad);
        ADD_FAILURE() << "an unwritable USB log must fail the run";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "cannot write the USB log /nonexistent-dir/usb.txt");
    }
}

}  // namespace
