// The simulator core: memory map and remap, the AIC, PMC/CKGR, WDT, PIT and DBGU
// models, time keeping (the scheduler on the chip and on its own) and the register-access
// trace.
#include "chip/idle_watch.h"
#include "chip/mc.h"
#include "chip/pit.h"
#include "chip/pmc.h"
#include "chip/rstc.h"
#include "chip/rtt.h"
#include "chip/scheduler.h"
#include "chip/wdt.h"
#include "cpu_support.h"

#include <set>

using namespace cpu_test;
using sim::Reg;
using sim::StopReason;

namespace {

constexpr std::uint32_t AIC = 0xFFFFF000, PMC = 0xFFFFFC00, WDT = 0xFFFFFD40, PIT = 0xFFFFFD30;

// ---------------------------------------------------------------- memory map

TEST(MemoryMap, RemapAliasesTheSramFromTheNextInstruction)
{
    sim::Config cfg;
    cfg.record_trace = true;
    auto s = load_programs(cfg);
    const std::uint32_t flash0 = s->read32(0x00100000);
    start_at(*s, "t_remap");
    ASSERT_EQ(s->run_cycles(10'000), StopReason::ProgramExited);
    EXPECT_EQ(s->reg(Reg::R3), flash0) << "flash at 0 after reset";
    EXPECT_EQ(s->reg(Reg::R6), 0xA5A55A5Au) << "the load right after the MC_RCR store sees the SRAM";
    EXPECT_EQ(s->reg(Reg::R7), flash0) << "a second remap command maps the flash back";
    EXPECT_FALSE(s->chip().sram_at_zero());
    std::size_t rcr_writes = 0;
    for (const auto& e : s->trace()) rcr_writes += e.write && e.address == 0xFFFFFF00 && e.value == 1;
    EXPECT_EQ(rcr_writes, 2u);
}

TEST(MemoryMap, AliasSharesTheBytesBothWays)
{
    auto s = load_programs();
    s->write32(0xFFFFFF00, 1);  // MC_RCR
    ASSERT_TRUE(s->chip().sram_at_zero());
    s->write32(0x00200010, 0x11223344);
    EXPECT_EQ(s->read32(0x10), 0x11223344u);
    s->write32(0x20, 0x55667788);
    EXPECT_EQ(s->read32(0x00200020), 0x55667788u);
    EXPECT_THROW(s->read32(0x00010000), sim::SimError) << "the SRAM alias is 64 KiB";
}

TEST(MemoryMap, ResetBringsTheFlashBackToZero)
{
    auto s = load_programs();
    s->write32(0xFFFFFF00, 1);
    s->reset();
    EXPECT_FALSE(s->chip().sram_at_zero());
    EXPECT_EQ(s->read32(0), s->read32(0x00100000));
    EXPECT_EQ(s->reg(Reg::PC), 0u);
    EXPECT_EQ(s->reg(Reg::CPSR) & 0xFFu, 0xD3u) << "Supervisor, IRQ and FIQ masked";
}

// Code in the flash changed from outside between runs (GDB's memory writes, its flash
// loads) runs as it is now, at the flash's own address and at its alias at 0.
TEST(MemoryMap, FlashCodeWrittenFromOutsideRunsAsItIsNow)
{
    constexpr std::uint32_t MOV_R0_1 = 0xE3A00001, MOV_R0_2 = 0xE3A00002, B_BACK = 0xEAFFFFFD;
    for (const std::uint32_t at : {0x00000000u, 0x00100000u}) {
        SCOPED_TRACE(at);
        sim::Simulator s;
        s.load_words({MOV_R0_1, B_BACK});
        ASSERT_EQ(s.run_cycles(1000), StopReason::CyclesDone);
        ASSERT_EQ(s.reg(Reg::R0), 1u);
        s.write32(at, MOV_R0_2);
        ASSERT_EQ(s.run_cycles(1000), StopReason::CyclesDone);
        EXPECT_EQ(s.reg(Reg::R0), 2u) << "the loop ran its old first instruction";
    }
}

TEST(MemoryMap, ImageLargerThanTheFlashIsRefused)
{
    sim::Simulator s;
    EXPECT_THROW(s.load_bytes(std::vector<std::uint8_t>(sim::FLASH_SIZE + 1)), sim::SimError);
    EXPECT_NO_THROW(s.load_bytes(std::vector<std::uint8_t>(sim::FLASH_SIZE)));
}

// ---------------------------------------------------------------- AIC

struct AicBench {
    std::unique_ptr<sim::Simulator> s = load_programs();
    sim::Aic& aic = s->chip().aic();
    void configure(unsigned src, unsigned prio, bool edge)
    {
        aic.write(sim::aic_reg::AIC_SMR + 4 * src, prio | (edge ? 0x20u : 0u));
        aic.write(sim::aic_reg::AIC_SVR + 4 * src, 0x1000 + src);
        aic.write(sim::aic_reg::AIC_IECR, 1u << src);
    }
    std::uint32_t ivr_read() { return aic.read(sim::aic_reg::AIC_IVR); }
    void ivr_write() { aic.write(sim::aic_reg::AIC_IVR, 0); }
    void eoi() { aic.write(sim::aic_reg::AIC_EOICR, 0); }
    void line(unsigned src, bool level) { s->chip().set_irq_line(src, level); }
    AicBench() { aic.write(sim::aic_reg::AIC_SPU, 0xDEAD); }
};

TEST(Aic, HighestPriorityFirstAndLowerOnesWaitForEndOfInterrupt)
{
    AicBench b;
    b.configure(8, 2, true);
    b.configure(11, 5, true);
    b.line(8, true);
    b.line(11, true);
    ASSERT_TRUE(b.aic.nirq());
    EXPECT_EQ(b.ivr_read(), 0x100Bu) << "priority 5 before priority 2";
    EXPECT_FALSE(b.aic.nirq()) << "nothing above the level being served";
    EXPECT_EQ(b.aic.peek(sim::aic_reg::AIC_ISR), 11u);
    b.eoi();
    ASSERT_TRUE(b.aic.nirq()) << "the lower one once the level is popped";
    EXPECT_EQ(b.ivr_read(), 0x1008u);
    b.eoi();
    EXPECT_FALSE(b.aic.nirq());
    EXPECT_EQ(b.aic.stack_depth(), 0u);
}

TEST(Aic, EqualPrioritiesGoByLowestSourceNumber)
{
    AicBench b;
    b.configure(2, 3, true);
    b.configure(8, 3, true);
    b.line(8, true);
    b.line(2, true);
    EXPECT_EQ(b.ivr_read(), 0x1002u);
}

TEST(Aic, HigherPriorityNestsIntoALowerOne)
{
    AicBench b;
    b.configure(8, 0, true);
    b.configure(11, 2, true);
    b.line(8, true);
    EXPECT_EQ(b.ivr_read(), 0x1008u);
    b.line(11, true);
    ASSERT_TRUE(b.aic.nirq()) << "priority 2 interrupts the priority-0 handler";
    EXPECT_EQ(b.ivr_read(), 0x100Bu);
    EXPECT_EQ(b.aic.stack_depth(), 2u);
    b.configure(2, 0, true);
    b.line(2, true);
    EXPECT_FALSE(b.aic.nirq()) << "an equal priority does not nest";
    b.eoi();
    b.eoi();
    EXPECT_TRUE(b.aic.nirq()) << "it runs once both levels are done";
}

TEST(Aic, ProtectModeOnlyTheIvrWriteAcknowledges)
{
    AicBench b;
    b.aic.write(sim::aic_reg::AIC_DCR, 1);
    b.configure(8, 4, true);
    b.line(8, true);
    EXPECT_EQ(b.ivr_read(), 0x1008u);
    EXPECT_TRUE(b.aic.nirq()) << "a read alone changes nothing";
    EXPECT_EQ(b.aic.stack_depth(), 0u);
    EXPECT_EQ(b.aic.peek(sim::aic_reg::AIC_IPR), 1u << 8);
    b.ivr_write();
    EXPECT_FALSE(b.aic.nirq());
    EXPECT_EQ(b.aic.stack_depth(), 1u);
    EXPECT_EQ(b.aic.peek(sim::aic_reg::AIC_IPR), 0u) << "the edge is taken by the write";
}

TEST(Aic, PeekOfIvrNeverChangesState)
{
    for (std::uint32_t dcr : {0u, 1u}) {
        SCOPED_TRACE(dcr);
        AicBench b;
        b.aic.write(sim::aic_reg::AIC_DCR, dcr);
        b.configure(8, 4, true);
        b.line(8, true);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(b.aic.peek(sim::aic_reg::AIC_IVR), 0x1008u);
        EXPECT_EQ(b.s->read32(AIC + sim::aic_reg::AIC_IVR), 0x1008u) << "the debugger's read";
        EXPECT_TRUE(b.aic.nirq());
        EXPECT_EQ(b.aic.stack_depth(), 0u);
        EXPECT_EQ(b.aic.peek(sim::aic_reg::AIC_IPR), 1u << 8);
    }
}

TEST(Aic, LevelAndEdgeTriggering)
{
    // Internal sources: SRCTYPE x0 follows the level, x1 latches the rising edge.
    AicBench b;
    b.configure(8, 1, false);  // level
    b.configure(9, 1, true);  // edge
    b.line(8, true);
    b.line(9, true);
    b.line(9, false);
    EXPECT_EQ(b.aic.peek(sim::aic_reg::AIC_IPR), (1u << 8) | (1u << 9)) << "the edge stays latched";
    b.aic.write(sim::aic_reg::AIC_ICCR, (1u << 8) | (1u << 9));
    EXPECT_EQ(b.aic.peek(sim::aic_reg::AIC_IPR), 1u << 8) << "ICCR clears an edge, not a level";
    b.aic.write(sim::aic_reg::AIC_ISCR, (1u << 8) | (1u << 9));
    EXPECT_EQ(b.aic.peek(sim::aic_reg::AIC_IPR), (1u << 8) | (1u << 9));
    b.line(8, false);
    EXPECT_EQ(b.aic.peek(sim::aic_reg::AIC_IPR), 1u << 9) << "the level source follows its line";
    EXPECT_EQ(b.ivr_read(), 0x1009u);
    EXPECT_EQ(b.aic.peek(sim::aic_reg::AIC_IPR), 0u) << "acknowledge clears the edge";
}

TEST(Aic, ExternalSourcesTypes)
{
    const struct {
        unsigned srctype;
        bool idle_line;
        bool active_line;
        bool edge;
    } cases[] = {
        {0, true, false, false},  // low level
        {1, true, false, true},  // falling edge
        {2, false, true, false},  // high level
        {3, false, true, true},  // rising edge
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.srctype);
        AicBench b;
        b.line(30, c.idle_line);
        b.aic.write(sim::aic_reg::AIC_SMR + 4 * 30, 1 | (c.srctype << 5));
        b.aic.write(sim::aic_reg::AIC_IECR, 1u << 30);
        EXPECT_FALSE(b.aic.nirq());
        b.line(30, c.active_line);
        EXPECT_TRUE(b.aic.nirq());
        b.line(30, c.idle_line);
        EXPECT_EQ(b.aic.nirq(), c.edge) << "only an edge survives the line going back";
    }
}

TEST(Aic, SpuriousWhenTheSourceDropsBeforeTheIvrRead)
{
    AicBench b;
    b.configure(8, 3, false);
    b.line(8, true);
    ASSERT_TRUE(b.aic.nirq());
    b.line(8, false);
    EXPECT_EQ(b.ivr_read(), 0xDEADu) << "AIC_SPU";
    EXPECT_EQ(b.aic.stack_depth(), 1u) << "the current level (none) is pushed for the EOICR to pop";
    b.eoi();  // the spurious handler's AIC_EOICR
    EXPECT_EQ(b.aic.stack_depth(), 0u);
    EXPECT_FALSE(b.aic.nirq());
}

TEST(Aic, EightLevelStackFillsAndEmpties)
{
    AicBench b;
    for (unsigned prio = 0; prio < 8; ++prio) {
        b.configure(2 + prio, prio, true);
        b.line(2 + prio, true);
        ASSERT_EQ(b.ivr_read(), 0x1002u + prio);
    }
    EXPECT_EQ(b.aic.stack_depth(), 8u);
    EXPECT_EQ(b.aic.current_level(), 7);
    for (int i = 0; i < 8; ++i) b.eoi();
    EXPECT_EQ(b.aic.stack_depth(), 0u);
    EXPECT_TRUE(b.s->faults().empty());
}

TEST(Aic, DisabledSourceStaysPendingWithoutInterrupt)
{
    AicBench b;
    b.configure(8, 3, true);
    b.aic.write(sim::aic_reg::AIC_IDCR, 1u << 8);
    b.line(8, true);
    EXPECT_FALSE(b.aic.nirq());
    EXPECT_EQ(b.aic.peek(sim::aic_reg::AIC_IPR), 1u << 8);
    EXPECT_EQ(b.aic.peek(sim::aic_reg::AIC_CISR), 0u);
    b.aic.write(sim::aic_reg::AIC_IECR, 1u << 8);
    EXPECT_EQ(b.aic.peek(sim::aic_reg::AIC_CISR), 2u) << "NIRQ";
}

// ---------------------------------------------------------------- PMC, time

// Runs the idle loop until `pred`; returns the simulated time it became true.
sim::Picos time_until(sim::Simulator& s, const std::function<bool()>& pred)
{
    EXPECT_EQ(s.run_until(pred, 10'000'000), StopReason::Condition);
    return s.now();
}

constexpr sim::Picos SLOW_CYCLE = 1'000'000'000'000ull / 32768;

TEST(Pmc, OscillatorAndPllBecomeReadyAfterTheirStartUpTimes)
{
    auto s = load_programs();
    start_at(*s, "t_idle");
    auto sr = [&] { return s->read32(PMC + sim::pmc_reg::PMC_SR); };
    EXPECT_EQ(sr(), sim::pmc_reg::MCKRDY) << "reset: only MCKRDY";
    const sim::Picos t0 = s->now();
    s->write32(PMC + sim::pmc_reg::CKGR_MOR, 0x4001);  // OSCOUNT = 64
    const sim::Picos mosc = time_until(*s, [&] { return (sr() & sim::pmc_reg::MOSCS) != 0; }) - t0;
    EXPECT_GE(mosc, 512 * SLOW_CYCLE);
    EXPECT_LT(mosc, 520 * SLOW_CYCLE);
    const sim::Picos t1 = s->now();
    s->write32(PMC + sim::pmc_reg::CKGR_PLLR, 0x1048100E);  // PLLCOUNT = 16
    EXPECT_EQ(sr() & sim::pmc_reg::LOCK, 0u);
    const sim::Picos lock = time_until(*s, [&] { return (sr() & sim::pmc_reg::LOCK) != 0; }) - t1;
    EXPECT_GE(lock, 16 * SLOW_CYCLE);
    EXPECT_LT(lock, 24 * SLOW_CYCLE);
}

TEST(Pmc, MasterClockFollowsMckrOnceMckrdyRises)
{
    auto s = load_programs();
    start_at(*s, "t_idle");
    auto sr = [&] { return s->read32(PMC + sim::pmc_reg::PMC_SR); };
    s->write32(PMC + sim::pmc_reg::CKGR_MOR, 0x4001);
    time_until(*s, [&] { return (sr() & sim::pmc_reg::MOSCS) != 0; });
    s->write32(PMC + sim::pmc_reg::CKGR_PLLR, 0x1048100E);
    time_until(*s, [&] { return (sr() & sim::pmc_reg::LOCK) != 0; });
    const struct {
        std::uint32_t mckr;
        std::uint64_t hz;
    } steps[] = {
        {0x04, 16384},  // slow clock / 2
        {0x07, 18'432'000ull * 73 / 14 / 2},  // PLL / 2: 48.05 MHz
        {0x01, 18'432'000},  // main clock
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.mckr);
        s->write32(PMC + sim::pmc_reg::PMC_MCKR, st.mckr);
        EXPECT_EQ(sr() & sim::pmc_reg::MCKRDY, 0u);
        const sim::Picos before = s->now();
        time_until(*s, [&] { return (sr() & sim::pmc_reg::MCKRDY) != 0; });
        EXPECT_GE(s->now() - before, 2 * SLOW_CYCLE);
        EXPECT_EQ(s->mck_hz(), st.hz);
    }
}

TEST(Pmc, PllWithoutTheMainOscillatorNeverLocks)
{
    auto s = load_programs();
    start_at(*s, "t_idle");
    s->write32(PMC + sim::pmc_reg::CKGR_PLLR, 0x1048100E);
    s->run_for_seconds(0.01);
    EXPECT_EQ(s->read32(PMC + sim::pmc_reg::PMC_SR) & sim::pmc_reg::LOCK, 0u);
    EXPECT_FALSE(s->faults().empty()) << "the misuse is reported";
}

TEST(Pmc, PeripheralClockGates)
{
    auto s = load_programs();
    auto& clocks = s->chip();
    EXPECT_TRUE(clocks.peripheral_clock(sim::pid::SYSC)) << "always clocked";
    EXPECT_FALSE(clocks.peripheral_clock(sim::pid::SSC));
    s->write32(PMC + sim::pmc_reg::PMC_PCER, (1u << sim::pid::SSC) | (1u << sim::pid::UDP));
    EXPECT_TRUE(clocks.peripheral_clock(sim::pid::SSC));
    s->write32(PMC + sim::pmc_reg::PMC_PCDR, 1u << sim::pid::SSC);
    EXPECT_FALSE(clocks.peripheral_clock(sim::pid::SSC));
    EXPECT_EQ(s->read32(PMC + sim::pmc_reg::PMC_PCSR), 1u << sim::pid::UDP);
    EXPECT_EQ(clocks.usb_clock_hz(), 0u) << "no UDP system clock, no PLL";
}

TEST(Time, CyclesAndPicosecondsConvertWithoutDrift)
{
    auto s = load_programs();
    auto& sched = s->chip().scheduler();
    for (std::uint64_t hz : {32'768ull, 48'054'857ull, 18'432'000ull}) {
        SCOPED_TRACE(hz);
        sched.set_mck(hz);
        const sim::Cycle c0 = sched.cycles();
        const sim::Picos t0 = sched.now();
        // One second from here is exactly `hz` cycles; any instant maps to its first cycle.
        EXPECT_EQ(sched.first_cycle_at_or_after(t0 + 1'000'000'000'000ull) - c0, hz);
        EXPECT_EQ(sched.picos_at(c0 + hz) - t0, 1'000'000'000'000ull);
        const sim::Picos odd = t0 + 123'456'789;
        const sim::Cycle c = sched.first_cycle_at_or_after(odd);
        EXPECT_GE(sched.picos_at(c), odd);
        EXPECT_LT(sched.picos_at(c - 1), odd);
        s->run_cycles(1000);
    }
}

// The chip converts with estimates and corrections; every answer must be the exact floor
// of cycles x 10^12 / MCK, forwards, backwards and after long jumps, and every instant's
// first cycle the exact ceiling the other way.
TEST(Time, CycleToTimeConversionIsExactInEveryOrder)
{
    auto s = load_programs();
    auto& sched = s->chip().scheduler();
    __extension__ typedef unsigned __int128 u128;
    std::uint64_t seed = 12345;
    auto next = [&] { return seed = seed * 6364136223846793005ull + 1442695040888963407ull; };
    for (std::uint64_t hz : {32'768ull, 48'054'857ull, 18'432'000ull, 55'296'000ull}) {
        SCOPED_TRACE(hz);
        s->run_cycles(100);
        sched.set_mck(hz + 1);
        sched.set_mck(hz);  // a change of MCK: its time base is this cycle
        const sim::Cycle c0 = sched.cycles();
        const sim::Picos t0 = sched.now();
        auto expect = [&](sim::Cycle c) {
            return t0 + static_cast<sim::Picos>(static_cast<u128>(c - c0) * 1'000'000'000'000ull / hz);
        };
        sim::Cycle c = c0;
        for (int i = 0; i < 20'000; ++i) {
            const std::uint64_t r = next();
            switch (r % 4) {
            case 0: c += (r >> 8) % 64; break;  // the next poll
            case 1: c += (r >> 8) % (1u << 22); break;  // past the memo's reach
            case 2: c = c0 + ((r >> 8) % (c - c0 + 1)); break;  // back
            default: c += (r >> 8) % (1ull << 40); break;  // hours later
            }
            ASSERT_EQ(sched.picos_at(c), expect(c)) << c - c0;
        }
        for (sim::Cycle n : {0ull, 1ull, 7ull, 1000ull, 1ull << 21}) {
            const sim::Cycle at = sched.cycles();
            EXPECT_EQ(sched.cycles_to_picos(n), expect(at + n) - expect(at)) << n;
        }
        // And back: an instant's first cycle, the exact ceiling of (t - t0) x MCK / 10^12,
        // for instants near and far, on a cycle and just before one.
        auto first_cycle = [&](sim::Picos t) {
            const u128 num = static_cast<u128>(t - t0) * hz;
            return c0 + static_cast<sim::Cycle>((num + 1'000'000'000'000ull - 1) / 1'000'000'000'000ull);
        };
        for (int i = 0; i < 20'000; ++i) {
            const std::uint64_t r = next();
            const int shift = static_cast<int>((r >> 3) % 62);  // up to about 53 days on
            sim::Picos t = t0 + ((r >> 8) & ((1ull << shift) - 1));
            if (r & 1) {
                t = sched.picos_at(first_cycle(t));
                if ((r & 2) && t > t0) --t;
            }
            ASSERT_EQ(sched.first_cycle_at_or_after(t), first_cycle(t)) << t - t0;
        }
    }
}

TEST(Time, EventsRunInTimeOrderThenInOrderOfScheduling)
{
    auto s = load_programs();
    start_at(*s, "t_idle");
    auto& sched = s->chip().scheduler();
    std::vector<int> order;
    std::vector<sim::Cycle> at;
    const sim::Cycle c0 = sched.cycles();
    sched.after_cycles(300, [&] {
        order.push_back(2);
        at.push_back(sched.cycles());
    });
    sched.after_cycles(100, [&] {
        order.push_back(1);
        at.push_back(sched.cycles());
    });
    sched.after_cycles(300, [&] { order.push_back(3); });
    const auto dropped = sched.after_cycles(200, [&] { order.push_back(99); });
    sched.cancel(dropped);
    s->run_cycles(1000);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    ASSERT_EQ(at.size(), 2u);
    EXPECT_GE(at[0], c0 + 100);
    EXPECT_LT(at[0], c0 + 110) << "at the first block boundary after the event's time";
    EXPECT_GE(at[1], c0 + 300);
}

// The scheduler on a clock of its own, as the models' benches drive it: each event at
// the first cycle at or after its time, an event that drives the clock itself, and the
// clock never going back.
TEST(Time, SchedulerDrivenWithoutTheCpu)
{
    sim::EventScheduler sched(48'000'000);  // 20833.3 ps a cycle
    std::vector<std::pair<int, sim::Cycle>> ran;
    auto note = [&](int tag) { return [&, tag] { ran.emplace_back(tag, sched.cycles()); }; };
    sched.at(50'000, note(2));  // between cycles 2 and 3
    sched.at(20'834, note(1));  // just after cycle 1
    sched.at(50'000, note(3));
    sched.at(1'000'000, [&] {
        ran.emplace_back(4, sched.cycles());
        sched.run_for(1'000'000);  // a driver that waits inside an event
        ran.emplace_back(5, sched.cycles());
    });
    sched.at(1'500'000, note(6));
    sched.cancel(sched.at(100'000, note(99)));
    sched.run_to_cycle(10);
    EXPECT_EQ(sched.cycles(), 10u);
    sched.run_to(3'000'000);
    EXPECT_EQ(ran, (std::vector<std::pair<int, sim::Cycle>>{{1, 2}, {2, 3}, {3, 3}, {4, 48}, {6, 72}, {5, 96}}));
    EXPECT_EQ(sched.cycles(), 144u) << "3 us";
    sched.run_to_cycle(100);
    EXPECT_EQ(sched.cycles(), 144u) << "never back";

    bool flag = false;
    sched.after(1'000'000, [&] { flag = true; });
    EXPECT_FALSE(sched.run_until([&] { return flag; }, 500'000));
    EXPECT_EQ(sched.cycles(), 168u) << "up to the limit";
    EXPECT_TRUE(sched.run_until([&] { return flag; }, 10'000'000));
    EXPECT_EQ(sched.cycles(), 192u) << "stopped at the event that made it true";

    sched.after(1'000, [&] { flag = false; });
    sched.clear();  // a chip reset
    sched.run_for(1'000'000);
    EXPECT_TRUE(flag);
    EXPECT_EQ(sched.deadline(), ~sim::Cycle{0});
}

// A driver that waits inside an event: what it schedules meanwhile, before the events
// already pending, runs at its own cycle, also after a cancel in between.
TEST(Time, AnEventThatDrivesTheClockRunsWhatItSchedulesOnTime)
{
    sim::EventScheduler sched(48'000'000);
    std::vector<std::pair<int, sim::Cycle>> ran;
    sched.at(2'000'000, [&] { ran.emplace_back(3, sched.cycles()); });
    const auto dropped = sched.at(2'500'000, [&] { ran.emplace_back(99, sched.cycles()); });
    sched.at(100'000, [&] {
        ran.emplace_back(1, sched.cycles());
        sched.cancel(dropped);
        sched.at(sched.now() + 500'000, [&] { ran.emplace_back(2, sched.cycles()); });
        sched.run_for(1'000'000);
    });
    sched.run_to(3'000'000);
    EXPECT_EQ(ran, (std::vector<std::pair<int, sim::Cycle>>{{1, 5}, {2, 29}, {3, 96}}));
}

// Events given as a plain function and its argument keep their place among the others:
// time order, then the order of scheduling; a cancelled one never runs; one scheduled
// from inside an event runs when due. The deadline follows the earliest event, whichever
// kind it is and in whatever order the events came.
TEST(Time, PlainFunctionEventsRunInTheSameOrderAsTheOthers)
{
    struct Tagged {
        std::vector<int>* ran;
        int tag;
    };
    const auto plain = [](void* p) {
        auto* t = static_cast<Tagged*>(p);
        t->ran->push_back(t->tag);
    };
    for (bool plain_first : {false, true}) {
        SCOPED_TRACE(plain_first ? "plain events first" : "plain events second");
        sim::EventScheduler sched(48'000'000);
        std::vector<int> ran;
        Tagged a{&ran, 1}, b{&ran, 2}, late{&ran, 7}, dropped{&ran, 99}, nested{&ran, 5};
        auto fn = [&](int tag) { return [&ran, tag] { ran.push_back(tag); }; };
        if (plain_first) {
            sched.at(100'000, plain, &a);
            sched.at(100'000, fn(2));
        } else {
            sched.at(100'000, fn(1));
            sched.at(100'000, plain, &b);
        }
        const sim::Cycle at_100ns = sched.deadline();
        sched.at(400'000, plain, &late);
        EXPECT_EQ(sched.deadline(), at_100ns) << "a later event leaves the deadline";
        sched.cancel(sched.at(50'000, plain, &dropped));
        EXPECT_EQ(sched.deadline(), at_100ns) << "the cancelled one no longer counts";
        sched.cancel(sched.at(300'000, plain, &dropped));
        sched.at(200'000, [&] {
            ran.push_back(3);
            sched.at(sched.now(), plain, &nested);  // due at once, after those already due
            sched.at(sched.now() + 100'000, fn(6));
        });
        sched.at(200'000, fn(4));
        sched.at(20'000, fn(0));
        EXPECT_EQ(sched.deadline(), sched.first_cycle_at_or_after(20'000)) << "an earlier event moves it";
        sched.run_to(1'000'000);
        EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
        EXPECT_EQ(sched.deadline(), ~sim::Cycle{0});
    }
    // On the chip, where the events due together run in one go: one cancels the next.
    auto s = load_programs();
    start_at(*s, "t_idle");
    auto& sched = s->chip().scheduler();
    std::vector<int> ran;
    Tagged second{&ran, 2}, third{&ran, 3};
    sim::Scheduler::Id id = 0;
    const sim::Picos t = sched.now() + sched.cycles_to_picos(100);
    sched.at(t, [&] {
        ran.push_back(1);
        sched.cancel(id);
    });
    id = sched.at(t, plain, &second);
    sched.at(t, plain, &third);
    s->run_cycles(1000);
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}

TEST(Time, IdleFastForwardLeavesTheRunAsItIs)
{
    struct Run {
        std::vector<std::string> trace;
        std::vector<std::pair<char, sim::Cycle>> console;
        sim::Cycle cycles, skipped;
        std::uint32_t count, polls;
    };
    const struct {
        const char* program;
        bool mostly_skipped;  // every pass the same: most of the run is skipped
    } cases[] = {
        {"t_ff", true}, {"t_ff_sram", false},  // each pass stores a new count into the SRAM
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        auto run = [&](bool fast_forward) {
            sim::Config cfg;
            cfg.record_trace = true;
            cfg.fast_forward_idle = fast_forward;
            auto s = load_programs(cfg);
            s->write32(0x00200208, 0);
            start_at(*s, c.program);
            EXPECT_EQ(s->run_cycles(200'000), StopReason::ProgramExited);
            Run r{s->trace_lines(), {}, s->cycles(), s->chip().fast_forwarded_cycles(), s->read32(0x00200200),
                s->read32(0x00200208)};
            for (const auto& ch : s->console()) r.console.emplace_back(ch.c, ch.cycle);
            return r;
        };
        const Run plain = run(false), fast = run(true);
        EXPECT_EQ(plain.count, 20u);
        EXPECT_EQ(plain.skipped, 0u);
        if (c.mostly_skipped)
            EXPECT_GT(fast.skipped, plain.cycles / 2) << "most of the run is polling";
        else
            EXPECT_GT(plain.polls, 100u);
        EXPECT_EQ(fast.cycles, plain.cycles);
        EXPECT_EQ(fast.trace, plain.trace);
        EXPECT_EQ(fast.console, plain.console);
        EXPECT_EQ(fast.count, plain.count);
        EXPECT_EQ(fast.polls, plain.polls);
    }
}

// The watch on a loop of 100-cycle passes: it verifies the loop, skips up to the next
// event, and is then broken before every pass until it rests. Skips that save fewer cycles
// than the watch looked at send it to rest longer each time; skips that save more keep
// its rests short.
TEST(Time, IdleWatchRestsLongerWhileItsSkipsDoNotPay)
{
    struct NoHost final : sim::cpu::Host {
        bool read(std::uint32_t, unsigned, std::uint32_t&) override { return false; }
        bool write(std::uint32_t, unsigned, std::uint32_t) override { return false; }
        bool fetch(std::uint32_t, unsigned, std::uint32_t&) override { return false; }
        bool swi(std::uint32_t, bool) override { return false; }
        void undefined(std::uint32_t, std::uint32_t, bool) override { }
        void unpredictable(const char*, std::uint32_t) override { }
        void watch_hit(std::uint32_t, unsigned, bool) override { }
    };
    constexpr std::uint32_t HEAD = 0x100;
    constexpr sim::Cycle PASS = 100;
    const struct {
        sim::Cycle event_in;  // from the verified pass to the next event
        std::vector<sim::Cycle> rests;
    } cases[] = {
        {300, {8192, 16384, 32768, 65536}},  // two passes skipped at a time
        {1'000'000, {8192, 8192, 8192, 8192}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event_in);
        NoHost host;
        sim::cpu::Arm7tdmi core(host);
        std::vector<std::uint8_t> sram(256);
        sim::IdleWatch watch(core, sram.data(), sram.size());
        std::uint64_t activity = 0;
        std::vector<sim::Cycle> rests;
        for (std::size_t round = 0; round < c.rests.size(); ++round) {
            core.cycles = std::max(core.cycles, watch.resume_at());
            for (int pass = 0; pass < 3; ++pass) {  // arm, log, verify
                core.cycles += PASS;
                watch.check(HEAD, activity, core.cycles + c.event_in);
            }
            ASSERT_GT(watch.skipped_cycles(), 0u);
            // The event, then an interrupt before every pass.
            for (int pass = 0; pass < 40 && !watch.resting(); ++pass) {
                core.cycles += PASS;
                watch.check(HEAD, ++activity, ~sim::Cycle{0});
            }
            ASSERT_TRUE(watch.resting());
            rests.push_back(watch.resume_at() - core.cycles);
        }
        EXPECT_EQ(rests, c.rests);
    }
}

// ---------------------------------------------------------------- WDT

TEST(Wdt, ModeRegisterTakesOneWriteAfterReset)
{
    auto s = load_programs();
    s->write32(WDT + sim::wdt_reg::WDT_MR, 0x00008000);  // WDDIS
    s->write32(WDT + sim::wdt_reg::WDT_MR, 0x3FFF2FFF);
    EXPECT_EQ(s->read32(WDT + sim::wdt_reg::WDT_MR), 0x00008000u);
    start_at(*s, "t_idle");
    s->run_for_seconds(20);
    EXPECT_EQ(s->read32(WDT + sim::wdt_reg::WDT_SR), 0u) << "disabled for good";
}

TEST(Wdt, ExpiryResetsTheChip)
{
    const struct {
        const char* name;
        std::uint32_t mr;
        double run_s;
    } cases[] = {
        {"left running from reset (16 s)", 0, 17.0},
        {"WDV = 16 ticks, then the reset value", 0x3FFF2010, 0.1},  // 17 x 128 slow clocks = 66 ms
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = load_programs();
        s->write32(0x00200000, 0);
        // The reset vector leads to t_count_resets: it counts starts in the first SRAM word.
        s->run_for_seconds(0.001);
        ASSERT_EQ(s->read32(0x00200000), 1u);
        if (c.mr) s->write32(WDT + sim::wdt_reg::WDT_MR, c.mr);
        s->write32(0xFFFFFF00, 1);  // remap, to see the reset undo it
        s->run_for_seconds(c.run_s);
        EXPECT_EQ(s->read32(0x00200000), 2u) << "one watchdog reset, a new start from the reset vector";
        bool logged = false;
        for (const auto& l : s->log_lines()) logged |= l.find("watchdog reset") != std::string::npos;
        EXPECT_TRUE(logged);
        EXPECT_EQ(s->read32(WDT + sim::wdt_reg::WDT_MR), 0x3FFF2FFFu) << "its registers reset";
        EXPECT_FALSE(s->chip().sram_at_zero());
    }
}

// A restart is permitted only while the counter is at or below WDD; one above it is an
// error (WDERR), with the interrupt when WDFIEN and a reset when WDRSTEN.
TEST(Wdt, RestartWindow)
{
    constexpr std::uint32_t AIC_IPR = AIC + 0x10C, RSTC_SR = 0xFFFFFD04, SYS_IRQ = 1u << 1;
    constexpr std::uint32_t WDFIEN = 1u << 12, WDRSTEN = 1u << 13, HALTS = 3u << 28;
    constexpr std::uint32_t WDV_16_WDD_10 = HALTS | (10u << 16) | 16u;
    constexpr double TICK = 128.0 / 32768;
    const struct {
        const char* name;
        std::uint32_t mr;  // 0: the reset value
        int ticks;  // whole ticks since the last restart when WDT_CR is written
        bool error, irq, reset;
    } cases[] = {
        {"counter above WDD", WDV_16_WDD_10, 5, true, false, false},
        {"counter above WDD, WDFIEN", WDV_16_WDD_10 | WDFIEN, 5, true, true, false},
        {"counter above WDD, WDRSTEN", WDV_16_WDD_10 | WDRSTEN, 5, true, false, true},
        {"counter at WDD", WDV_16_WDD_10 | WDFIEN | WDRSTEN, 6, false, false, false},
        {"counter below WDD", WDV_16_WDD_10 | WDFIEN | WDRSTEN, 7, false, false, false},
        {"reset values (WDD = WDV), at once", 0, 0, false, false, false},
        {"reset values (WDD = WDV), later", 0, 100, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = load_programs();
        s->write32(0x00200000, 0);
        s->run_for_seconds(0.001);  // the reset vector's count of starts: 1
        ASSERT_EQ(s->read32(0x00200000), 1u);
        if (c.mr) s->write32(WDT + sim::wdt_reg::WDT_MR, c.mr);
        s->run_for_seconds((c.ticks + 0.5) * TICK);  // mid-tick: the count is unambiguous
        s->write32(WDT + sim::wdt_reg::WDT_CR, 0xA5000001);
        s->run_for_seconds(0.001);
        EXPECT_EQ(s->read32(0x00200000), c.reset ? 2u : 1u) << "starts from the reset vector";
        if (c.reset) {
            EXPECT_EQ((s->read32(RSTC_SR) >> 8) & 7u, 2u) << "watchdog reset";
            continue;
        }
        EXPECT_EQ((s->read32(AIC_IPR) & SYS_IRQ) != 0, c.irq);
        EXPECT_EQ(s->read32(WDT + sim::wdt_reg::WDT_SR), c.error ? 2u : 0u) << "WDERR, and no WDUNF";
    }
}

TEST(Rstc, SoftwareResetNeedsTheKeyAndReportsItsCause)
{
    constexpr std::uint32_t RSTC = 0xFFFFFD00;
    auto s = load_programs();
    s->write32(0x00200000, 0);
    s->run_for_seconds(0.001);
    ASSERT_EQ(s->read32(0x00200000), 1u);
    EXPECT_EQ((s->read32(RSTC + sim::rstc_reg::RSTC_SR) >> 8) & 7u, 0u) << "power-up";
    s->write32(RSTC + sim::rstc_reg::RSTC_CR, 0x00000001);  // without the key
    s->run_for_seconds(0.001);
    EXPECT_EQ(s->read32(0x00200000), 1u);
    s->write32(RSTC + sim::rstc_reg::RSTC_CR, 0xA5000001);  // PROCRST
    s->run_for_seconds(0.001);
    EXPECT_EQ(s->read32(0x00200000), 2u) << "a new start from the reset vector";
    EXPECT_EQ((s->read32(RSTC + sim::rstc_reg::RSTC_SR) >> 8) & 7u, 3u) << "software reset";
    s->write32(WDT + sim::wdt_reg::WDT_MR, 0x3FFF2001);  // expires after 2 x 128 slow clocks
    s->run_for_seconds(0.02);
    EXPECT_EQ(s->read32(0x00200000), 3u);
    EXPECT_EQ((s->read32(RSTC + sim::rstc_reg::RSTC_SR) >> 8) & 7u, 2u) << "watchdog reset";
}

// ---------------------------------------------------------------- PIT

TEST(Pit, PeriodAndInterruptOnlyWhenEnabled)
{
    for (bool irq_enabled : {false, true}) {
        SCOPED_TRACE(irq_enabled);
        auto s = load_programs();
        start_at(*s, "t_idle");
        s->write32(AIC + sim::aic_reg::AIC_IECR, 1u << sim::pid::SYSC);
        s->write32(PIT + sim::pit_reg::PIT_MR, 9 | (1u << 24) | (irq_enabled ? 1u << 25 : 0u));
        const sim::Cycle c0 = s->cycles();
        ASSERT_EQ(
            s->run_until([&] { return s->read32(PIT + sim::pit_reg::PIT_SR) != 0; }, 10'000), StopReason::Condition);
        EXPECT_GE(s->cycles() - c0, 160u) << "(PIV + 1) x 16 MCK cycles";
        EXPECT_LT(s->cycles() - c0, 170u);
        EXPECT_EQ(s->chip().aic().nirq(), irq_enabled);
        s->chip().peripheral("PIT")->read(sim::pit_reg::PIT_PIVR);
        EXPECT_FALSE(s->chip().aic().nirq()) << "reading PIT_PIVR clears PITS";
    }
}

TEST(Rtt, IncrementsAtTheSlowClockOverRtpresAndInterruptsOnlyWhenEnabled)
{
    constexpr std::uint32_t RTT = 0xFFFFFD20;
    for (bool irq_enabled : {false, true}) {
        SCOPED_TRACE(irq_enabled);
        auto s = load_programs();
        start_at(*s, "t_idle");
        s->write32(AIC + sim::aic_reg::AIC_IECR, 1u << sim::pid::SYSC);
        s->write32(RTT + sim::rtt_reg::RTT_MR, 4 | (1u << 18) | (irq_enabled ? 1u << 17 : 0u));  // RTPRES 4, RTTRST
        const sim::Picos t0 = s->now();
        ASSERT_EQ(
            s->run_until([&] { return s->read32(RTT + sim::rtt_reg::RTT_VR) == 3; }, 100'000), StopReason::Condition);
        EXPECT_GE(s->now() - t0, 12 * SLOW_CYCLE);
        EXPECT_LE(s->now() - t0, 15 * SLOW_CYCLE + 15) << "seen within one pass of the idle loop (3 cycles)";
        EXPECT_EQ(s->chip().aic().nirq(), irq_enabled);
        // The clear crosses to the slow clock: two slow-clock cycles after the read. A
        // long prescaler keeps the next increment from setting RTTINC again meanwhile,
        // whatever the phase of the idle loop against the divider.
        s->write32(RTT + sim::rtt_reg::RTT_MR, 0x8000 | (irq_enabled ? 1u << 17 : 0u));
        EXPECT_EQ(s->chip().peripheral("RTT")->read(sim::rtt_reg::RTT_SR) & 2u, 2u) << "RTTINC";
        const sim::Picos read_at = s->now();
        EXPECT_EQ(s->chip().aic().nirq(), irq_enabled);
        ASSERT_EQ(
            s->run_until([&] { return (s->chip().peripheral("RTT")->peek(sim::rtt_reg::RTT_SR) & 2u) == 0; }, 100'000),
            StopReason::Condition);
        EXPECT_GE(s->now() - read_at, 2 * SLOW_CYCLE);
        EXPECT_LE(s->now() - read_at, 6 * SLOW_CYCLE + 6)
            << "seen within one pass of the idle loop (3 cycles) and the one it began in; + ps of rounding";
        EXPECT_FALSE(s->chip().aic().nirq()) << "reading RTT_SR clears it";
    }
}

// ---------------------------------------------------------------- DBGU

TEST(Dbgu, TransmitterIsPacedByTheBaudRate)
{
    const struct {
        const char* name;
        std::uint32_t mr, brgr;
        sim::Cycle bit_cycles, bits;
    } cases[] = {
        {"no parity, CD 1", 0x800, 1, 16, 10},
        {"even parity, CD 2", 0x000, 2, 32, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = load_programs();
        start_at(*s, "t_dbgu");
        s->set_reg(Reg::R9, c.mr);
        s->set_reg(Reg::R8, c.brgr);
        const sim::Cycle c0 = s->cycles();
        ASSERT_EQ(s->run_cycles(100'000), StopReason::ProgramExited);
        EXPECT_EQ(s->console_text(), "Hi!\n");
        EXPECT_EQ(s->console_text_on_pin(), "") << "PA10 is not handed to the DBGU";
        const auto& chars = s->console();
        ASSERT_EQ(chars.size(), 4u);
        const sim::Cycle frame = c.bit_cycles * c.bits;
        for (std::size_t i = 1; i < chars.size(); ++i) {
            EXPECT_GE(chars[i].cycle - chars[i - 1].cycle, frame);
            EXPECT_LT(chars[i].cycle - chars[i - 1].cycle, frame + 40);
        }
        EXPECT_GE(s->cycles() - chars.back().cycle, frame) << "TXEMPTY only after the last frame";
        EXPECT_GT(chars.front().cycle, c0);
    }
}

struct RoutedLines final : sim::Lines {
    bool routed = false;
    bool level(unsigned) const override { return true; }
    bool peripheral_owns(unsigned line, char p) const override { return routed && line == 10 && p == 'A'; }
    void drive_external(unsigned, int) override { }
    void peripheral_output(unsigned, char, bool) override { }
    sim::Subscription watch(std::function<void(unsigned, bool)>) override { return {}; }
};

TEST(Dbgu, CapturesWhetherEachCharacterReachedThePin)
{
    auto s = load_programs();
    RoutedLines lines;
    lines.routed = true;
    s->chip().set_lines(&lines);
    start_at(*s, "t_dbgu");
    s->set_reg(Reg::R9, 0x800);
    s->set_reg(Reg::R8, 1);
    // Take PA10 away from the DBGU after the second character has started.
    ASSERT_EQ(s->run_until([&] { return s->console().size() == 2; }, 100'000), StopReason::Condition);
    lines.routed = false;
    ASSERT_EQ(s->run_cycles(100'000), StopReason::ProgramExited);
    s->chip().set_lines(nullptr);
    EXPECT_EQ(s->console_text(), "Hi!\n");
    EXPECT_EQ(s->console_text_on_pin(), "Hi");
}

// ---------------------------------------------------------------- trace

TEST(Trace, FormatIsCycleKindAddressValue)
{
    EXPECT_EQ(sim::format_trace({12, true, 0xFFFFF124, 0xFFFFFFFF}), "12 W FFFFF124 FFFFFFFF");
    EXPECT_EQ(sim::format_trace({0, false, 0xFFFFFC68, 0x8}), "0 R FFFFFC68 00000008");
}

TEST(Trace, SameProgramSameTrace)
{
    auto run = [] {
        sim::Config cfg;
        cfg.record_trace = true;
        auto s = load_programs(cfg);
        start_at(*s, "t_dbgu");
        s->set_reg(Reg::R9, 0x800);
        s->set_reg(Reg::R8, 3);
        s->run_cycles(200'000);
        return s->trace_lines();
    };
    const auto a = run();
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, run());
    std::set<std::string> kinds;
    sim::Cycle last = 0;
    for (const auto& line : a) {
        unsigned long long cycle = 0;
        char kind = 0;
        unsigned address = 0, value = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%llu %c %8X %8X", &cycle, &kind, &address, &value), 4) << line;
        EXPECT_GE(cycle, last) << "cycles never go back";
        last = cycle;
        kinds.insert(std::string(1, kind));
    }
    EXPECT_EQ(kinds, (std::set<std::string>{"R", "W"}));
}

}  // namespace
