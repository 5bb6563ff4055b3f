// The IRQ dispatcher: nesting by priority on IRQ_STACK, spurious interrupts,
// a debugger's read of AIC_IVR, and a source left at defaultIrqHandler.
#include "startup_support.h"

namespace startup_test {
namespace {

constexpr std::uint32_t PAINT = 0xA5A5A5A5;
constexpr sim::Cycle SETTLE = 200'000;  // cycles to let the core run on

TEST(StartupIrq, EightNestedEntriesFillIrqStackExactlyAndUnwind)
{
    Board b("startup_nested");
    const std::uint32_t bottom = b.sym("__irq_stack_bottom");
    const std::uint32_t top = b.sym("__irq_stack_top");
    ASSERT_EQ(top - bottom, 96u);
    // IRQ_STACK is not part of the variables: paint it to see what is written.
    for (std::uint32_t a = bottom; a < top; a += 4) {
        b.sim().write32(a, PAINT);
    }

    ASSERT_TRUE(b.run_to("nested_handler_7"));
    EXPECT_EQ(b.sim().banked(sim::Mode::Irq, 13), bottom) << "eight entries, 12 bytes each";
    EXPECT_EQ(b.sim().chip().aic().stack_depth(), 8u);
    EXPECT_EQ(b.sim().chip().aic().current_level(), 7);
    EXPECT_EQ(b.cpsr() & MODE_MASK, MODE_SYS);
    // Each entry holds R0, the interrupted code's CPSR and its return address,
    // outermost at the top. Every entry interrupted System-mode code with IRQ open.
    const std::uint32_t main_start = b.sym("main");
    for (int entry = 0; entry < 8; ++entry) {
        SCOPED_TRACE("entry " + std::to_string(entry));
        const std::uint32_t frame = top - 12u * static_cast<std::uint32_t>(entry + 1);
        const std::uint32_t spsr = b.sim().read32(frame + 4);
        const std::uint32_t ret = b.sim().read32(frame + 8);
        EXPECT_EQ(spsr & (MODE_MASK | I_BIT | T_BIT), MODE_SYS);
        EXPECT_NE(ret, PAINT);
        if (entry == 0) {
            EXPECT_GE(ret, main_start) << "the outermost entry interrupted main";
        }
    }

    ASSERT_EQ(b.sim().run_cycles(BOUND), sim::StopReason::ProgramExited);
    EXPECT_EQ(b.word("done"), 1u);
    std::vector<std::uint8_t> want;
    for (std::uint8_t level = 0; level < 8; ++level) {
        want.push_back(level);
    }
    for (std::uint8_t level = 8; level-- > 0;) {
        want.push_back(static_cast<std::uint8_t>(0x10 + level));
    }
    EXPECT_EQ(b.sim().read_bytes(b.sym("events"), 16), want) << "each entry nested at once and unwound in order";
    for (std::uint32_t level = 0; level < 8; ++level) {
        const std::uint32_t cpsr = b.sim().read32(b.sym("handler_cpsr") + 4 * level);
        EXPECT_EQ(cpsr & (MODE_MASK | I_BIT | F_BIT), MODE_SYS) << "handler " << level << ": System, IRQ and FIQ open";
    }
    EXPECT_EQ(b.sim().banked(sim::Mode::Irq, 13), top);
    EXPECT_EQ(b.sim().chip().aic().stack_depth(), 0u);

    // The AIC protocol, once per entry: read IVR, write IVR, write EOICR (after
    // LowLevelInit's eight).
    std::size_t ivr_reads = 0;
    std::size_t ivr_writes = 0;
    for (const auto& e : b.accesses(AIC_IVR)) {
        (e.write ? ivr_writes : ivr_reads) += 1;
    }
    EXPECT_EQ(ivr_reads, 8u);
    EXPECT_EQ(ivr_writes, 8u);
    EXPECT_EQ(b.accesses(AIC_EOICR).size(), 16u);
    EXPECT_TRUE(b.sim().faults().empty()) << b.sim().faults().front();
}

class StartupIrqHalted : public ::testing::Test {
protected:
    StartupIrqHalted() : b("startup_spurious") { }

    void SetUp() override
    {
        ASSERT_TRUE(b.run_until_word(b.sym("ready"), 1));
        mark = b.sim().trace().size();
        // Raised from outside, as a peripheral would; the core then enters the
        // dispatcher, where the test halts it.
        b.sim().write32(AIC_ISCR, 1u << SOURCE);
        ASSERT_TRUE(b.run_to("irqHandler", SETTLE));
    }

    // Lets the core finish the interrupt and return to main.
    void run_back_to_main()
    {
        const std::uint32_t passes = b.word("main_passes");
        ASSERT_TRUE(
            b.sim().run_until([&] { return b.word("main_passes") != passes; }, SETTLE) == sim::StopReason::Condition);
    }

    static constexpr unsigned SOURCE = 4;
    Board b;
    std::size_t mark = 0;
};

TEST_F(StartupIrqHalted, DebuggerReadOfIvrChangesNothing)
{
    auto& aic = b.sim().chip().aic();
    const std::uint32_t handler = b.sym("spurious_test_handler");
    const std::uint32_t ipr = b.sim().read32(AIC_IPR);
    const std::uint32_t cisr = b.sim().read32(AIC_CISR);
    ASSERT_NE(ipr & (1u << SOURCE), 0u);
    ASSERT_TRUE(aic.nirq());

    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(b.sim().read32(AIC_IVR), handler);
    }
    EXPECT_EQ(b.sim().read32(AIC_IPR), ipr);
    EXPECT_EQ(b.sim().read32(AIC_CISR), cisr);
    EXPECT_EQ(aic.stack_depth(), 0u);
    EXPECT_TRUE(aic.nirq());

    run_back_to_main();
    EXPECT_EQ(b.word("served"), 1u) << "served once, as if no one had looked";
    EXPECT_EQ(aic.stack_depth(), 0u);
    EXPECT_EQ(b.sim().read32(AIC_IPR) & (1u << SOURCE), 0u);
}

TEST_F(StartupIrqHalted, SpuriousInterruptIsDispatchedAndEndsWithEoicr)
{
    // The request goes away between the core's entry and the IVR read.
    b.sim().write32(AIC_ICCR, 1u << SOURCE);
    run_back_to_main();

    EXPECT_EQ(b.word("served"), 0u);
    EXPECT_EQ(b.sim().chip().aic().stack_depth(), 0u);
    std::vector<sim::TraceEntry> aic;
    for (std::size_t i = mark; i < b.sim().trace().size(); ++i) {
        const auto& e = b.sim().trace()[i];
        if (e.address == AIC_IVR || e.address == AIC_EOICR) {
            aic.push_back(e);
        }
    }
    ASSERT_EQ(aic.size(), 3u);
    EXPECT_FALSE(aic[0].write);
    EXPECT_EQ(aic[0].address, AIC_IVR);
    EXPECT_EQ(aic[0].value, b.sym("defaultSpuriousHandler"));
    EXPECT_TRUE(aic[1].write);
    EXPECT_EQ(aic[1].address, AIC_IVR);
    EXPECT_TRUE(aic[2].write);
    EXPECT_EQ(aic[2].address, AIC_EOICR);
    EXPECT_EQ(b.cpsr() & (MODE_MASK | I_BIT), MODE_SYS) << "back in main with IRQ open";
}

TEST(StartupIrq, SourceWithoutHandlerStopsInDefaultIrqHandlerWhileHigherPrioritiesRun)
{
    Board b("startup_default");
    ASSERT_TRUE(b.run_to("defaultIrqHandler"));
    const std::uint32_t passes = b.word("main_passes");
    b.sim().run_cycles(SETTLE);
    EXPECT_EQ(b.pc(), b.sym("defaultIrqHandler"));
    EXPECT_EQ(b.word("main_passes"), passes) << "the main loop no longer runs";
    EXPECT_EQ(b.sim().chip().aic().current_level(), 3);

    // One source above the stuck level, one below (sources 5 and 6).
    b.sim().write32(AIC_ISCR, (1u << 5) | (1u << 6));
    b.sim().run_cycles(SETTLE);
    EXPECT_EQ(b.word("high_count"), 1u);
    EXPECT_EQ(b.word("low_count"), 0u);
    EXPECT_EQ(b.pc(), b.sym("defaultIrqHandler"));
    EXPECT_EQ(b.word("main_passes"), passes);
    EXPECT_EQ(b.sim().chip().aic().stack_depth(), 1u);
    EXPECT_NE(b.sim().read32(AIC_IPR) & (1u << 6), 0u) << "the lower one still waits";
}

struct Trap {
    std::uint32_t kind;
    const char* handler;
    std::uint32_t mode;
};

class StartupTrap : public ::testing::TestWithParam<Trap> { };

TEST_P(StartupTrap, EndsInItsHandlerLoopingInTheExceptionsModeWithIrqMasked)
{
    const Trap& t = GetParam();
    Board b("startup_trap");
    ASSERT_TRUE(b.run_until_word(b.sym("armed"), 1));
    b.sim().write32(b.sym("trap_kind"), t.kind);
    ASSERT_TRUE(b.run_to(t.handler, SETTLE));
    b.sim().run_cycles(SETTLE);
    EXPECT_EQ(b.pc(), b.sym(t.handler)) << "the handler loops forever";
    EXPECT_EQ(b.cpsr() & MODE_MASK, t.mode);
    EXPECT_NE(b.cpsr() & I_BIT, 0u);
}

INSTANTIATE_TEST_SUITE_P(Exceptions, StartupTrap,
    ::testing::Values(Trap{1, "Undefined_Handler", 0x1B}, Trap{2, "SWI_Handler", 0x13}, Trap{3, "Abort_Handler", 0x17},
        Trap{4, "Prefetch_Handler", 0x17}, Trap{5, "FIQ_Handler", 0x11}),
    [](const ::testing::TestParamInfo<Trap>& p) { return std::string(p.param.handler); });

}  // namespace
}  // namespace startup_test
