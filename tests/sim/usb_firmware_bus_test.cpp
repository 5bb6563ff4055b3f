// Bus events around the real firmware: bus power at start, plugging and unplugging,
// bus resets during acquisition and while idle, and commands after a re-enumeration.
#include "usb_firmware_support.h"

#include "board/board.h"

namespace usbfw {
namespace {

using sim::Outcome;

constexpr double SHORT = 0.05;

bool reply_works(Melvorn& board)
{
    board.clear_packets();
    if (board.send("F") != Outcome::Ack) {
        return false;
    }
    if (!board.run_until([&] { return board.packets().size() >= 26; }, SHORT)) {
        return false;
    }
    std::vector<std::uint8_t> all;
    for (const auto& p : board.packets()) {
        all.insert(all.end(), p.data.begin(), p.data.end());
    }
    return all == test_reply();
}

TEST(UsbFirmwareBus, ResetDuringAcquisitionStopsItAndLightsTheErrorLight)
{
    Melvorn board;
    ASSERT_TRUE(board.wait_open()) << board.console();
    ASSERT_EQ(board.send("D"), Outcome::Ack);
    ASSERT_TRUE(board.run_until([&] { return board.packets().size() >= 5; }, SHORT));
    EXPECT_FALSE(board.led(LED_ERROR));

    board.host().bus_reset();
    ASSERT_TRUE(board.run_until([&] { return !board.led(LED_CAPTURE); }, SHORT)) << "acquisition went on";
    board.run_for(0.0001);  // the error light follows the stop within the handler
    EXPECT_TRUE(board.led(LED_ERROR));
    ASSERT_TRUE(board.wait_open()) << "no re-enumeration after the reset";
    EXPECT_TRUE(board.led(LED_ERROR));
    EXPECT_EQ(board.byte_at("eror"), 1);
    EXPECT_FALSE(board.led(LED_CAPTURE));
    for (const auto& p : board.packets()) {
        EXPECT_EQ(p.data.size(), 64u) << "the error notice reached the host: " << hex(p.data);
    }

    // The stop command darkens the light for good; commands work on the new enumeration.
    ASSERT_EQ(board.send("E"), Outcome::Ack);
    ASSERT_TRUE(board.run_until([&] { return !board.led(LED_ERROR); }, SHORT));
    board.run_for(0.01);
    EXPECT_FALSE(board.led(LED_ERROR));
    EXPECT_EQ(board.byte_at("eror"), 0);
    EXPECT_TRUE(reply_works(board));
}

TEST(UsbFirmwareBus, NoBusPowerAtStartKeepsThePullUpOffUntilPlugged)
{
    BoardOptions opt;
    opt.vbus = false;
    Melvorn board(opt);
    ASSERT_TRUE(
        board.run_until([&] { return board.console().find("VBus configuration\n\r") != std::string::npos; }, 0.5))
        << board.console();
    board.run_for(0.3);
    EXPECT_EQ(board.console(), "VBus configuration\n\r");
    EXPECT_FALSE(board.pullup_on());
    EXPECT_FALSE(board.host().attached());
    EXPECT_FALSE(board.led(LED_CAPTURE));
    EXPECT_LT(board.device_state(), 3);

    board.host().plug();
    ASSERT_TRUE(board.wait_open()) << board.console();
    EXPECT_TRUE(board.pullup_on());
    EXPECT_EQ(board.console().rfind("VBus configuration\n\rVBUS conn\n\r", 0), 0u) << board.console();
    EXPECT_TRUE(reply_works(board));
}

TEST(UsbFirmwareBus, UnplugWhileIdleStopsAcquisitionAnyway)
{
    BoardOptions opt;
    opt.trace = true;
    Melvorn board(opt);
    ASSERT_TRUE(board.wait_open()) << board.console();
    const std::size_t from = board.sim().trace().size();

    board.host().unplug();
    ASSERT_TRUE(board.run_until([&] { return !board.pullup_on(); }, SHORT));
    board.run_for(0.005);
    EXPECT_NE(board.console().find("VBUS discon\n\r"), std::string::npos) << board.console();
    EXPECT_GE(board.writes(SSC_CR, SSC_RXDIS, from), 1u) << "Vypnuti did not run";
    EXPECT_GE(board.writes(SSC_PTCR, PDC_RXTDIS, from), 1u);
    EXPECT_FALSE(board.led(LED_CAPTURE));
    EXPECT_LT(board.device_state(), 3) << "still Default or beyond without the pull-up";
}

TEST(UsbFirmwareBus, CommandsWorkAfterReEnumeration)
{
    Melvorn board;
    ASSERT_TRUE(board.wait_open()) << board.console();
    ASSERT_TRUE(reply_works(board));

    board.host().bus_reset();  // the host restarts while the board stays powered
    ASSERT_TRUE(board.run_until([&] { return board.device_state() == 3; }, SHORT));
    ASSERT_TRUE(board.wait_open());
    EXPECT_TRUE(reply_works(board)) << "no command read after the bus reset";

    board.host().unplug();
    ASSERT_TRUE(board.run_until([&] { return !board.pullup_on(); }, SHORT));
    board.host().plug();
    ASSERT_TRUE(board.wait_open());
    EXPECT_TRUE(reply_works(board)) << "no command read after the cable came back";
    EXPECT_NE(board.console().find("VBUS discon\n\rVBUS conn\n\r"), std::string::npos) << board.console();

    ASSERT_EQ(board.send("D"), Outcome::Ack);
    EXPECT_TRUE(board.run_until([&] { return board.packets_of_size(64) >= 3; }, SHORT));
}

TEST(UsbFirmwareBus, SuspendDarkensTheUsbLightsAndResumeRestoresTheDevice)
{
    constexpr unsigned LED_POWER = 0, LED_ACTIVITY = 1;
    Melvorn board;
    ASSERT_TRUE(board.wait_open()) << board.console();

    board.host().suspend();
    ASSERT_TRUE(board.run_until([&] { return board.device_state() == 0; }, SHORT));
    EXPECT_FALSE(board.led(LED_POWER));
    EXPECT_FALSE(board.led(LED_ACTIVITY));

    board.host().resume();
    ASSERT_TRUE(board.run_until([&] { return board.device_state() == 5; }, SHORT)) << "state not restored";
    EXPECT_TRUE(board.led(LED_POWER));
    ASSERT_TRUE(board.wait_open());
    EXPECT_TRUE(reply_works(board));
    EXPECT_TRUE(board.led(LED_POWER));
    // The activity light went on and off with the interrupts of the reply.
    std::size_t on = 0, off = 0;
    const sim::Board* wiring = sim::board_of(board.sim().chip());
    ASSERT_NE(wiring, nullptr);
    for (const auto& c : wiring->led_changes()) {
        if (c.led == LED_ACTIVITY) (c.lit ? on : off) += 1;
    }
    EXPECT_GE(on, 26u);
    EXPECT_LE(on - off, 1u) << "the activity light stays on between interrupts";
}

}  // namespace
}  // namespace usbfw
