// The command bytes over the simulated USB link: "D", "E", "F", what is ignored, the
// test reply and its interplay with commands, the data frames on the bulk IN endpoint.
#include "usb_firmware_support.h"

#include <algorithm>
#include <optional>

namespace usbfw {
namespace {

constexpr double SHORT = 0.05;  // simulated seconds: plenty for a command to act

std::vector<std::uint8_t> joined_pieces(const std::vector<Packet>& packets)
{
    std::vector<std::uint8_t> all;
    for (const auto& p : packets) {
        if (p.data.size() == 2) {
            all.insert(all.end(), p.data.begin(), p.data.end());
        }
    }
    return all;
}

class Commands : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(board.wait_open()) << board.console(); }
    Melvorn board;
};

TEST_F(Commands, TestReplyIs26TwoBytePackets)
{
    ASSERT_EQ(board.send("F"), sim::Outcome::Ack);
    ASSERT_TRUE(board.run_until([&] { return board.packets().size() >= 26; }, SHORT));
    board.run_for(0.005);
    ASSERT_EQ(board.packets().size(), 26u);
    for (const auto& p : board.packets()) {
        EXPECT_EQ(p.data.size(), 2u);
    }
    EXPECT_EQ(joined_pieces(board.packets()), test_reply());
    EXPECT_FALSE(board.led(LED_CAPTURE));
    EXPECT_TRUE(board.host().violations().empty());
}

TEST_F(Commands, StartSendsTaggedFramesAndStopEndsThem)
{
    ASSERT_EQ(board.send("D"), sim::Outcome::Ack);
    ASSERT_TRUE(board.run_until([&] { return board.packets().size() >= 24; }, SHORT));
    EXPECT_TRUE(board.led(LED_CAPTURE));
    const auto& first = board.packets().front().data;
    ASSERT_EQ(first.size(), 64u);
    EXPECT_EQ(tags(first), (std::vector<int>{11, 12, 13, 14, 15, 16, 17, 18, 21, 22, 23, 24, 25, 26, 27, 28}));
    // A host that always reads gets every frame: the counter steps by 20 a frame, 11 frames a cycle.
    for (std::size_t i = 0; i < board.packets().size(); ++i) {
        const auto& f = board.packets()[i].data;
        ASSERT_TRUE(well_tagged(f)) << "frame " << i << ": " << hex(f);
        EXPECT_EQ(f[3], 11 + 20 * (i % 11)) << "frame " << i;
    }

    ASSERT_EQ(board.send("E"), sim::Outcome::Ack);
    ASSERT_TRUE(board.run_until([&] { return !board.led(LED_CAPTURE); }, SHORT));
    board.run_for(0.001);
    const std::size_t after_stop = board.packets().size();
    board.run_for(0.01);
    EXPECT_EQ(board.packets().size(), after_stop) << "frames kept coming after the stop";

    // A second start begins the counter at 10 again.
    board.clear_packets();
    ASSERT_EQ(board.send("D"), sim::Outcome::Ack);
    ASSERT_TRUE(board.run_until([&] { return !board.packets().empty(); }, SHORT));
    EXPECT_EQ(board.packets().front().data[3], 11);
}

TEST_F(Commands, DataFrameIsOneFullPacketWithoutZeroLengthPacket)
{
    ASSERT_EQ(board.send("D"), sim::Outcome::Ack);
    ASSERT_TRUE(board.run_until([&] { return board.packets().size() >= 40; }, SHORT));
    ASSERT_EQ(board.send("E"), sim::Outcome::Ack);
    board.run_for(0.005);
    for (const auto& p : board.packets()) {
        ASSERT_EQ(p.data.size(), 64u);
    }
    EXPECT_TRUE(board.host().violations().empty());
}

TEST_F(Commands, TwoCommandsInOnePacketTakeOnlyTheFirst)
{
    ASSERT_EQ(board.send("DE"), sim::Outcome::Ack);
    ASSERT_TRUE(board.run_until([&] { return board.packets().size() >= 5; }, SHORT));
    board.run_for(0.005);
    EXPECT_TRUE(board.led(LED_CAPTURE)) << "the E of \"DE\" stopped acquisition";
}

TEST_F(Commands, LowerCaseAndOtherBytesDoNothing)
{
    for (const char* ignored : {"d", "f", "x", "\x00", "\xFF"}) {
        ASSERT_EQ(board.send(std::string(ignored, 1)), sim::Outcome::Ack);
    }
    board.run_for(SHORT);
    EXPECT_TRUE(board.packets().empty());
    EXPECT_FALSE(board.led(LED_CAPTURE));

    ASSERT_EQ(board.send("D"), sim::Outcome::Ack);
    ASSERT_TRUE(board.run_until([&] { return board.led(LED_CAPTURE); }, SHORT));
    ASSERT_EQ(board.send("e"), sim::Outcome::Ack);
    board.run_for(0.01);
    EXPECT_TRUE(board.led(LED_CAPTURE)) << "\"e\" stopped acquisition";
}

TEST_F(Commands, SecondTestDuringReplyGivesSecondReplyAfterIt)
{
    ASSERT_EQ(board.send("F"), sim::Outcome::Ack);
    ASSERT_TRUE(board.run_until([&] { return board.packets().size() >= 3; }, SHORT));
    ASSERT_EQ(board.send("F"), sim::Outcome::Ack);
    ASSERT_TRUE(board.run_until([&] { return board.packets().size() >= 52; }, SHORT));
    board.run_for(0.005);
    auto twice = test_reply();
    const auto once = test_reply();
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(joined_pieces(board.packets()), twice);
    EXPECT_EQ(board.packets().size(), 52u);
}

// The host stops reading in the middle of a reply, so the reply waits on its current piece.
class DuringStuckReply : public Commands {
protected:
    void stall_reply_after(std::size_t pieces)
    {
        ASSERT_EQ(board.send("F"), sim::Outcome::Ack);
        ASSERT_TRUE(board.run_until([&] { return board.packets().size() >= pieces; }, SHORT));
        board.set_reading(false);
        board.run_for(0.005);
    }
    std::size_t pieces() const
    {
        return static_cast<std::size_t>(std::count_if(
            board.packets().begin(), board.packets().end(), [](const Packet& p) { return p.data.size() == 2; }));
    }
};

TEST_F(DuringStuckReply, StopActsAtOnceAndTheReplyCompletes)
{
    ASSERT_EQ(board.send("D"), sim::Outcome::Ack);
    ASSERT_TRUE(board.run_until([&] { return board.led(LED_CAPTURE); }, SHORT));
    stall_reply_after(4);
    const std::size_t before = pieces();
    ASSERT_LT(before, 26u);
    ASSERT_EQ(board.send("E"), sim::Outcome::Ack);
    ASSERT_TRUE(board.run_until([&] { return !board.led(LED_CAPTURE); }, SHORT)) << "E waited for the reply";
    EXPECT_EQ(pieces(), before);

    board.set_reading(true);
    ASSERT_TRUE(board.run_until([&] { return pieces() >= 26; }, SHORT));
    board.run_for(0.005);
    EXPECT_EQ(joined_pieces(board.packets()), test_reply());
    for (const auto& p : board.packets()) {
        EXPECT_TRUE(p.data.size() == 2 || well_tagged(p.data)) << hex(p.data);
    }
}

TEST_F(DuringStuckReply, StartWaitsForTheLastPiece)
{
    stall_reply_after(5);
    ASSERT_EQ(board.send("D"), sim::Outcome::Ack);
    board.run_for(0.01);
    EXPECT_FALSE(board.led(LED_CAPTURE)) << "D acted before the reply was complete";

    board.set_reading(true);
    ASSERT_TRUE(board.run_until([&] { return board.led(LED_CAPTURE); }, SHORT));
    ASSERT_TRUE(board.run_until([&] { return board.packets_of_size(64) >= 3; }, SHORT));
    EXPECT_EQ(joined_pieces(board.packets()), test_reply());
    // Every piece came before the first frame.
    const auto first_frame = std::find_if(
        board.packets().begin(), board.packets().end(), [](const Packet& p) { return p.data.size() == 64; });
    EXPECT_TRUE(std::all_of(first_frame, board.packets().end(), [](const Packet& p) { return p.data.size() == 64; }));
}

TEST_F(Commands, HostThatStopsReadingLosesWholeFrames)
{
    ASSERT_EQ(board.send("D"), sim::Outcome::Ack);
    ASSERT_TRUE(board.run_until([&] { return board.packets().size() >= 5; }, SHORT));
    board.set_reading(false);
    // About seven frames' time: fewer than the eleven that would bring the set numbers round.
    board.run_for(0.001);
    board.set_reading(true);
    const std::size_t resumed = board.packets().size();
    ASSERT_TRUE(board.run_until([&] { return board.packets().size() >= resumed + 10; }, SHORT));

    int jumps = 0;
    for (std::size_t i = 0; i < board.packets().size(); ++i) {
        const auto& f = board.packets()[i].data;
        ASSERT_TRUE(well_tagged(f)) << "frame " << i << " is not a whole frame: " << hex(f);
        if (i > 0) {
            const int prev = board.packets()[i - 1].data[3] / 10;
            const int set = f[3] / 10;
            const int step = (set - prev + 22) % 22;
            if (step != 2) {
                ++jumps;
            }
        }
    }
    EXPECT_GE(jumps, 1) << "the set numbers do not show the frames lost while the host did not read";
}

// OUT packets that wait in both banks of the bulk OUT endpoint are taken in the order
// they came: the USB interrupt is held off in the AIC while three packets arrive (two
// fill the banks, the third is refused until one is free), then let through. The bytes
// the firmware reads from the endpoint's FIFO show the order it took them in.
TEST(CommandBanks, PacketsWaitingInBothBanksAreTakenInTheirOrder)
{
    constexpr std::uint32_t AIC_IECR = 0xFFFFF120, AIC_IDCR = 0xFFFFF124;
    constexpr std::uint32_t UDP_CSR1 = 0xFFFB0034, UDP_FDR1 = 0xFFFB0054;
    constexpr std::uint32_t UDP_IRQ = 1u << 11, RX_DATA_BK0 = 1u << 1, RX_DATA_BK1 = 1u << 6;
    const struct {
        const char* what;
        int before;  // packets taken first, so that the next one lands in bank 0 or bank 1
    } cases[] = {{"bank 0 filled first", 0}, {"bank 1 filled first", 1}, {"bank 0 after two", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BoardOptions opt;
        opt.trace = true;
        Melvorn board(opt);
        ASSERT_TRUE(board.wait_open()) << board.console();
        for (int i = 0; i < c.before; ++i) {
            ASSERT_EQ(board.send("x"), sim::Outcome::Ack);
        }
        // The firmware has taken them: both banks free.
        ASSERT_TRUE(
            board.run_until([&] { return (board.sim().read32(UDP_CSR1) & (RX_DATA_BK0 | RX_DATA_BK1)) == 0; }, SHORT));
        board.sim().write32(AIC_IDCR, UDP_IRQ);
        const std::size_t from = board.sim().trace().size();
        const std::string sent = "abc";  // bytes the firmware ignores
        std::vector<std::optional<sim::Outcome>> done(sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            board.host().bulk_out(
                BULK_OUT, {static_cast<std::uint8_t>(sent[i])}, [&done, i](sim::Outcome o) { done[i] = o; });
        }
        ASSERT_TRUE(board.run_until([&] { return done[0] && done[1]; }, SHORT));
        board.run_for(0.002);
        ASSERT_FALSE(done[2].has_value()) << "the third packet found a free bank";

        board.sim().write32(AIC_IECR, UDP_IRQ);
        ASSERT_TRUE(board.run_until([&] { return done[2].has_value(); }, SHORT));
        board.run_for(0.002);
        std::string taken;
        const auto& trace = board.sim().trace();
        for (std::size_t i = from; i < trace.size(); ++i) {
            if (!trace[i].write && trace[i].address == UDP_FDR1) {
                taken += static_cast<char>(trace[i].value);
            }
        }
        EXPECT_EQ(taken, sent);
        for (const auto& d : done) {
            EXPECT_EQ(d, sim::Outcome::Ack);
        }
    }
}

}  // namespace
}  // namespace usbfw
