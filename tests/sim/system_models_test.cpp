// The system peripherals' models on a bench of their own, against the register
// descriptions: the AIC's stack across a spurious interrupt, the PLL relocking under
// the master clock, PITEN, the slow-clock synchronisation of the RTT, the watchdog's
// period and what it reports, NRST, the DBGU's PDC flags, and the one report path for
// offsets that have no register.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture_fakes.h"
#include "chip/aic.h"
#include "chip/dbgu.h"
#include "chip/mc.h"
#include "chip/pio.h"
#include "chip/pit.h"
#include "chip/pmc.h"
#include "chip/rstc.h"
#include "chip/rtt.h"
#include "chip/ssc.h"
#include "chip/wdt.h"

using namespace capture_test;

namespace {

constexpr sim::Picos SLOW = 1'000'000'000'000ull / 32768;  // one slow-clock cycle

void run_for(Bench& b, sim::Picos t)
{
    b.sched.run_to_cycle(b.sched.first_cycle_at_or_after(b.sched.now() + t + 1));
}

// ---------------------------------------------------------------- AIC

struct AicBench {
    Bench b;
    bool nirq = false;
    sim::Aic aic{b.services, [this](bool l) { nirq = l; }, [](bool) {}};
    void source(unsigned src, unsigned prio)
    {
        aic.write(sim::aic_reg::AIC_SMR + 4 * src, prio);  // level-sensitive
        aic.write(sim::aic_reg::AIC_SVR + 4 * src, 0x100 + src);
        aic.write(sim::aic_reg::AIC_IECR, 1u << src);
    }
    // The handler's entry: the vector read, and in protect mode the write that pushes.
    std::uint32_t enter(bool protect)
    {
        const std::uint32_t v = aic.read(sim::aic_reg::AIC_IVR);
        if (protect) aic.write(sim::aic_reg::AIC_IVR, 0);
        return v;
    }
};

TEST(AicSpurious, TheSpuriousHandlersEoicrRestoresTheLevelBeingServed)
{
    for (bool protect : {false, true}) {
        SCOPED_TRACE(protect ? "protect mode" : "normal mode");
        AicBench t;
        t.aic.write(sim::aic_reg::AIC_SPU, 0xDEAD);
        if (protect) t.aic.write(sim::aic_reg::AIC_DCR, 1);
        t.source(8, 5);
        t.source(9, 2);
        t.aic.set_irq_line(8, true);
        ASSERT_EQ(t.enter(protect), 0x108u);
        ASSERT_EQ(t.aic.current_level(), 5);
        // Nested: the handler re-enables IRQ, a glitch makes nIRQ pulse, and the IVR
        // read finds nothing above the level served.
        EXPECT_EQ(t.enter(protect), 0xDEADu);
        t.aic.write(sim::aic_reg::AIC_EOICR, 0);  // the spurious handler's end
        EXPECT_EQ(t.aic.current_level(), 5) << "still serving source 8";
        EXPECT_EQ(t.aic.read(sim::aic_reg::AIC_ISR), 8u);
        // A lower-priority source must not preempt the handler of source 8.
        t.aic.set_irq_line(9, true);
        EXPECT_FALSE(t.nirq);
        t.aic.set_irq_line(8, false);
        t.aic.write(sim::aic_reg::AIC_EOICR, 0);
        EXPECT_EQ(t.aic.stack_depth(), 0u);
        EXPECT_TRUE(t.nirq) << "source 9 once source 8 is done";
        EXPECT_TRUE(t.b.log.faults.empty());
    }
}

TEST(AicFvr, ADebuggersLookSeesWhatTheReadGives)
{
    using namespace sim::aic_reg;
    for (std::uint32_t dcr : {0u, GMSK}) {
        SCOPED_TRACE(dcr ? "GMSK" : "unmasked");
        AicBench t;
        t.aic.write(AIC_SPU, 0xDEAD);
        t.aic.write(AIC_SVR + 4 * sim::pid::FIQ, 0xF1);  // low level (SMR 0)
        t.aic.write(AIC_IECR, 1u << sim::pid::FIQ);
        t.aic.set_irq_line(sim::pid::FIQ, false);
        t.aic.write(AIC_DCR, dcr);
        const std::uint32_t expected = dcr ? 0xDEADu : 0xF1u;
        EXPECT_EQ(t.aic.peek(AIC_FVR), expected);
        EXPECT_EQ(t.aic.read(AIC_FVR), expected);
    }
}

// Which sources are pending (IPR) and which drives nIRQ/nFIQ, for every source type of an
// internal and of an external source, with the line low and high, and after the type
// changes under a line that stays put.
TEST(AicSources, PendingFollowsEachSourceTypeAndLineLevel)
{
    using namespace sim::aic_reg;
    struct Case {
        unsigned src;
        std::uint32_t srctype;
        bool level;  // the line
        bool pending;
    };
    // Internal (2): bit 1 of SRCTYPE unused, high level or rising edge. External (30, and
    // 0 to nFIQ): low level, falling edge, high level, rising edge.
    const Case cases[] = {
        {2, 0, false, false},
        {2, 0, true, true},
        {2, 2, false, false},
        {2, 2, true, true},
        {2, 1, true, true},  // the rising edge, latched
        {2, 3, true, true},
        {30, 0, false, true},
        {30, 0, true, false},
        {30, 2, false, false},
        {30, 2, true, true},
        {30, 1, false, true},  // the falling edge, latched
        {30, 3, true, true},
        {0, 0, false, true},
        {0, 0, true, false},
        {0, 2, true, true},
        {0, 2, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("source " + std::to_string(c.src) + " SRCTYPE " + std::to_string(c.srctype) + " line " +
            (c.level ? "high" : "low"));
        Bench b;
        bool nirq = false, nfiq = false;
        sim::Aic aic{b.services, [&](bool l) { nirq = l; }, [&](bool l) { nfiq = l; }};
        aic.write(AIC_SPU, 0xDEAD);
        aic.write(AIC_SVR + 4 * c.src, 0x100 + c.src);
        aic.write(AIC_SMR + 4 * c.src, (c.srctype << 5) | 3);
        aic.write(AIC_SMR + 4 * 9, 1);  // another source, enabled, its line low
        aic.write(AIC_IECR, (1u << c.src) | (1u << 9));
        // The line starts opposite to the level, so that an edge type sees its edge.
        aic.set_irq_line(c.src, !c.level);
        aic.write(AIC_ICCR, 1u << c.src);
        aic.set_irq_line(c.src, c.level);
        EXPECT_EQ(aic.peek(AIC_IPR), c.pending ? 1u << c.src : 0u);
        EXPECT_EQ(c.src == 0 ? nfiq : nirq, c.pending);
        EXPECT_EQ(aic.peek(AIC_IVR), c.pending && c.src != 0 ? 0x100 + c.src : 0xDEADu);
        if (c.srctype & 1) continue;
        // The level type turned round (internal sources: still high level).
        aic.write(AIC_SMR + 4 * c.src, ((c.srctype ^ 2) << 5) | 3);
        const bool turned = c.src == 2 ? c.pending : !c.pending;
        EXPECT_EQ(aic.peek(AIC_IPR), turned ? 1u << c.src : 0u);
        EXPECT_EQ(c.src == 0 ? nfiq : nirq, turned);
    }
}

// ---------------------------------------------------------------- PMC

struct PmcBench {
    Bench b;
    std::uint64_t mck = 0;
    sim::Pmc pmc{b.services, 18'432'000, [this](std::uint64_t hz) { mck = hz; }, [](bool) {}};
    std::uint32_t sr() { return pmc.read(sim::pmc_reg::PMC_SR); }
    // Waits (bounded) for PMC_SR bits; false on time-out.
    bool wait(std::uint32_t bits, sim::Picos limit = 2000 * SLOW)
    {
        for (sim::Picos t = 0; t < limit; t += SLOW / 4) {
            if ((sr() & bits) == bits) return true;
            run_for(b, SLOW / 4);
        }
        return false;
    }
    // The power-on sequence: oscillator, PLL at 96 MHz (DIV 14, MUL 72), MCK = PLL / 2.
    void start_on_pll()
    {
        pmc.write(sim::pmc_reg::CKGR_MOR, 0x4001);
        ASSERT_TRUE(wait(sim::pmc_reg::MOSCS));
        pmc.write(sim::pmc_reg::CKGR_PLLR, 0x1048100E);
        ASSERT_TRUE(wait(sim::pmc_reg::LOCK | sim::pmc_reg::MCKRDY));
        pmc.write(sim::pmc_reg::PMC_MCKR, 0x4);
        ASSERT_TRUE(wait(sim::pmc_reg::MCKRDY));
        pmc.write(sim::pmc_reg::PMC_MCKR, 0x7);
        ASSERT_TRUE(wait(sim::pmc_reg::MCKRDY));
    }
};

TEST(PmcPll, RewritingThePllUnderTheMasterClockRelocksAndMckrdyReturns)
{
    constexpr std::uint64_t PLL = 18'432'000ull * 73 / 14;
    struct Case {
        const char* what;
        std::uint32_t pllr;
        std::uint64_t mck_after;
    };
    const Case cases[] = {
        {"same values again (a restart's LowLevelInit)", 0x1048100E, PLL / 2},
        {"MUL 36", 0x1024100E, 18'432'000ull * 37 / 14 / 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PmcBench t;
        t.start_on_pll();
        ASSERT_EQ(t.mck, PLL / 2);
        const sim::Picos written = t.b.sched.now();
        t.pmc.write(sim::pmc_reg::CKGR_PLLR, c.pllr);
        EXPECT_EQ(t.sr() & (sim::pmc_reg::LOCK | sim::pmc_reg::MCKRDY), 0u);
        EXPECT_EQ(t.mck, PLL / 2) << "the master clock runs on while the PLL relocks";
        ASSERT_TRUE(t.wait(sim::pmc_reg::MCKRDY));
        EXPECT_TRUE(t.sr() & sim::pmc_reg::LOCK);
        EXPECT_GE(t.b.sched.now() - written, 16 * SLOW) << "PLLCOUNT slow-clock cycles";
        EXPECT_LT(t.b.sched.now() - written, 17 * SLOW);
        EXPECT_EQ(t.mck, c.mck_after);
        EXPECT_TRUE(t.b.log.faults.empty()) << t.b.log.faults.front();
    }
}

TEST(PmcPll, StoppingThePllUnderTheMasterClockIsReported)
{
    PmcBench t;
    t.start_on_pll();
    t.pmc.write(sim::pmc_reg::CKGR_PLLR, 0);
    EXPECT_TRUE(t.b.log.fault_mentions("PLL stopped while it drives the master clock"));
}

TEST(PmcPll, AnOutFieldOtherThanZeroIsKeptAndReported)
{
    PmcBench t;
    t.pmc.write(sim::pmc_reg::CKGR_MOR, 0x4001);
    ASSERT_TRUE(t.wait(sim::pmc_reg::MOSCS));
    t.pmc.write(sim::pmc_reg::CKGR_PLLR, 0x1048100E);
    EXPECT_FALSE(t.b.log.fault_mentions("PLL OUT field")) << "OUT 0";
    t.pmc.write(sim::pmc_reg::CKGR_PLLR, 0x1048900E);
    EXPECT_EQ(t.pmc.peek(sim::pmc_reg::CKGR_PLLR), 0x1048900Eu);
    EXPECT_TRUE(t.b.log.fault_mentions("PLL OUT field other than 0")) << "OUT 2";
}

TEST(PmcMckr, PrescalerAndSourceChangeInTwoSteps)
{
    struct Case {
        const char* what;
        std::uint32_t from, to;
        bool reported;
    };
    const Case cases[] = {
        {"prescaler only", 0x0, 0x4, false},
        {"source only", 0x4, 0x5, false},
        {"both in one write", 0x0, 0x5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PmcBench t;
        t.pmc.write(sim::pmc_reg::CKGR_MOR, 0x0101);
        ASSERT_TRUE(t.wait(sim::pmc_reg::MOSCS));
        t.pmc.write(sim::pmc_reg::PMC_MCKR, c.from);
        ASSERT_TRUE(t.wait(sim::pmc_reg::MCKRDY));
        t.pmc.write(sim::pmc_reg::PMC_MCKR, c.to);
        ASSERT_TRUE(t.wait(sim::pmc_reg::MCKRDY));
        EXPECT_EQ(t.b.log.fault_mentions("CSS and PRES in one write"), c.reported);
    }
}

// ---------------------------------------------------------------- PIT

TEST(PitEnable, PitenTakesEffectOnlyAtCpivZero)
{
    constexpr std::uint32_t PITEN = 1u << 24, PIV = 99;  // 100 x 16 MCK cycles a period
    struct Case {
        const char* what;
        sim::Cycle disable_at, enable_again_at;  // MCK cycles after PITEN; 0: never
        std::uint32_t cpiv_at_1200;  // CPIV 1200 cycles after PITEN
        unsigned wraps_by_4000;  // PICNT after 4000 cycles
    };
    const Case cases[] = {
        {"running", 0, 0, 75, 2},
        // Cleared at 800 cycles: CPIV counts on to PIV, wraps at 1600 and stops.
        {"cleared mid-period", 800, 0, 75, 1},
        // Set again before the wrap: the count goes on as if nothing happened.
        {"cleared and set again before the wrap", 800, 1000, 75, 2},
        // Set again after the stop: a new count from 0.
        {"set again after the stop", 800, 2000, 75, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bench b;
        sim::Pit pit{b.services, [](bool) {}};
        const sim::Cycle t0 = b.sched.cycles();
        pit.write(sim::pit_reg::PIT_MR, PIV | PITEN);
        auto at = [&](sim::Cycle n) { b.sched.run_to_cycle(t0 + n); };
        if (c.disable_at) {
            at(c.disable_at);
            pit.write(sim::pit_reg::PIT_MR, PIV);
            EXPECT_EQ(pit.read(sim::pit_reg::PIT_PIIR) & 0xFFFFF, c.disable_at / 16) << "CPIV counts on";
        }
        if (c.enable_again_at && c.enable_again_at < 1200) {
            at(c.enable_again_at);
            pit.write(sim::pit_reg::PIT_MR, PIV | PITEN);
        }
        at(1200);
        EXPECT_EQ(pit.read(sim::pit_reg::PIT_PIIR) & 0xFFFFF, c.cpiv_at_1200);
        at(1700);
        if (c.disable_at && !(c.enable_again_at && c.enable_again_at < 1200)) {
            EXPECT_EQ(pit.read(sim::pit_reg::PIT_PIIR) & 0xFFFFF, 0u) << "stopped at the wrap";
        }
        if (c.enable_again_at >= 1200) {
            at(c.enable_again_at);
            pit.write(sim::pit_reg::PIT_MR, PIV | PITEN);
        }
        at(4000);
        EXPECT_EQ(pit.read(sim::pit_reg::PIT_PIIR) >> 20, c.wraps_by_4000);
    }
}

TEST(PitMode, ReservedBitsReadAsZero)
{
    Bench b;
    sim::Pit pit{b.services, [](bool) {}};
    pit.write(sim::pit_reg::PIT_MR, 0xFFFFFFFF);
    EXPECT_EQ(pit.peek(sim::pit_reg::PIT_MR), 0x030FFFFFu) << "PITIEN, PITEN and PIV";
}

// ---------------------------------------------------------------- RTT

TEST(RttSync, RestartAndStatusClearTakeTwoSlowClockCycles)
{
    constexpr std::uint32_t RTTINCIEN = 1u << 17, RTTRST = 1u << 18;
    Bench b;
    bool irq = false;
    sim::Rtt rtt{b.services, [&](bool l) { irq = l; }};
    rtt.write(sim::rtt_reg::RTT_MR, 4 | RTTINCIEN);  // a tick every 4 slow-clock cycles
    run_for(b, 10 * SLOW);
    ASSERT_EQ(rtt.read(sim::rtt_reg::RTT_VR), 2u);
    ASSERT_TRUE(irq);

    // The RTT_SR read clears RTTINC, and the interrupt, two slow-clock cycles later.
    EXPECT_TRUE(rtt.read(sim::rtt_reg::RTT_SR) & 2u);
    run_for(b, SLOW);
    EXPECT_TRUE(irq) << "one slow-clock cycle after the read";
    EXPECT_TRUE(rtt.peek(sim::rtt_reg::RTT_SR) & 2u);
    run_for(b, SLOW);
    EXPECT_FALSE(irq) << "two slow-clock cycles after the read";

    // RTTRST: the counter counts on for two slow-clock cycles, then starts from 0.
    rtt.write(sim::rtt_reg::RTT_MR, 4 | RTTRST);
    EXPECT_EQ(rtt.read(sim::rtt_reg::RTT_VR), 3u);
    run_for(b, SLOW);
    EXPECT_EQ(rtt.read(sim::rtt_reg::RTT_VR), 3u);
    run_for(b, SLOW);
    EXPECT_EQ(rtt.read(sim::rtt_reg::RTT_VR), 0u);
    run_for(b, 4 * SLOW);
    EXPECT_EQ(rtt.read(sim::rtt_reg::RTT_VR), 1u) << "the divider restarted with the counter";
    EXPECT_TRUE(b.log.faults.empty());
}

// ---------------------------------------------------------------- WDT

TEST(WdtPeriod, FiresOnTheTickAfterTheCounterReachedZero)
{
    constexpr sim::Picos TICK = 128 * SLOW;
    for (std::uint32_t wdv : {1u, 2u, 7u}) {
        SCOPED_TRACE(wdv);
        Bench b;
        unsigned resets = 0;
        sim::Wdt wdt{b.services, [&] { ++resets; }, [](bool) {}};
        wdt.write(sim::wdt_reg::WDT_MR, 0x3FFF2000 | wdv);  // WDRSTEN, WDD = 0xFFF
        run_for(b, wdv * TICK + TICK / 2);
        EXPECT_EQ(resets, 0u) << "the counter is at 0, inside the permitted window";
        run_for(b, TICK);
        EXPECT_EQ(resets, 1u) << "(WDV + 1) ticks: the underflow";
    }
}

TEST(WdtMode, SettingsTheModelDoesNotCoverAreReported)
{
    struct Case {
        const char* what;
        std::uint32_t mr;
        bool restart_just_before;
        const char* report;  // nullptr: nothing to report
    };
    const Case cases[] = {
        {"the reset value", 0x3FFF2FFF, false, nullptr},
        {"disabled", 0x00008000, false, nullptr},
        {"disabled, halts cleared", 0x0000C000, false, nullptr},
        {"processor-only reset", 0x3FFF6FFF, false, "WDRPROC"},
        {"counting on in debug", 0x2FFF2FFF, false, "WDDBGHLT = 0"},
        {"WDT_MR right after a restart", 0x3FFF2FFF, true, "within three slow-clock cycles"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bench b;
        sim::Wdt wdt{b.services, [] {}, [](bool) {}};
        run_for(b, 10 * SLOW);
        if (c.restart_just_before) wdt.write(sim::wdt_reg::WDT_CR, 0xA5000001);
        run_for(b, SLOW);
        wdt.write(sim::wdt_reg::WDT_MR, c.mr);
        if (c.report == nullptr) {
            EXPECT_TRUE(b.log.faults.empty()) << b.log.faults.front();
        } else {
            EXPECT_TRUE(b.log.fault_mentions(c.report));
        }
    }
}

// ---------------------------------------------------------------- RSTC

TEST(RstcMode, WhatNrstDoesOnThisBoardIsSaidOrReported)
{
    using namespace sim::rstc_reg;
    struct Case {
        const char* what;
        std::uint32_t mr, cr;
        unsigned resets;
        const char* info;  // nullptr: none expected
        const char* report;  // nullptr: nothing to report
    };
    const Case cases[] = {
        {"user reset enabled: nothing drives NRST", KEY | URSTEN, 0, 0, nullptr, nullptr},
        {"user reset interrupt", KEY | URSTIEN, 0, 0, nullptr, "user reset or brownout"},
        {"software reset with NRST, ERSTL 2", KEY | (2u << ERSTL_SHIFT), KEY | PROCRST | PERRST | EXTRST, 1,
            "NRST driven low for 8 slow-clock cycles", nullptr},
        {"NRST alone", KEY, KEY | EXTRST, 0, nullptr, "without the processor reset"},
        {"without the key", URSTIEN, PROCRST, 0, "without the key", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bench b;
        unsigned resets = 0;
        sim::Rstc rstc{b.services, [&] { ++resets; }};
        rstc.write(RSTC_MR, c.mr);
        if (c.cr) rstc.write(RSTC_CR, c.cr);
        EXPECT_EQ(resets, c.resets);
        if (c.info) {
            bool found = false;
            for (const auto& l : b.log.infos) found = found || l.find(c.info) != std::string::npos;
            EXPECT_TRUE(found) << c.info;
        }
        if (c.report == nullptr) {
            EXPECT_TRUE(b.log.faults.empty()) << b.log.faults.front();
        } else {
            EXPECT_TRUE(b.log.fault_mentions(c.report));
        }
    }
}

// ---------------------------------------------------------------- DBGU

TEST(DbguPdc, FlagsOfTheIdleChannelAreSetAndInterrupt)
{
    using namespace sim::dbgu_reg;
    const std::uint32_t flags[] = {ENDRX, ENDTX, TXBUFE, RXBUFF};
    for (std::uint32_t flag : flags) {
        SCOPED_TRACE(flag);
        Bench b;
        bool irq = false;
        sim::Dbgu dbgu{b.services, [](char, bool) {}, [&](bool l) { irq = l; }};
        EXPECT_EQ(dbgu.read(DBGU_SR) & flag, flag) << "both counters are 0 after reset";
        dbgu.write(DBGU_IER, flag);
        EXPECT_TRUE(irq);
        dbgu.write(DBGU_IDR, flag);
        EXPECT_FALSE(irq);
    }
}

// ---------------------------------------------------------------- reserved offsets

TEST(ReservedOffsets, EveryModelReportsThemAndADebuggersLookStaysQuiet)
{
    using Make = std::function<std::unique_ptr<sim::Peripheral>(Bench&)>;
    struct NoSource final : sim::SerialSource {
        Frame frame_pulse(bool) override { return {}; }
    };
    static NoSource no_source;
    const Make aic = [](Bench& b) {
        return std::make_unique<sim::Aic>(
            b.services, [](bool) {}, [](bool) {});
    };
    const Make pmc = [](Bench& b) {
        return std::make_unique<sim::Pmc>(
            b.services, 18'432'000, [](std::uint64_t) {}, [](bool) {});
    };
    const Make pit = [](Bench& b) { return std::make_unique<sim::Pit>(b.services, [](bool) {}); };
    const Make rtt = [](Bench& b) { return std::make_unique<sim::Rtt>(b.services, [](bool) {}); };
    const Make wdt = [](Bench& b) {
        return std::make_unique<sim::Wdt>(
            b.services, [] {}, [](bool) {});
    };
    const Make rstc = [](Bench& b) { return std::make_unique<sim::Rstc>(b.services, [] {}); };
    const Make dbgu = [](Bench& b) {
        return std::make_unique<sim::Dbgu>(
            b.services, [](char, bool) {}, [](bool) {});
    };
    const Make ssc = [](Bench& b) {
        b.clocks.pcsr = 1u << 8;
        return std::make_unique<sim::Ssc>(b.services, no_source);
    };
    const Make pio = [](Bench& b) { return std::make_unique<sim::Pio>(b.irq, b.clocks, b.log); };
    const Make mc = [](Bench& b) {
        return std::make_unique<sim::Mc>(
            b.services, [] {}, [](unsigned) {});
    };
    struct Case {
        const char* what;
        Make make;
        std::uint32_t offset;
        bool write;
        const char* report;
    };
    const Case cases[] = {
        {"AIC reserved", aic, 0x13C, false, "AIC: read of a write-only or reserved offset 0x13C"},
        {"AIC_ISR written", aic, 0x108, true, "AIC: write of 0x00000001 to a read-only or reserved offset 0x108"},
        {"PMC reserved", pmc, 0x0C, false, "PMC: read of a write-only or reserved offset 0x00C"},
        {"PMC_SR written", pmc, 0x68, true, "PMC: write of"},
        {"PIT_PIVR written", pit, 0x08, true, "PIT: write of"},
        {"RTT_VR written", rtt, 0x08, true, "RTT: write of"},
        {"WDT_CR read", wdt, 0x00, false, "WDT: read of a write-only or reserved offset 0x000"},
        {"WDT_SR written", wdt, 0x08, true, "WDT: write of"},
        {"RSTC_CR read", rstc, 0x00, false, "RSTC: read of a write-only or reserved offset 0x000"},
        {"RSTC_SR written", rstc, 0x04, true, "RSTC: write of"},
        {"DBGU_THR read", dbgu, 0x1C, false, "DBGU: read of a write-only or reserved offset 0x01C"},
        {"DBGU reserved", dbgu, 0x30, true, "DBGU: write of"},
        {"SSC_CR read", ssc, 0x00, false, "SSC: read of a write-only or reserved offset 0x000"},
        {"SSC reserved", ssc, 0x28, true, "SSC: write of"},
        {"SSC far in its window", ssc, 0x2000, false, "reserved offset 0x2000"},
        {"PIO_PER read", pio, 0x00, false, "PIOA: read of a write-only or reserved offset 0x000"},
        {"PIO_PSR written", pio, 0x08, true, "PIOA: write of"},
        {"MC reserved", mc, 0x0C, false, "MC: read of a write-only or reserved offset 0x00C"},
        {"MC_ASR written", mc, 0x04, true, "MC: write of 0x00000001 to a read-only or reserved offset 0x004"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bench b;
        auto p = c.make(b);
        p->peek(c.offset);
        EXPECT_TRUE(b.log.faults.empty()) << "peek: " << b.log.faults.front();
        if (c.write) {
            p->write(c.offset, 1);
        } else {
            EXPECT_EQ(p->read(c.offset), 0u);
        }
        ASSERT_EQ(b.log.faults.size(), 1u);
        EXPECT_NE(b.log.faults[0].find(c.report), std::string::npos) << b.log.faults[0];
    }
}

}  // namespace
