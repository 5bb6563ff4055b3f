// The PIO controller model as the chip's register description gives it.
#include <gtest/gtest.h>

#include <vector>

#include "board/board.h"
#include "capture_fakes.h"

using namespace capture_test;
using sim::Pio;
using namespace sim::pio_reg;

namespace {

constexpr std::uint32_t bit(unsigned n)
{
    return 1u << n;
}

struct PioTest : ::testing::Test {
    Bench b;
    Pio& pio = b.pio;
    void clock_on() { b.clocks.pcsr |= bit(2); }
};

TEST_F(PioTest, ResetStateIsInputsWithPullUps)
{
    EXPECT_EQ(pio.peek(PIO_PSR), 0xFFFFFFFFu);
    EXPECT_EQ(pio.peek(PIO_OSR), 0u);
    EXPECT_EQ(pio.peek(PIO_PUSR), 0u);  // 0: pull-up on
    EXPECT_EQ(pio.levels(), 0xFFFFFFFFu);
}

TEST_F(PioTest, LevelComesFromItsStrongestDriver)
{
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
        int external;  // -1 released
        bool level;
    };
    const std::vector<Case> cases = {
        {"pull-up alone", {}, -1, true},
        {"pull-up off, nothing drives: the line keeps its level", {{PIO_PUDR, bit(5)}}, -1, true},
        {"external driver beats the pull-up", {}, 0, false},
        {"output low beats the pull-up", {{PIO_CODR, bit(5)}, {PIO_OER, bit(5)}}, -1, false},
        {"output high beats an external low", {{PIO_SODR, bit(5)}, {PIO_OER, bit(5)}}, 0, true},
        {"output data without output enable drives nothing", {{PIO_CODR, bit(5)}}, 1, true},
        {"multi-drive high releases the line", {{PIO_MDER, bit(5)}, {PIO_SODR, bit(5)}, {PIO_OER, bit(5)}}, 0, false},
        {"multi-drive low pulls down", {{PIO_MDER, bit(5)}, {PIO_CODR, bit(5)}, {PIO_OER, bit(5)}}, 1, false},
        {"line given to a peripheral ignores the PIO output",
            {{PIO_CODR, bit(5)}, {PIO_OER, bit(5)}, {PIO_PDR, bit(5)}}, -1, true},
    };
    for (const auto& c : cases) {
        pio.reset();
        pio.drive_external(5, c.external);
        for (auto [offset, value] : c.writes) pio.write(offset, value);
        EXPECT_EQ(pio.level(5), c.level) << c.what;
    }
}

TEST_F(PioTest, FloatingLineKeepsTheLevelLastDriven)
{
    pio.write(PIO_PUDR, bit(5));
    pio.drive_external(5, 0);
    pio.drive_external(5, sim::Lines::RELEASED);
    EXPECT_FALSE(pio.level(5));
    pio.write(PIO_PUER, bit(5));
    EXPECT_TRUE(pio.level(5));
}

TEST_F(PioTest, PeripheralRoutingFollowsPdrAndAbsr)
{
    pio.write(PIO_ASR, bit(18));
    EXPECT_FALSE(pio.peripheral_owns(18, 'A')) << "still under PIO control";
    pio.write(PIO_PDR, bit(18));
    EXPECT_TRUE(pio.peripheral_owns(18, 'A'));
    EXPECT_FALSE(pio.peripheral_owns(18, 'B'));
    pio.write(PIO_BSR, bit(18));
    EXPECT_TRUE(pio.peripheral_owns(18, 'B'));
    EXPECT_EQ(pio.peek(PIO_ABSR), bit(18));
    // A peripheral's output counts only on a line it owns.
    pio.peripheral_output(18, 'A', false);
    EXPECT_TRUE(pio.level(18)) << "pulled up while B owns the line";
    pio.write(PIO_ASR, bit(18));
    EXPECT_FALSE(pio.level(18));
}

TEST_F(PioTest, OdsrWritesOnlyLinesEnabledInOwsr)
{
    pio.write(PIO_OWER, bit(1) | bit(2));
    pio.write(PIO_ODSR, bit(0) | bit(1));
    EXPECT_EQ(pio.peek(PIO_ODSR), bit(1));
    pio.write(PIO_OWDR, bit(1));
    pio.write(PIO_ODSR, 0);
    EXPECT_EQ(pio.peek(PIO_ODSR), bit(1));
}

TEST_F(PioTest, ChangeStatusIsClearedByReadingButNotByPeek)
{
    clock_on();
    pio.drive_external(17, 0);
    EXPECT_EQ(pio.peek(PIO_ISR), bit(17));
    EXPECT_EQ(pio.peek(PIO_ISR), bit(17)) << "peek must not clear";
    EXPECT_EQ(pio.read(PIO_ISR), bit(17));
    EXPECT_EQ(pio.read(PIO_ISR), 0u);
    // A change back and forth between two reads still shows as a change.
    pio.drive_external(17, 1);
    pio.drive_external(17, 0);
    EXPECT_EQ(pio.read(PIO_ISR), bit(17));
}

TEST_F(PioTest, ChangeInterruptIsTheLevelOfIsrAndImrOnSource2)
{
    clock_on();
    pio.write(PIO_IER, bit(17));
    EXPECT_FALSE(b.irq.line(2));
    pio.drive_external(3, 0);  // a line whose interrupt is disabled
    EXPECT_FALSE(b.irq.line(2));
    pio.drive_external(17, 0);
    EXPECT_TRUE(b.irq.line(2));
    pio.read(PIO_ISR);
    EXPECT_FALSE(b.irq.line(2));
    pio.drive_external(17, 1);
    EXPECT_TRUE(b.irq.line(2));
    pio.write(PIO_IDR, bit(17));
    EXPECT_FALSE(b.irq.line(2)) << "masking drops the line";
    EXPECT_EQ(pio.peek(PIO_IMR), 0u);
}

TEST_F(PioTest, InputLogicNeedsTheControllerClock)
{
    pio.write(PIO_IER, bit(17));
    pio.drive_external(17, 0);
    EXPECT_EQ(pio.read(PIO_ISR), 0u) << "no change detection without the clock";
    EXPECT_EQ(pio.read(PIO_PDSR), 0u) << "PDSR is not sampled without the clock";
    EXPECT_FALSE(b.irq.line(2));
    clock_on();
    EXPECT_EQ(pio.read(PIO_PDSR) & bit(17), 0u);
    EXPECT_EQ(pio.read(PIO_PDSR) & bit(16), bit(16));
    pio.drive_external(17, 1);
    EXPECT_TRUE(b.irq.line(2));
    EXPECT_EQ(pio.read(PIO_PDSR) & bit(17), bit(17));
    // Outputs work without the clock.
    b.clocks.pcsr = 0;
    pio.write(PIO_CODR, bit(3));
    pio.write(PIO_OER, bit(3));
    EXPECT_FALSE(pio.level(3));
}

TEST_F(PioTest, WatchersSeeEachLevelChangeOnce)
{
    std::vector<std::pair<unsigned, bool>> seen;
    const sim::Subscription watching = pio.watch([&](unsigned line, bool level) { seen.emplace_back(line, level); });
    pio.write(PIO_SODR, bit(10));
    pio.write(PIO_OER, bit(10));  // already high through the pull-up: no change
    pio.write(PIO_CODR, bit(10) | bit(11));
    pio.write(PIO_CODR, bit(10));
    pio.write(PIO_SODR, bit(10));
    const std::vector<std::pair<unsigned, bool>> expected = {{10, false}, {10, true}};
    EXPECT_EQ(seen, expected);
}

TEST_F(PioTest, WritesToReadOnlyRegistersAreReported)
{
    pio.write(PIO_PSR, 0);
    pio.write(PIO_ISR, 0);
    EXPECT_EQ(b.log.faults.size(), 2u);
    EXPECT_EQ(pio.peek(PIO_PSR), 0xFFFFFFFFu);
}

}  // namespace

namespace {

// The activity light follows every USB interrupt: thousands of changes a second
// must not flood the log (nor grow the run's memory), while slow changes are all
// logged as they happen.
TEST(BoardLeds, QuickChangesAreCountedNotLoggedEach)
{
    Bench b;
    b.clocks.pcsr |= bit(2);
    sim::Board board(b.pio, b.log);
    board.set_clock(&b.sched);
    b.pio.write(PIO_PER, bit(1));
    b.pio.write(PIO_SODR, bit(1));  // dark to begin with
    b.pio.write(PIO_OER, bit(1));
    b.log.infos.clear();

    auto toggle_for = [&](sim::Cycle period, unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            b.pio.write(i % 2 == 0 ? PIO_CODR : PIO_SODR, bit(1));
            b.sched.run_cycles(period);
        }
    };
    toggle_for(480'000, 20);  // every 10 ms: each change logged
    EXPECT_EQ(b.log.infos.size(), 20u);

    b.log.infos.clear();
    toggle_for(2'400, 40'000);  // every 50 us for 2 s
    EXPECT_EQ(board.led_change_count(), 40'020u);
    EXPECT_GE(b.log.infos.size(), 2u);
    EXPECT_LE(b.log.infos.size(), 4u) << "one line to start, then one a second";
    for (const auto& l : b.log.infos) EXPECT_NE(l.find("LED 1"), std::string::npos) << l;
}

}  // namespace
