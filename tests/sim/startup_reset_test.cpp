// From reset to main: the register accesses of LowLevelInit, the remap, the
// state main starts in, console printing and the way out through exit.
#include "startup_support.h"

#include <optional>
#include <sstream>

namespace startup_test {
namespace {

// One expected access of LowLevelInit. A poll (consecutive reads of one
// register) counts once; `bits` must be set in the last value it read.
struct Access {
    bool write;
    std::uint32_t address;
    std::uint32_t value;  // written value, or for reads the bits the last read must show
    const char* what;
};

std::vector<sim::TraceEntry> collapse_polls(const std::vector<sim::TraceEntry>& trace)
{
    std::vector<sim::TraceEntry> out;
    for (const auto& e : trace) {
        if (!e.write && !out.empty() && !out.back().write && out.back().address == e.address) {
            out.back() = e;  // keep the read that ended the poll
        } else {
            out.push_back(e);
        }
    }
    return out;
}

std::string describe(const sim::TraceEntry& e)
{
    std::ostringstream s;
    s << (e.write ? "W " : "R ") << std::hex << e.address << " " << e.value;
    return s.str();
}

TEST(StartupReset, LowLevelInitMakesTheTablesAccessesInOrder)
{
    Board b("startup_state");
    ASSERT_TRUE(b.run_to(AFTER_LOW_LEVEL_INIT));
    const auto got = collapse_polls(b.sim().trace());

    const std::uint32_t fiq = b.sym("defaultFiqHandler");
    const std::uint32_t irq = b.sym("defaultIrqHandler");
    const std::uint32_t spurious = b.sym("defaultSpuriousHandler");
    std::vector<Access> want = {
        {true, MC_FMR, 0x00000100, "one flash wait state"},
        {true, CKGR_MOR, 0x00004001, "main oscillator on"},
        {false, PMC_SR, 0x1, "poll MOSCS"},
        {true, CKGR_PLLR, 0x1048100E, "PLL DIV 14 MUL 72 USBDIV 1"},
        {false, PMC_SR, 0x4 | 0x8, "poll LOCK then MCKRDY"},
        {true, PMC_MCKR, 0x00000004, "prescaler 2 on the slow clock"},
        {false, PMC_SR, 0x8, "poll MCKRDY"},
        {false, PMC_MCKR, 0x0, "read MCKR"},
        {true, PMC_MCKR, 0x00000007, "switch to the PLL"},
        {false, PMC_SR, 0x8, "poll MCKRDY"},
        {true, AIC_IDCR, 0xFFFFFFFF, "all sources disabled"},
        {true, AIC_SVR0, fiq, "FIQ vector"},
    };
    for (std::uint32_t source = 1; source <= 30; ++source) {
        want.push_back({true, AIC_SVR0 + 4 * source, irq, "IRQ vector"});
    }
    want.push_back({true, AIC_SPU, spurious, "spurious vector"});
    for (int i = 0; i < 8; ++i) {
        want.push_back({true, AIC_EOICR, 0, "end of interrupt"});
    }
    want.push_back({true, AIC_DCR, 0x1, "protect mode"});
    want.push_back({true, WDT_MR, 0x00008000, "watchdog off"});
    want.push_back({true, MC_RCR, 0x1, "remap: SRAM at 0"});
    want.push_back({false, RTT_MR, 0x0, "read RTT_MR"});
    want.push_back({true, RTT_MR, 0x0, "RTT_MR without ALMIEN, RTTINCIEN"});
    want.push_back({false, PIT_MR, 0x0, "read PIT_MR"});
    want.push_back({true, PIT_MR, 0x0, "PIT_MR without PITIEN"});

    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(std::string(want[i].what) + " (step " + std::to_string(i) + "), got " + describe(got[i]));
        EXPECT_EQ(got[i].write, want[i].write);
        EXPECT_EQ(got[i].address, want[i].address);
        if (want[i].write) {
            if (want[i].address == RTT_MR || want[i].address == PIT_MR) {
                continue;  // checked below against the value read
            }
            EXPECT_EQ(got[i].value, want[i].value);
        } else {
            EXPECT_EQ(got[i].value & want[i].value, want[i].value);
        }
    }
    // The read-modify-writes keep every other bit as read.
    const std::size_t n = want.size();
    EXPECT_EQ(got[n - 3].value, got[n - 4].value & ~0x00030000u);
    EXPECT_EQ(got[n - 1].value, got[n - 2].value & ~0x02000000u);
    // MCKR is written back as read, with CSS set.
    EXPECT_EQ(got[8].value, got[7].value | 0x3u);
}

TEST(StartupReset, PowerOnStartRemapsOnceAndKeepsTheFirstSramWord)
{
    Board b("startup_state");
    constexpr std::uint32_t PATTERN = 0xCAFEF00D;
    b.sim().write32(SRAM, PATTERN);
    ASSERT_FALSE(b.sim().chip().sram_at_zero());
    ASSERT_TRUE(b.run_to(AFTER_LOW_LEVEL_INIT));

    EXPECT_EQ(b.accesses(MC_RCR).size(), 1u);
    EXPECT_TRUE(b.sim().chip().sram_at_zero());
    EXPECT_EQ(b.sim().read32(SRAM), PATTERN);
    EXPECT_EQ(b.sim().read32(0), PATTERN);
}

TEST(StartupReset, RestartThatFindsSramAtZeroLeavesTheMapping)
{
    Board b("startup_state");
    ASSERT_TRUE(b.run_to("main"));
    ASSERT_TRUE(b.sim().chip().sram_at_zero());
    // A debugger restarts at resetHandler without a chip reset, the master clock
    // still on the PLL that LowLevelInit then reprograms.
    constexpr std::uint32_t PATTERN = 0x13572468;
    b.sim().write32(SRAM, PATTERN);
    b.sim().set_reg(sim::Reg::CPSR, MODE_SVC | I_BIT | F_BIT);
    b.sim().set_reg(sim::Reg::PC, b.sym("resetHandler"));
    const std::size_t mark = b.sim().trace().size();

    ASSERT_TRUE(b.run_to(AFTER_LOW_LEVEL_INIT));
    EXPECT_TRUE(b.accesses(MC_RCR, mark).empty());
    EXPECT_TRUE(b.sim().chip().sram_at_zero());
    EXPECT_EQ(b.sim().read32(SRAM), PATTERN);
    EXPECT_EQ(b.sim().read32(0), PATTERN);
    // And the restart reaches main again, on the PLL.
    EXPECT_TRUE(b.run_to("main"));
    EXPECT_EQ(b.sim().mck_hz(), sim::DEFAULT_CRYSTAL_HZ * 73 / 28);
    EXPECT_TRUE(b.sim().faults().empty()) << b.sim().faults().front();
}

TEST(StartupReset, RemapCommandsToggleOnlyWhenTheMappingDiffers)
{
    Board b("startup_state");
    ASSERT_EQ(b.sim().run_cycles(BOUND), sim::StopReason::ProgramExited);
    // Power-on remap, then main's BOARD_RemapFlash and BOARD_RemapRam, each given twice.
    EXPECT_EQ(b.accesses(MC_RCR).size(), 3u);
    EXPECT_EQ(b.word("word0_flash"), b.sim().read32(FLASH));
    EXPECT_EQ(b.word("word0_ram"), b.sim().read32(SRAM));
    EXPECT_NE(b.sim().read32(FLASH), b.sim().read32(SRAM));
    EXPECT_TRUE(b.sim().chip().sram_at_zero());
}

TEST(StartupReset, MainStartsInSystemModeOnCstackWithVariablesAndVectorsInPlace)
{
    Board b("startup_state");
    // SRAM left dirty, as after a warm restart: zeroing must be real.
    const std::uint32_t bss = b.sym("__bss_start");
    const std::uint32_t bss_end = b.sym("__bss_end");
    b.sim().write_bytes(bss, std::vector<std::uint8_t>(bss_end - bss, 0xA5));
    ASSERT_TRUE(b.run_to("main"));

    // Layout: vectors region, then CSTACK, then IRQ_STACK, then the variables.
    EXPECT_EQ(b.sym("__vectors_start"), SRAM);
    EXPECT_EQ(b.sym("__cstack_bottom"), SRAM + 0x100);
    EXPECT_EQ(b.sym("__cstack_top") - b.sym("__cstack_bottom"), 4096u);
    EXPECT_EQ(b.sym("__irq_stack_bottom"), b.sym("__cstack_top"));
    EXPECT_EQ(b.sym("__irq_stack_top") - b.sym("__irq_stack_bottom"), 96u);
    EXPECT_GE(b.sym("__data_start"), b.sym("__irq_stack_top"));

    const std::uint32_t cpsr = b.cpsr();
    EXPECT_EQ(cpsr & MODE_MASK, MODE_SYS);
    EXPECT_EQ(cpsr & I_BIT, 0u) << "IRQ unmasked";
    EXPECT_EQ(cpsr & F_BIT, F_BIT) << "FIQ masked";
    EXPECT_EQ(cpsr & T_BIT, 0u) << "ARM state";
    EXPECT_EQ(b.sim().reg(sim::Reg::SP), b.sym("__cstack_top"));
    EXPECT_EQ(b.sim().banked(sim::Mode::Irq, 13), b.sym("__irq_stack_top"));
    EXPECT_EQ(b.sim().banked(sim::Mode::Svc, 13), b.sym("__cstack_top"));

    EXPECT_EQ(b.word("initialised_word"), 0x5EED1234u);
    EXPECT_EQ(b.sim().read_bytes(b.sym("initialised_bytes"), 5), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(b.sim().read_bytes(b.sym("zeroed_words"), 64), std::vector<std::uint8_t>(64, 0));
    EXPECT_EQ(b.word("constructed_word"), 0xC0457u);

    // The vector table: copied to the SRAM and seen at 0.
    const auto image = b.sim().read_bytes(b.sym("__vectors_load"), 136);
    EXPECT_EQ(b.sim().read_bytes(SRAM, 136), image);
    EXPECT_EQ(b.sim().read_bytes(0, 136), image);
    EXPECT_EQ(b.sim().read32(SRAM + 0x7C), b.sym("resetHandler"));
    EXPECT_EQ(b.sim().read32(SRAM + 0x80), SRAM + 0x34);
    EXPECT_EQ(b.sym("irqHandler"), SRAM + 0x34);
    EXPECT_EQ(b.sim().read32(SRAM + 0x84), 0xFFFFF000u);
    EXPECT_EQ(b.sym("resetHandler"), FLASH);
    // The reset code's 14 instructions are followed by its five address words.
    const std::vector<std::uint32_t> words = {
        FLASH + 4, b.sym("LowLevelInit"), b.sym("__cstack_top"), b.sym("__irq_stack_top"), b.sym("rt_start")};
    for (std::size_t i = 0; i < words.size(); ++i) {
        EXPECT_EQ(b.sim().read32(FLASH + 56 + 4 * static_cast<std::uint32_t>(i)), words[i]) << "address word " << i;
    }

    // What LowLevelInit left: clocks from the PLL, AIC quiet in protect mode.
    EXPECT_EQ(b.sim().mck_hz(), sim::DEFAULT_CRYSTAL_HZ * 73 / 28);
    EXPECT_EQ(b.sim().read32(AIC_IMR), 0u);
    EXPECT_EQ(b.sim().read32(AIC_DCR) & 0x3u, 0x1u);
    EXPECT_EQ(b.sim().chip().aic().stack_depth(), 0u);
    EXPECT_EQ(b.sim().read32(PMC_PCSR), 0u) << "no peripheral clock enabled";
    EXPECT_TRUE(b.sim().faults().empty()) << b.sim().faults().front();
}

TEST(StartupReset, MainThatReturnsRunsExitHandlersAndEndsInTheSemihostingExit)
{
    Board b("startup_state");
    ASSERT_EQ(b.sim().run_cycles(BOUND), sim::StopReason::ProgramExited);
    EXPECT_EQ(b.sim().reg(sim::Reg::R0), 0x18u);
    EXPECT_EQ(b.sim().reg(sim::Reg::R1), 0x20026u);
    // main saw the same entry state from inside (its SP below its own frame).
    EXPECT_LT(b.word("entry_sp"), b.sym("__cstack_top"));
    EXPECT_GT(b.word("entry_sp"), b.sym("__cstack_bottom"));
    EXPECT_EQ(b.word("entry_cpsr") & (MODE_MASK | I_BIT | F_BIT), MODE_SYS | F_BIT);

    // The console: the formatter's cases, then the exit handlers, last registered first.
    const std::string want = "plain\n"
                             "0|-42|4000000000|-2147483648\n"
                             "beef|BEEF|0000001a|0x7\n"
                             "[   42][42   ][-0042][+5][ 5][010][0XFF]\n"
                             "[abc][     abc][abc     ][ab][Z][%]\n"
                             "[123456789][-9000000000][123456789ab][1][1]\n"
                             "[005][][   9][1  ]\n"
                             "[(null)]\n"
                             "[1234-][11]\n"
                             "!\n"
                             "[exit 2][exit 1]";
    EXPECT_EQ(b.sim().console_text(), want);
    EXPECT_TRUE(b.sim().faults().empty()) << b.sim().faults().front();
}

TEST(StartupReset, ConsoleIsSetUpAsAskedAndSendsOneCharacterAtATime)
{
    constexpr std::uint32_t DBGU_CR = 0xFFFFF200, DBGU_MR = 0xFFFFF204, DBGU_IDR = 0xFFFFF20C, DBGU_SR = 0xFFFFF214,
                            DBGU_THR = 0xFFFFF21C, DBGU_BRGR = 0xFFFFF220, DBGU_PTCR = 0xFFFFF320, TXEMPTY = 1u << 9;
    Board b("startup_state");
    ASSERT_EQ(b.sim().run_cycles(BOUND), sim::StopReason::ProgramExited);

    std::vector<sim::TraceEntry> dbgu;
    for (const auto& e : b.sim().trace()) {
        if (e.address >= DBGU_CR && e.address <= DBGU_PTCR + 4) {
            dbgu.push_back(e);
        }
    }
    // DBGU_Configure(0x800, 115200, 48000000): reset, interrupts off, divisor,
    // mode, PDC off, receiver and transmitter on.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> setup = {
        {DBGU_CR, 0xAC},
        {DBGU_IDR, 0xFFFFFFFF},
        {DBGU_BRGR, 26},
        {DBGU_MR, 0x800},
        {DBGU_PTCR, 0x202},
        {DBGU_CR, 0x50},
    };
    ASSERT_GT(dbgu.size(), setup.size());
    for (std::size_t i = 0; i < setup.size(); ++i) {
        SCOPED_TRACE("set-up access " + std::to_string(i) + ": " + describe(dbgu[i]));
        EXPECT_TRUE(dbgu[i].write);
        EXPECT_EQ(dbgu[i].address, setup[i].first);
        EXPECT_EQ(dbgu[i].value, setup[i].second);
    }

    // Each character: written only after a read that found the transmitter
    // empty, and followed by reads until it is empty again before the next one.
    std::size_t characters = 0;
    bool empty_seen = false;
    for (std::size_t i = setup.size(); i < dbgu.size(); ++i) {
        const auto& e = dbgu[i];
        if (e.address == DBGU_SR && !e.write) {
            empty_seen = (e.value & TXEMPTY) != 0;
        } else if (e.address == DBGU_THR && e.write) {
            SCOPED_TRACE("character " + std::to_string(characters));
            EXPECT_TRUE(empty_seen) << "written while the transmitter was busy";
            empty_seen = false;
            ++characters;
        } else {
            ADD_FAILURE() << "unexpected console access " << describe(e);
        }
    }
    EXPECT_TRUE(empty_seen) << "the last character was not waited for";
    EXPECT_EQ(characters, b.sim().console_text().size());
}

}  // namespace
}  // namespace startup_test
