// Mends of the firmware that need no particular instruction to be hit: a test reply that
// waits on the host across a bus reset, and SET_ADDRESS once configured.
#include "chip/ssc.h"
#include "usb_firmware_support.h"
#include "usb_fuzz.h"

#include <algorithm>

namespace usbfw {
namespace {

using sim::Outcome;

constexpr double SHORT = 0.05;

std::vector<std::vector<std::uint8_t>> pieces(const std::vector<Packet>& packets)
{
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& p : packets) {
        if (p.data.size() == 2) out.push_back(p.data);
    }
    return out;
}

// Acquisition runs, a test reply has sent a few pieces and waits on a host that stopped
// reading; then the host resets the bus: ISR_SSC takes its error path (the notice goes
// into poslat, where the waiting piece is) and the reset drops the command read.
class ReplyWaitingAcrossBusReset : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(board.wait_open()) << board.console();
        ASSERT_EQ(board.send("D"), Outcome::Ack);
        ASSERT_TRUE(board.run_until([&] { return board.packets_of_size(64) >= 3; }, SHORT));
        ASSERT_EQ(board.send("F"), Outcome::Ack);
        ASSERT_TRUE(board.run_until([&] { return pieces(board.packets()).size() >= 4; }, SHORT));
        board.set_reading(false);
        board.run_for(0.002);
        board.host().bus_reset();
        ASSERT_TRUE(board.run_until([&] { return board.byte_at("eror") == 1; }, SHORT)) << "no error path";
        ASSERT_TRUE(board.wait_open()) << "no re-enumeration after the reset";
        board.run_for(0.002);
    }
    Melvorn board;
};

TEST_F(ReplyWaitingAcrossBusReset, ReplyResumesWithItsOwnLettersNotTheErrorNotice)
{
    board.set_reading(true);
    ASSERT_TRUE(board.run_until(
        [&] {
            return !pieces(board.packets()).empty() &&
                pieces(board.packets()).back() == std::vector<std::uint8_t>{'Z', 'z'};
        },
        SHORT));
    // The piece in the FIFO at the reset went with it; every other one is a letter pair
    // in order.
    int last = 0;
    for (const auto& p : pieces(board.packets())) {
        EXPECT_EQ(p[1], p[0] + 0x20) << "not a piece of the reply: " << hex(p);
        EXPECT_GT(p[0], last) << hex(p);
        last = p[0];
    }
}

TEST_F(ReplyWaitingAcrossBusReset, StopActsWhileTheReplyStillWaits)
{
    EXPECT_TRUE(board.led(LED_ERROR));
    ASSERT_EQ(board.send("E"), Outcome::Ack);
    EXPECT_TRUE(board.run_until([&] { return !board.led(LED_ERROR) && board.byte_at("eror") == 0; }, SHORT))
        << "the stop command was not read while the reply waited";
}

// The host must never lose the device's address to a SET_ADDRESS once it is configured
// (USB 2.0 9.4.6: not specified in that state); the device stalls it and keeps answering
// at the address it has.
TEST(RaceMends, SetAddressOnceConfiguredStallsAndTheAddressStays)
{
    Melvorn board;
    ASSERT_TRUE(board.wait_open()) << board.console();
    for (const std::uint16_t address : {std::uint16_t{5}, std::uint16_t{1}, std::uint16_t{0}}) {
        sim::SetupPacket set;
        set.bRequest = 5;
        set.wValue = address;
        EXPECT_EQ(board.control(set).outcome, Outcome::Stall) << "address " << address;
        EXPECT_EQ(board.device_state(), 5);
        sim::SetupPacket status;
        status.bmRequestType = 0x80;
        status.wLength = 2;
        EXPECT_EQ(board.control(status).outcome, Outcome::Data) << "after address " << address;
    }
    ASSERT_EQ(board.send("F"), Outcome::Ack);
    EXPECT_TRUE(board.run_until([&] { return pieces(board.packets()).size() >= 26; }, SHORT));
}

// A host that selects the configuration again while acquisition runs: the USB layer's
// trace word for it must not hold the USB interrupt (and with it ISR_SSC) past a buffer
// time, or the DMA runs dry, drops words and every later frame starts in the wrong channel.
TEST(RaceMends, SetConfigurationDuringAcquisitionKeepsTheChannelsInPlace)
{
    Melvorn board;  // ramp: channel c reads c in bits 21..23
    ASSERT_TRUE(board.wait_open()) << board.console();
    ASSERT_EQ(board.send("D"), Outcome::Ack);
    board.run_for(0.005);
    sim::SetupPacket set;
    set.bRequest = 9;
    set.wValue = 1;
    ASSERT_EQ(board.control(set).outcome, Outcome::Ack);
    board.run_for(0.005);
    board.clear_packets();
    board.run_for(0.005);
    const auto* ssc = dynamic_cast<const sim::Ssc*>(board.sim().chip().peripheral("SSC"));
    ASSERT_NE(ssc, nullptr);
    EXPECT_EQ(ssc->words_lost(), 0u);
    ASSERT_GT(board.packets_of_size(64), 10u);
    for (const auto& p : board.packets()) {
        for (unsigned w = 0; w < 16; ++w) {
            const unsigned value = p.data[4 * w] | (p.data[4 * w + 1] << 8) | (p.data[4 * w + 2] << 16);
            ASSERT_EQ(value >> 21, w % 8) << "word " << w << " of " << hex(p.data);
        }
    }
    // The trace words still reach the console, in order.
    EXPECT_NE(board.console().find("sA sC sC "), std::string::npos) << board.console();
}

// Fuzzed SETUP packets with SET_ADDRESS to any address while the device is configured
// (and only to its own when a fuzzed SET_CONFIGURATION took it back to Address).
TEST(RaceMends, FuzzedSetAddressWhileConfiguredIsAlwaysStalled)
{
    Melvorn board;
    ASSERT_TRUE(board.wait_open()) << board.console();
    SetupFuzzer fuzz(5);
    int set_address = 0;
    for (int i = 0; i < 400; ++i) {
        const bool configured = board.device_state() == 5;
        fuzz.allow_address_change(configured);
        std::vector<std::uint8_t> out;
        const sim::SetupPacket s = fuzz.next(out);
        const auto r = board.control(s, out);
        ASSERT_NE(r.outcome, Outcome::Timeout) << "request " << i << ": " << sim::format_usb_log_line(s, r);
        if (configured && s.bmRequestType == 0 && s.bRequest == 5) {
            ++set_address;
            EXPECT_EQ(r.outcome, Outcome::Stall) << sim::format_usb_log_line(s, r);
        }
    }
    EXPECT_GT(set_address, 5);
}

}  // namespace
}  // namespace usbfw
