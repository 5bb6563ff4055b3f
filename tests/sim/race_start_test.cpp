// The start of acquisition against everything that can interrupt it, at every
// instruction of Spusteni: a stop (an "E" in the USB interrupt, an unplug in the PIO
// interrupt) must leave acquisition stopped, and a capture buffer completing during a
// restart must not move the restarted frame counter on.
#include "race_support.h"

#include <sstream>

namespace race {
namespace {

using usbfw::LED_CAPTURE;
using usbfw::Melvorn;

constexpr unsigned SYNC = 10;  // PA10

std::string hex32(std::uint32_t a)
{
    std::ostringstream s;
    s << "0x" << std::hex << a;
    return s.str();
}

std::vector<std::uint32_t> spusteni_instructions()
{
    Melvorn probe;
    Facility f(probe);
    auto insns = f.instructions("Spusteni");
    EXPECT_GT(insns.size(), 20u);
    return insns;
}

// The main loop is about to take a "D" (sent, not yet acted on).
void start_pending(Melvorn& board)
{
    board.host().bulk_out(usbfw::BULK_OUT, {'D'}, [](sim::Outcome) {});
}

enum class Capture { Running, Stopped, Mixed };

const char* to_string(Capture c)
{
    return c == Capture::Running ? "running" : c == Capture::Stopped ? "stopped" : "neither running nor stopped";
}

// Running: the light on, SYNC high, receiver and DMA on, frames to a host that is there.
// Stopped: all of them off, no frames.
Capture capture_state(Melvorn& board)
{
    const bool light = board.led(LED_CAPTURE), sync = board.sim().lines().level(SYNC);
    const bool receiving = ssc_receiving(board);
    board.clear_packets();
    board.run_for(0.002);
    const bool frames = board.packets_of_size(64) > 0;
    const bool connected = board.host().vbus();
    if (light && sync && receiving && (frames || !connected)) return Capture::Running;
    if (!light && !sync && !receiving && !frames) return Capture::Stopped;
    return Capture::Mixed;
}

// Where Spusteni has begun for good: a stop before it is one that came before the start.
std::uint32_t start_begun()
{
    Melvorn board;
    EXPECT_TRUE(board.wait_open());
    Facility f(board);
    start_pending(board);
    EXPECT_TRUE(f.run_to(in_main(after_write("stop_seen", "Spusteni")), 0.01));
    return board.sim().reg(sim::Reg::PC);
}

TEST(RaceStart, StopDuringSpusteniLeavesAcquisitionStoppedAtEveryInstruction)
{
    const auto insns = spusteni_instructions();
    const std::uint32_t begun = start_begun();
    for (const What& stop : {command('E'), vbus(false)}) {
        std::vector<std::uint32_t> unreached;
        for (const std::uint32_t a : insns) {
            SCOPED_TRACE(stop.name + " at Spusteni " + hex32(a));
            Melvorn board;
            ASSERT_TRUE(board.wait_open()) << board.console();
            Facility f(board);
            start_pending(board);
            if (!f.run_to(in_main(at_address(a)), 0.01)) {
                unreached.push_back(a);  // a branch only a stop takes
                continue;
            }
            ASSERT_TRUE(f.act(stop));
            board.run_for(0.003);
            const Capture c = capture_state(board);
            if (a < begun) {
                EXPECT_NE(c, Capture::Mixed) << to_string(c);
            } else {
                EXPECT_EQ(c, Capture::Stopped) << to_string(c);
            }
        }
        // Only the call of Vypnuti in the final check is never reached without a stop.
        EXPECT_LE(unreached.size(), 1u) << stop.name;
    }
}

// A "D" while acquisition runs restarts it; a buffer that completes at any point of the
// restart is handed over with the old count if it completed before the DMA was reloaded,
// and the first frame of the restarted capture carries tags 11-18 and 21-28.
TEST(RaceStart, BufferCompletingDuringRestartLeavesTheCounterRestarted)
{
    constexpr std::uint32_t SSC_RNCR = 0xFFFD4114;
    const auto insns = spusteni_instructions();
    // The instruction after the last write of the DMA reload.
    std::uint32_t reloaded = 0;
    {
        Melvorn board;
        ASSERT_TRUE(board.wait_open());
        Facility f(board);
        start_pending(board);
        ASSERT_TRUE(f.run_to(in_main(after_write_to(SSC_RNCR, 4, "Spusteni")), 0.01));
        reloaded = board.sim().reg(sim::Reg::PC);
    }
    int arrived = 0;
    for (const std::uint32_t a : insns) {
        SCOPED_TRACE("ENDRX at Spusteni " + hex32(a));
        Melvorn board;
        ASSERT_TRUE(board.wait_open()) << board.console();
        ASSERT_EQ(board.send("D"), sim::Outcome::Ack);
        ASSERT_TRUE(board.run_until([&] { return board.packets_of_size(64) >= 3; }, 0.05));
        Facility f(board);
        start_pending(board);
        ASSERT_TRUE(f.run_to(in_main(at("Spusteni")), 0.01));
        const std::uint32_t back = f.return_address();
        if (!f.run_to(in_main(at_address(a)), 0.01)) continue;
        if (!f.act(endrx())) {
            // The DMA is halted here: no buffer can complete.
            EXPECT_FALSE(ssc_receiving(board));
            continue;
        }
        ++arrived;
        ASSERT_TRUE(f.run_to(in_main(at_address(back)), 0.01));
        const std::uint32_t handed = f.address("p_cislo_cteni");
        if (a < reloaded) {
            // A buffer of the old capture, handed over before the reload (or dropped by it).
            EXPECT_EQ(board.sim().read32(f.address("cislo_cteni")), 10u);
            EXPECT_EQ(board.sim().read32(f.address("pocet_cteni")), 0u);
            board.sim().write32(handed, 0);
            ASSERT_TRUE(board.run_until([&] { return board.sim().read32(handed) != 0; }, 0.001));
        } else {
            // The first buffer of the restarted capture completed already.
            EXPECT_EQ(board.sim().read32(f.address("cislo_cteni")), 30u);
            EXPECT_EQ(board.sim().read32(f.address("pocet_cteni")), 1u);
        }
        EXPECT_EQ(board.sim().read32(handed), f.address("data_ADC_1"));
        const auto frame = board.sim().read_bytes(board.sim().read32(handed), 64);
        for (unsigned w = 0; w < 16; ++w) {
            EXPECT_EQ(frame[4 * w + 3], (w < 8 ? 11 : 13) + w) << "word " << w;
        }
    }
    EXPECT_GT(arrived, 10);
}

}  // namespace
}  // namespace race
