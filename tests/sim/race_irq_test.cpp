// Interrupts that arrive between a check and the step that acts on it: the command slot,
// the error light and the bulk IN endpoint shared by the main loop and ISR_SSC. Each
// case makes its interrupt arrive at the instruction right after the check.
#include "race_support.h"

#include <algorithm>

namespace race {
namespace {

using usbfw::LED_ERROR;
using usbfw::Melvorn;
using usbfw::Packet;

constexpr double SHORT = 0.05;
constexpr std::uint8_t EP_IDLE = 1;  // the USB driver's endpoint state Idle

std::vector<std::uint8_t> joined_pieces(const std::vector<Packet>& packets)
{
    std::vector<std::uint8_t> all;
    for (const auto& p : packets) {
        if (p.data.size() == 2) all.insert(all.end(), p.data.begin(), p.data.end());
    }
    return all;
}

std::size_t piece_count(const Melvorn& board)
{
    return board.packets_of_size(2);
}

struct Case {
    const char* what;
    std::function<void(Melvorn&, Facility&)> prepare;
    std::function<Where(Melvorn&, Facility&)> where;
    What event;
    std::function<void(Melvorn&)> expect;
};

const Case CASES[] = {
    {"a command byte that arrives as the main loop takes the slot is kept", [](Melvorn&, Facility&) {},
        [](Melvorn&, Facility&) { return in_main(after_read("usbBuffer", "main")); }, command('F'),
        [](Melvorn& b) {
            EXPECT_TRUE(b.run_until([&] { return piece_count(b) >= 26; }, SHORT)) << "the test command was lost";
            EXPECT_EQ(joined_pieces(b.packets()), usbfw::test_reply());
        }},

    {"a stop that arrives as the main loop finds the error flag set darkens the light for good",
        [](Melvorn& b, Facility& f) {
            b.sim().write_bytes(f.address("eror"), {1});  // as the error path leaves it
            ASSERT_TRUE(b.run_until([&] { return b.led(LED_ERROR); }, SHORT));
        },
        [](Melvorn&, Facility&) { return in_main(after_read("eror", "main")); }, command('E'),
        [](Melvorn& b) {
            b.run_for(0.005);
            EXPECT_FALSE(b.led(LED_ERROR));
            EXPECT_EQ(b.byte_at("eror"), 0);
        }},

    {"a buffer that completes as a test piece finds the bulk IN endpoint idle does not share it",
        [](Melvorn& b, Facility&) {
            ASSERT_EQ(b.send("D"), sim::Outcome::Ack);
            ASSERT_TRUE(b.run_until([&] { return b.packets_of_size(64) >= 3; }, SHORT));
            b.host().bulk_out(usbfw::BULK_OUT, {'F'}, [](sim::Outcome) {});
        },
        [](Melvorn&, Facility& f) {
            const std::uint32_t bulk_in = f.address("endpoints") + 2 * (f.size("endpoints") / 4);
            return when(
                in_main(after_read("endpoints", "udp_write")),
                [bulk_in](Melvorn& b) { return b.sim().read_bytes(bulk_in, 1)[0] == EP_IDLE; }, "bulk IN idle");
        },
        endrx(),
        [](Melvorn& b) {
            ASSERT_TRUE(b.run_until([&] { return piece_count(b) >= 26; }, SHORT));
            b.run_for(0.002);
            EXPECT_EQ(joined_pieces(b.packets()), usbfw::test_reply());
            for (const auto& p : b.packets()) {
                EXPECT_TRUE(p.data.size() == 2 || usbfw::well_tagged(p.data)) << usbfw::hex(p.data);
            }
        }},
};

TEST(RaceIrq, InterruptRightAfterTheCheck)
{
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.what);
        Melvorn board;
        ASSERT_TRUE(board.wait_open()) << board.console();
        Facility f(board);
        c.prepare(board, f);
        if (HasFatalFailure()) return;
        const Where w = c.where(board, f);
        ASSERT_TRUE(f.run_to(w, SHORT)) << "never reached " << w.name;
        ASSERT_TRUE(f.act(c.event)) << c.event.name << " did not arrive";
        c.expect(board);
    }
}

// The facility's own promise: whatever the event, its interrupt is entered at the very
// boundary where the run stopped, before the instruction there.
TEST(RaceIrq, EventsAreTakenBeforeTheInstructionAtTheStop)
{
    sim::SetupPacket get_status;
    get_status.bmRequestType = 0x80;
    get_status.wLength = 2;
    const struct {
        What what;
        bool acquiring;
    } events[] = {
        {vbus(false), false}, {command('x'), false}, {setup(get_status), false}, {bus_reset(), false}, {endrx(), true}};
    for (const auto& e : events) {
        SCOPED_TRACE(e.what.name);
        Melvorn board;
        ASSERT_TRUE(board.wait_open()) << board.console();
        if (e.acquiring) {
            ASSERT_EQ(board.send("D"), sim::Outcome::Ack);
            ASSERT_TRUE(board.run_until([&] { return board.packets_of_size(64) > 0; }, SHORT));
        }
        Facility f(board);
        board.host().bulk_out(usbfw::BULK_OUT, {'D'}, [](sim::Outcome) {});
        ASSERT_TRUE(f.run_to(in_main(at("Spusteni")), SHORT));
        const std::uint32_t stop = board.sim().reg(sim::Reg::PC);
        ASSERT_TRUE(f.act(e.what));
        EXPECT_EQ(board.sim().reg(sim::Reg::PC), stop);
        EXPECT_EQ(board.sim().step(), sim::StopReason::Stepped);
        EXPECT_EQ(board.sim().mode(), sim::Mode::Irq);
        EXPECT_EQ(board.sim().reg(sim::Reg::PC), 0x18u);
        EXPECT_EQ(board.sim().banked(sim::Mode::Irq, 14), stop + 4);
    }
}

}  // namespace
}  // namespace race
