// What the Linux guest saw of the simulated board, read from one guest run
// (run_guest.sh --scenario test, left in $LINUX_HOST_RUN): Linux's own USB stack and
// cdc-acm against the real firmware image, through melvorn-sim's usbredir server.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "board_rate.h"

namespace {

std::string run_dir()
{
    const char* d = std::getenv("LINUX_HOST_RUN");
    return d ? d : "";
}

std::string slurp(const std::string& name)
{
    std::ifstream f(run_dir() + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> lines_of(const std::string& text, const std::string& prefix = "")
{
    std::vector<std::string> v;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind(prefix, 0) == 0) v.push_back(line.substr(prefix.size()));
    }
    return v;
}

std::size_t count_matching(const std::vector<std::string>& lines, const std::string& re)
{
    const std::regex r(re);
    std::size_t n = 0;
    for (const auto& l : lines) n += std::regex_search(l, r);
    return n;
}

// The guest's result lines (marked "@@ ") and its kernel log ("@@K ").
struct GuestRun {
    std::vector<std::string> results, kernel;
    std::string sim_log, usb_log;
};

class Guest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (run_dir().empty()) GTEST_SKIP() << "LINUX_HOST_RUN is not set (the guest run's folder)";
        const std::string skipped = slurp("skipped");
        if (!skipped.empty()) GTEST_SKIP() << "the guest could not run: " << skipped;
        const std::string console = slurp("console.log");
        ASSERT_FALSE(console.empty()) << "no guest console in " << run_dir();
        run.results = lines_of(console, "@@ ");
        run.kernel = lines_of(console, "@@K ");
        run.sim_log = slurp("sim.log");
        run.usb_log = slurp("usb.log");
        ASSERT_GT(count_matching(run.results, "^DONE"), 0u) << "the guest did not reach its end:\n" << console;
    }
    GuestRun run;
};

TEST_F(Guest, KernelEnumeratesTheBoardAndCdcAcmBindsTtyACM0)
{
    EXPECT_GE(count_matching(run.kernel, "New USB device found, idVendor=03eb, idProduct=6119"), 1u);
    EXPECT_GE(count_matching(run.kernel, "Product: AT91USBSerial"), 1u);
    EXPECT_GE(count_matching(run.kernel, "cdc_acm [0-9-]+:1\\.0: ttyACM0: USB ACM device"), 1u);
    EXPECT_EQ(count_matching(run.kernel, "usb [0-9-]+: .*(error|can't|unable|failed)"), 0u)
        << "the kernel complained about the device";
    EXPECT_GE(count_matching(run.results, "^WAIT /dev/ttyACM0 present"), 1u);
}

TEST_F(Guest, TestCommandGivesThe52ByteReply)
{
    const std::size_t ok = count_matching(run.results, "^REPLY 52 bytes ok \"AaBbCc[A-Za-z]*YyZz\"$");
    EXPECT_EQ(ok, 3u) << "at first, after the replug, after the board's bus reset";
    EXPECT_EQ(count_matching(run.results, "^REPLY .*BAD"), 0u);
}

// The simulated board's frame rate (its crystal's master clock over 7,296 cycles a frame).
constexpr double DEVICE_FRAME_RATE = support::SIMULATED_FRAMES_PER_SECOND;

double stamp_of(const std::string& sim_log, const std::string& command)
{
    const std::regex r("^\\[([0-9]+\\.[0-9]+) s\\] usbredir: 1 byte\\(s\\) to endpoint 0x01 \"" + command + "\"");
    for (const auto& l : lines_of(sim_log)) {
        std::smatch m;
        if (std::regex_search(l, m, r)) return std::stod(m[1]);
    }
    return -1;
}

TEST_F(Guest, StreamIsWholeFramesInOrderAtTheDeviceRateAndStops)
{
    const std::regex r("^STREAM frames=([0-9]+) bytes=([0-9]+) whole=([01]) bad=([0-9]+) first_bad=[0-9]+ "
                       "skipped=([0-9]+) after_stop=([0-9]+) stopped=([01]) .* (ok|BAD)$");
    std::smatch m;
    const std::string* line = nullptr;
    for (const auto& l : run.results)
        if (std::regex_search(l, m, r)) line = &l;
    ASSERT_NE(line, nullptr) << "no stream result from the guest";
    std::regex_search(*line, m, r);
    const double frames = std::stod(m[1]);
    EXPECT_EQ(m[3], "1") << "bytes that are not whole 64-byte frames: " << *line;
    EXPECT_EQ(m[4], "0") << "frames with wrong tags: " << *line;
    EXPECT_EQ(m[5], "0") << "set numbers skipped: " << *line;
    // Frames made before "E" reached the device still come after the guest wrote it
    // (they are counted in the rate below); then the stream must end.
    EXPECT_EQ(m[7], "1") << "frames kept coming after \"E\": " << *line;

    // In simulated time, from "D" reaching the device to "E" reaching it.
    const double t_d = stamp_of(run.sim_log, "D"), t_e = stamp_of(run.sim_log, "E");
    ASSERT_GT(t_d, 0);
    ASSERT_GT(t_e, t_d);
    const double rate = frames / (t_e - t_d);
    EXPECT_NEAR(rate, DEVICE_FRAME_RATE, DEVICE_FRAME_RATE * 0.01)
        << frames << " frames in " << (t_e - t_d) << " simulated seconds";
}

TEST_F(Guest, UnplugAndReplugAreSeenAndTheBoardWorksAgain)
{
    EXPECT_EQ(count_matching(run.results, "^WAIT /dev/ttyACM0 absent after"), 1u);
    EXPECT_GE(count_matching(run.kernel, "USB disconnect, device number"), 1u);
    EXPECT_GE(count_matching(run.kernel, "New USB device found, idVendor=03eb, idProduct=6119"), 2u);
    EXPECT_GE(count_matching(run.kernel, "ttyACM0: USB ACM device"), 2u);
    EXPECT_EQ(count_matching(run.results, "^ENUMERATED-AGAIN"), 1u);
}

TEST_F(Guest, BoardsBusResetReachesTheGuestAsTheDeviceComingBack)
{
    EXPECT_EQ(count_matching(run.results, "^RESET TIMEOUT"), 0u);
    EXPECT_GE(count_matching(run.kernel, "New USB device found, idVendor=03eb, idProduct=6119"), 3u);
    EXPECT_GE(count_matching(run.kernel, "ttyACM0: USB ACM device"), 3u);
    EXPECT_EQ(count_matching(run.results, "^ENUMERATED-AFTER-RESET"), 1u);
}

// The firmware's descriptors, byte for byte as the device presents them.
const std::map<std::uint16_t, std::vector<std::uint8_t>>& descriptors()
{
    static const std::map<std::uint16_t, std::vector<std::uint8_t>> d = [] {
        std::map<std::uint16_t, std::vector<std::uint8_t>> m;
        m[0x0100] = {
            0x12, 0x01, 0x00, 0x02, 0x02, 0x00, 0x00, 0x08, 0xEB, 0x03, 0x19, 0x61, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01};
        m[0x0200] = {0x09, 0x02, 0x43, 0x00, 0x02, 0x01, 0x00, 0xC0, 0x32, 0x09, 0x04, 0x00, 0x00, 0x01, 0x02, 0x02,
            0x00, 0x00, 0x05, 0x24, 0x00, 0x10, 0x01, 0x05, 0x24, 0x01, 0x01, 0x00, 0x04, 0x24, 0x02, 0x02, 0x05, 0x24,
            0x06, 0x00, 0x01, 0x07, 0x05, 0x83, 0x03, 0x40, 0x00, 0x0A, 0x09, 0x04, 0x01, 0x00, 0x02, 0x0A, 0x00, 0x00,
            0x00, 0x07, 0x05, 0x01, 0x02, 0x40, 0x00, 0x00, 0x07, 0x05, 0x82, 0x02, 0x40, 0x00, 0x00};
        m[0x0300] = {0x04, 0x03, 0x09, 0x04};
        std::vector<std::uint8_t> product = {28, 0x03};
        for (char c : std::string("AT91USBSerial")) product.insert(product.end(), {static_cast<std::uint8_t>(c), 0});
        m[0x0301] = product;
        return m;
    }();
    return d;
}

TEST_F(Guest, DescriptorReadsMatchTheFirmwaresDescriptors)
{
    const std::regex r("^SETUP 80 06 ([0-9A-F]{4}) ([0-9A-F]{4}) ([0-9A-F]{4}) -> (.*)$");
    std::size_t reads = 0, kernel_first_read = 0, kernel_string_reads = 0;
    for (const auto& l : lines_of(run.usb_log)) {
        std::smatch m;
        if (!std::regex_search(l, m, r)) continue;
        ++reads;
        const auto value = static_cast<std::uint16_t>(std::stoul(m[1], nullptr, 16));
        const auto length = std::stoul(m[3], nullptr, 16);
        const std::string answer = m[4];
        // The kernel's own reads: its first 64-byte device read, its 255-byte string reads.
        kernel_first_read += value == 0x0100 && length == 0x40;
        kernel_string_reads += (value >> 8) == 3 && length == 0xFF;
        const auto it = descriptors().find(value);
        if (it == descriptors().end()) {
            // Qualifier and other-speed configuration: a full-speed-only device stalls them.
            EXPECT_EQ(answer, "STALL") << l;
            continue;
        }
        std::string want;
        for (std::size_t i = 0; i < it->second.size() && i < length; ++i) {
            char b[4];
            std::snprintf(b, sizeof b, i ? " %02X" : "%02X", it->second[i]);
            want += b;
        }
        EXPECT_EQ(answer, want) << l;
    }
    EXPECT_GT(reads, 0u) << "no descriptor reads in the USB log";
    EXPECT_GE(kernel_first_read, 2u) << "the kernel's 64-byte device read, at both enumerations";
    EXPECT_GE(kernel_string_reads, 2u) << "the kernel's string reads";
}

TEST_F(Guest, SimulatorReportsNoViolationAndItsLockstep)
{
    EXPECT_EQ(count_matching(lines_of(run.sim_log), "violation|unsupported:"), 0u) << run.sim_log;
    EXPECT_EQ(count_matching(lines_of(run.sim_log), "usbredir: .*client dropped"), 1u)
        << "the guest's power-off ends the client, once";
    EXPECT_EQ(
        count_matching(lines_of(run.sim_log), "usbredir: 1 client\\(s\\), .* lockstep held simulated time [0-9]+ time"),
        1u)
        << "the run's summary";
}

}  // namespace
