// The CPU engine runs ARM7TDMI code with the core's exception semantics.
#include "cpu_support.h"

using namespace cpu_test;
using sim::Mode;
using sim::Reg;
using sim::StopReason;

namespace {

constexpr sim::Cycle BOUND = 100'000;

StopReason run_program(sim::Simulator& s, const std::string& label)
{
    start_at(s, label);
    return s.run_cycles(BOUND);
}

TEST(Cpu, BxSwitchesToThumbAndBack)
{
    auto s = load_programs();
    ASSERT_EQ(run_program(*s, "t_bx"), StopReason::ProgramExited);
    EXPECT_EQ(s->reg(Reg::R2), 6u);
    EXPECT_EQ(s->reg(Reg::CPSR) & 0x20u, 0u) << "back in ARM state";
}

TEST(Cpu, MsrModeSwitchesKeepEachModesBankedRegisters)
{
    auto s = load_programs();
    ASSERT_EQ(run_program(*s, "t_modes"), StopReason::ProgramExited);
    EXPECT_EQ(s->reg(Reg::R2), 0x0020F000u) << "SP_svc survives the other modes";
    EXPECT_EQ(s->reg(Reg::R3), 0x11u) << "LR_svc";
    EXPECT_EQ(s->reg(Reg::R4), 0x88u) << "R8_fiq";
    EXPECT_EQ(s->reg(Reg::R5), 0x08u) << "R8 outside FIQ mode";
    const struct {
        Mode mode;
        int which;
        std::uint32_t value;
    } banked[] = {
        {Mode::Svc, 13, 0x0020F000},
        {Mode::Svc, 14, 0x11},
        {Mode::Irq, 13, 0x0020E000},
        {Mode::Irq, 14, 0x22},
        {Mode::Abt, 13, 0x0020D000},
        {Mode::Und, 13, 0x0020C000},
        {Mode::Fiq, 13, 0x0020B000},
        {Mode::Sys, 13, 0x0020A000},
        {Mode::Usr, 14, 0x33},
    };
    for (const auto& b : banked)
        EXPECT_EQ(s->banked(b.mode, b.which), b.value) << "mode " << std::hex << static_cast<unsigned>(b.mode);
    EXPECT_EQ(s->mode(), Mode::Svc) << "reading banked registers leaves the mode alone";
}

TEST(Cpu, BankedRegistersCanBeWrittenFromOutside)
{
    auto s = load_programs();
    s->set_banked(Mode::Irq, 13, 0x00201234);
    s->set_banked(Mode::Abt, -1, 0x600000D3);
    EXPECT_EQ(s->banked(Mode::Irq, 13), 0x00201234u);
    EXPECT_EQ(s->banked(Mode::Abt, -1), 0x600000D3u);
    EXPECT_NE(s->reg(Reg::SP), 0x00201234u) << "SP_svc untouched";
}

TEST(Cpu, LdmWithCaretReturnsWithTheSpsr)
{
    auto s = load_programs();
    ASSERT_EQ(run_program(*s, "t_ldm_spsr"), StopReason::ProgramExited);
    EXPECT_EQ(s->reg(Reg::R2), 0x2000001Fu);
}

TEST(Cpu, IrqEntryAndReturnFromSystemAndUserMode)
{
    for (std::uint32_t mode : {0x5Fu, 0x50u}) {
        SCOPED_TRACE(mode);
        auto s = load_programs();
        start_at(*s, "t_irq");
        s->set_reg(Reg::R9, mode);
        ASSERT_EQ(s->run_cycles(BOUND), StopReason::ProgramExited);
        const std::uint32_t lr = result(*s, 0), spsr = result(*s, 4), cpsr = result(*s, 8);
        EXPECT_GE(lr - 4, sym(*s, "t_irq_loop")) << "LR_irq = return address + 4";
        EXPECT_LE(lr - 4, sym(*s, "t_irq_loop_end"));
        EXPECT_EQ(spsr & 0xFFu, mode) << "SPSR_irq holds the interrupted CPSR";
        EXPECT_EQ(cpsr & 0xFFu, 0x92u | (mode & 0x40u)) << "IRQ mode, I set, F as before";
        EXPECT_EQ(result(*s, 12), 0xC0DE0030u) << "AIC_IVR gave source 30's vector";
        EXPECT_EQ(s->reg(Reg::CPSR) & 0xFFu, mode) << "back in the interrupted mode";
        EXPECT_EQ(s->reg(Reg::R5), 1u);
    }
}

TEST(Cpu, FiqEntryAndReturn)
{
    auto s = load_programs();
    ASSERT_EQ(run_program(*s, "t_fiq"), StopReason::ProgramExited);
    EXPECT_GE(result(*s, 64) - 4, sym(*s, "t_fiq_loop")) << "LR_fiq = return address + 4";
    EXPECT_LE(result(*s, 64) - 4, sym(*s, "t_fiq_loop") + 8);
    EXPECT_EQ(result(*s, 68) & 0xFFu, 0xD1u) << "FIQ mode, I and F set";
    EXPECT_EQ(result(*s, 72) & 0xFFu, 0x9Fu);
    EXPECT_EQ(result(*s, 76), 0xC0DE0000u) << "AIC_FVR gave source 0's vector";
    EXPECT_FALSE(s->chip().aic().nfiq()) << "reading AIC_FVR took the edge";
}

TEST(Cpu, IrqIsNotTakenWhileMasked)
{
    auto s = load_programs();
    start_at(*s, "t_irq");
    s->set_reg(Reg::R9, 0xDF);  // the loop runs with I set: the handler never runs
    EXPECT_EQ(s->run_cycles(20'000), StopReason::CyclesDone);
    EXPECT_TRUE(s->chip().aic().nirq());
    EXPECT_EQ(s->reg(Reg::R5), 0u);
}

TEST(Cpu, SwiAndUndefinedEnterTheirModes)
{
    const struct {
        const char* program;
        const char* next;  // the instruction after the one that trapped
        unsigned lr_at, cpsr_at, spsr_at;
        std::uint32_t mode;
    } cases[] = {
        {"t_swi", "t_swi_after", 16, 24, 20, 0x13},
        {"t_und", "t_und_insn", 28, 32, 36, 0x1B},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        auto s = load_programs();
        ASSERT_EQ(run_program(*s, c.program), StopReason::ProgramExited);
        const std::uint32_t expect_lr = std::string(c.program) == "t_und" ? sym(*s, c.next) + 4 : sym(*s, c.next);
        EXPECT_EQ(result(*s, c.lr_at), expect_lr);
        EXPECT_EQ(result(*s, c.cpsr_at) & 0xBFu, 0x80u | c.mode) << "the exception's mode, IRQ masked, ARM state";
        EXPECT_EQ(result(*s, c.spsr_at) & 0xFFu, 0x1Fu);
        EXPECT_EQ(s->mode(), Mode::Sys) << "MOVS PC, LR returned";
    }
}

// Traps taken in Thumb state: the handler runs in ARM state in the trap's mode, the SPSR
// keeps T = 1, and LR is what the handler's usual return needs: the next instruction
// for SWI and undefined, the aborted instruction + 8 for a data abort.
TEST(Cpu, TrapsFromThumbStateEnterArmState)
{
    const struct {
        const char* program;
        unsigned lr_at, cpsr_at;
        Mode mode;
        std::uint32_t mode_bits, lr_offset;
    } cases[] = {
        {"t_thumb_swi", 16, 24, Mode::Svc, 0x13, 2},
        {"t_thumb_und", 28, 32, Mode::Und, 0x1B, 2},
        {"t_thumb_dabt", 40, 44, Mode::Abt, 0x17, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        auto s = load_programs();
        start_at(*s, c.program);
        s->set_reg(Reg::R0, 0x00400000);  // the data abort's address: nothing there
        ASSERT_EQ(s->run_cycles(BOUND), StopReason::ProgramExited);
        const std::uint32_t insn = sym(*s, std::string(c.program) + "_insn");
        EXPECT_EQ(result(*s, c.lr_at), insn + c.lr_offset);
        EXPECT_EQ(result(*s, c.cpsr_at) & 0xBFu, 0x80u | c.mode_bits) << "the trap's mode, IRQ masked, ARM state";
        EXPECT_EQ(s->banked(c.mode, -1) & 0xFFu, 0x3Fu) << "the SPSR: System in Thumb state";
        EXPECT_EQ(s->mode(), Mode::Sys) << "returned";
    }
    // The data abort's return (aborted instruction + 4) came back in Thumb state.
    auto s = load_programs();
    start_at(*s, "t_thumb_dabt");
    s->set_reg(Reg::R0, 0x00400000);
    ASSERT_EQ(s->run_cycles(BOUND), StopReason::ProgramExited);
    EXPECT_EQ(s->reg(Reg::R6), 2u);
}

TEST(Cpu, AccessesToNothingAreAbortsTakenAndRecorded)
{
    const struct {
        const char* program;
        const char* insn;
        std::uint32_t address;
        bool write;
    } cases[] = {
        {"t_dabt", "t_dabt_insn", 0x00400000, false},  // a hole in the memory map
        {"t_dabt", "t_dabt_insn", 0x00210000, false},  // just past the SRAM
        {"t_dabt_store", "t_dabt_store_insn", 0xFFFFF800, true},  // a hole in the system peripherals' page
        {"t_dabt_store", "t_dabt_store_insn", 0xFFFA4000, true},  // a reserved peripheral window
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " @ " + std::to_string(c.address));
        auto s = load_programs();
        start_at(*s, c.program);
        s->set_reg(Reg::R0, c.address);
        ASSERT_EQ(s->run_cycles(BOUND), StopReason::ProgramExited);
        EXPECT_EQ(result(*s, 40), sym(*s, c.insn) + 8) << "LR_abt = aborted instruction + 8";
        EXPECT_EQ(result(*s, 44) & 0x9Fu, 0x97u) << "Abort mode, IRQ masked";
        const std::uint32_t asr = result(*s, 48);
        EXPECT_EQ(asr & 1u, 1u) << "MC_ASR UNDADD";
        EXPECT_EQ((asr >> 8) & 3u, 2u) << "ABTSZ word";
        EXPECT_EQ((asr >> 10) & 3u, c.write ? 1u : 0u) << "ABTTYP";
        EXPECT_EQ(result(*s, 52), c.address) << "MC_AASR";
        ASSERT_EQ(s->aborts().size(), 1u);
        EXPECT_EQ(s->aborts()[0].kind, sim::AbortKind::Data);
        EXPECT_EQ(s->aborts()[0].address, c.address);
        EXPECT_EQ(s->aborts()[0].pc, sym(*s, c.insn));
        EXPECT_EQ(s->aborts()[0].write, c.write);
    }
}

TEST(Cpu, AnUnmodelledPeripheralIsReportedNotAborted)
{
    auto s = load_programs();
    start_at(*s, "t_dabt_store");
    s->set_reg(Reg::R0, 0xFFFC0000);  // USART0
    ASSERT_EQ(s->run_cycles(BOUND), StopReason::ProgramExited);
    EXPECT_TRUE(s->aborts().empty());
    ASSERT_EQ(s->faults().size(), 1u);
    EXPECT_NE(s->faults()[0].find("USART0 is not modelled"), std::string::npos) << s->faults()[0];
}

TEST(Cpu, JumpToNothingIsAPrefetchAbort)
{
    auto s = load_programs();
    ASSERT_EQ(run_program(*s, "t_pabt"), StopReason::ProgramExited);
    EXPECT_EQ(result(*s, 56), 0x00400004u) << "LR_abt = the aborted fetch + 4";
    EXPECT_EQ(result(*s, 60) & 0x9Fu, 0x97u);
    ASSERT_EQ(s->aborts().size(), 1u);
    EXPECT_EQ(s->aborts()[0].kind, sim::AbortKind::Prefetch);
    EXPECT_EQ(s->aborts()[0].address, 0x00400000u);
}

TEST(Cpu, OnlyReportExceptionEndsTheRun)
{
    auto s = load_programs();
    ASSERT_EQ(run_program(*s, "t_swi_other"), StopReason::ProgramExited);
    EXPECT_EQ(result(*s, 16), sym(*s, "t_swi_other_after")) << "taken through the SWI vector first";
    EXPECT_FALSE(s->faults().empty()) << "the unserved semihosting call is reported";
    EXPECT_EQ(s->stop_reason(), StopReason::ProgramExited);
}

TEST(Cpu, FlashIgnoresStoresAndRecordsThem)
{
    auto s = load_programs();
    ASSERT_EQ(run_program(*s, "t_flash_write"), StopReason::ProgramExited);
    EXPECT_EQ(s->reg(Reg::R2), 0xCAFEF00Du);
    EXPECT_EQ(s->reg(Reg::R3), 0xCAFEF00Eu) << "execution went on after the store";
    const std::uint32_t word = sym(*s, "t_flash_word");
    ASSERT_EQ(s->flash_writes().size(), 6u) << "one record per word the STM stores";
    EXPECT_EQ(s->flash_writes()[0].address, word);
    EXPECT_EQ(s->flash_writes()[0].value, 0x12345678u);
    EXPECT_EQ(s->read32(word), 0xCAFEF00Du);
    // Each store is skipped as if done: the base registers are written back as the
    // instruction says.
    EXPECT_EQ(s->reg(Reg::R4), word + 1) << "STRB post-indexed";
    EXPECT_EQ(s->reg(Reg::R5), word + 8) << "STMIA with write-back";
    EXPECT_EQ(s->reg(Reg::R6), word + 2) << "STRH pre-indexed with write-back";
    EXPECT_EQ(s->reg(Reg::R7), word) << "STR with an offset, no write-back";
}

// ---------------------------------------------------------------- aborts, exactly

constexpr std::uint32_t AIC = 0xFFFFF000;
constexpr std::uint32_t ABT_RETRY = 0x00200208, ABT_COUNT = 0x0020020C, ABT_GOOD = 0x00200210;
constexpr std::uint32_t HOLE = 0x00400000;

TEST(CpuAbort, MidCodeTheHandlerSkipsOrRetriesAndNothingBeforeRunsTwice)
{
    const struct {
        const char* name;
        bool retry;
        std::uint32_t r1;
    } cases[] = {
        {"skip (SUBS PC, LR, #4)", false, 0xDEAD0000},
        {"retry (SUBS PC, LR, #8)", true, 0x00001234},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Config cfg;
        cfg.record_trace = true;
        auto s = load_programs(cfg);
        s->write32(ABT_RETRY, c.retry ? 1 : 0);
        s->write32(ABT_GOOD, 0x1234);
        start_at(*s, "t_abt_mid");
        s->set_reg(Reg::R0, HOLE);
        s->set_reg(Reg::R1, 0xDEAD0000);
        ASSERT_EQ(s->run_cycles(BOUND), StopReason::ProgramExited);
        EXPECT_EQ(s->read32(ABT_COUNT), 1u) << "the SRAM counter before the fault went up once";
        std::size_t ipr_reads = 0;
        for (const auto& e : s->trace()) ipr_reads += !e.write && e.address == AIC + sim::aic_reg::AIC_IPR;
        EXPECT_EQ(ipr_reads, 1u) << "the register read before the fault happened once";
        EXPECT_EQ(result(*s, 40), sym(*s, "t_abt_mid_insn") + 8) << "LR_abt = the faulting load + 8";
        ASSERT_EQ(s->aborts().size(), 1u);
        EXPECT_EQ(s->aborts()[0].pc, sym(*s, "t_abt_mid_insn"));
        EXPECT_EQ(s->reg(Reg::R8), c.r1 + 1) << "skipped: R1 not loaded; retried: loaded from the good address";
    }
}

// The ARM7TDMI's base-updated abort model: write-back has happened when the handler
// runs, no register is loaded from the aborted access on, SWP does nothing. The run
// stops at the instruction after the faulting one, where the handler returned.
TEST(CpuAbort, BaseUpdatedModel)
{
    constexpr std::uint32_t END = 0x00210000;  // just past the SRAM
    const struct {
        const char* program;
        std::uint32_t r0, r0_after, r1, r2, r3, aborted_at;
        std::uint32_t stored_low, stored_high;  // the two SRAM words below END afterwards
    } cases[] = {
        {"t_one_ldr_post", HOLE, HOLE + 4, 0x11, 0x22, 0x33, HOLE, 0xA0, 0xA1},
        {"t_one_str_pre", HOLE, HOLE + 8, 0x11, 0x22, 0x33, HOLE + 8, 0xA0, 0xA1},
        // Two words in the SRAM, the third past its end.
        {"t_one_ldm", END - 8, END + 4, 0xA0, 0xA1, 0x33, END, 0xA0, 0xA1},
        {"t_one_stm", END - 8, END + 4, 0x11, 0x22, 0x33, END, 0x11, 0x22},
        // The base is in the list and loaded first: it reverts to its original value.
        {"t_one_ldm_base", END - 4, END - 4, 0x11, 0x22, 0x33, END, 0xA0, 0xA1},
        {"t_one_swp", HOLE, HOLE, 0x11, 0x22, 0x33, HOLE, 0xA0, 0xA1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        auto s = load_programs();
        s->write32(END - 8, 0xA0);
        s->write32(END - 4, 0xA1);
        start_at(*s, c.program);
        const std::uint32_t insn = sym(*s, std::string(c.program) + "_insn");
        s->add_breakpoint(insn + 4);
        s->set_reg(Reg::R0, c.r0);
        s->set_reg(Reg::R1, 0x11);
        s->set_reg(Reg::R2, 0x22);
        s->set_reg(Reg::R3, 0x33);
        ASSERT_EQ(s->run_cycles(BOUND), StopReason::Breakpoint);
        ASSERT_GE(s->aborts().size(), 1u);
        EXPECT_EQ(s->aborts()[0].address, c.aborted_at);
        EXPECT_EQ(s->aborts()[0].pc, insn);
        EXPECT_EQ(result(*s, 40), insn + 8);
        EXPECT_EQ(s->reg(Reg::R0), c.r0_after);
        EXPECT_EQ(s->reg(Reg::R1), c.r1);
        EXPECT_EQ(s->reg(Reg::R2), c.r2);
        EXPECT_EQ(s->reg(Reg::R3), c.r3);
        EXPECT_EQ(s->read32(END - 8), c.stored_low);
        EXPECT_EQ(s->read32(END - 4), c.stored_high);
    }
}

// The memory controller's misalignment detector: word and halfword accesses off their
// boundary abort with MISADD and the requested address; bytes never do.
TEST(CpuAbort, MisalignedDataAccessesAbortWithMisadd)
{
    const struct {
        const char* program;
        std::uint32_t address;
        bool write;
        unsigned abtsz;
    } cases[] = {
        {"t_one_ldr", 0x00200402, false, 2}, {"t_one_ldr", 0x00200401, false, 2}, {"t_one_ldrh", 0x00200403, false, 1},
        {"t_one_ldrsh", 0x00200401, false, 1}, {"t_one_str", 0x00200406, true, 2}, {"t_one_strh", 0x00200405, true, 1},
        {"t_one_ldr", 0x00100002, false, 2},  // in the flash too
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " @ " + std::to_string(c.address));
        auto s = load_programs();
        start_at(*s, c.program);
        s->set_reg(Reg::R0, c.address);
        ASSERT_EQ(s->run_cycles(BOUND), StopReason::ProgramExited);
        const std::uint32_t asr = result(*s, 48);
        EXPECT_EQ(asr & 3u, 2u) << "MISADD, not UNDADD";
        EXPECT_EQ((asr >> 8) & 3u, c.abtsz) << "ABTSZ";
        EXPECT_EQ((asr >> 10) & 3u, c.write ? 1u : 0u) << "ABTTYP";
        EXPECT_EQ(result(*s, 52), c.address) << "MC_AASR: the requested address";
        EXPECT_EQ(result(*s, 40), sym(*s, std::string(c.program) + "_insn") + 8);
        ASSERT_EQ(s->aborts().size(), 1u);
        EXPECT_EQ(s->aborts()[0].address, c.address);
        EXPECT_EQ(s->aborts()[0].write, c.write);
    }
    auto s = load_programs();
    s->write32(0x00200400, 0x44332211);
    start_at(*s, "t_one_ldrb");
    s->add_breakpoint(sym(*s, "t_one_ldrb_insn") + 4);
    s->set_reg(Reg::R0, 0x00200403);
    ASSERT_EQ(s->run_cycles(BOUND), StopReason::Breakpoint);
    EXPECT_TRUE(s->aborts().empty()) << "a byte is never misaligned";
    EXPECT_EQ(s->reg(Reg::R1), 0x44u);
}

TEST(CpuAbort, FlashStoreInTheMiddleOfCodeIsIgnoredOnceWithItsPc)
{
    sim::Config cfg;
    cfg.record_trace = true;
    auto s = load_programs(cfg);
    start_at(*s, "t_flash_mid");
    const std::uint32_t word = sym(*s, "t_flash_word");
    s->add_breakpoint(sym(*s, "t_flash_mid_insn") + 8);
    ASSERT_EQ(s->run_cycles(BOUND), StopReason::Breakpoint);
    ASSERT_EQ(s->flash_writes().size(), 1u);
    EXPECT_EQ(s->flash_writes()[0].address, word);
    EXPECT_EQ(s->flash_writes()[0].value, 0x11111111u);
    EXPECT_EQ(s->read32(word), 0xCAFEF00Du);
    EXPECT_EQ(s->reg(Reg::R4), word + 8) << "post-indexed write-back of the ignored store";
    EXPECT_EQ(s->read32(0x00200300), 0x11111111u);
    EXPECT_EQ(s->read32(0x00200304), 0x11111111u);
    EXPECT_EQ(s->read32(0x00200308), 0u) << "the earlier stores ran once";
    std::size_t rcr_writes = 0;
    for (const auto& e : s->trace()) rcr_writes += e.write && e.address == 0xFFFFFF00;
    EXPECT_EQ(rcr_writes, 2u);
    EXPECT_FALSE(s->chip().sram_at_zero());
    bool logged = false;
    for (const auto& l : s->log_lines())
        logged |= l.find("write to flash ignored") != std::string::npos &&
            l.find(sim::format_trace({0, false, 0, sym(*s, "t_flash_mid_insn")}).substr(13)) != std::string::npos;
    EXPECT_TRUE(logged) << "the log names the storing instruction";
}

// ---------------------------------------------------------------- interrupts at boundaries

struct LineRun {
    std::unique_ptr<sim::Simulator> s = load_programs();
    std::uint32_t start = 0;
    explicit LineRun(const std::string& program = "t_line")
    {
        start_at(*s, program);
        start = sym(*s, program + "_start");
        s->add_breakpoint(start);
        EXPECT_EQ(s->run_cycles(BOUND), StopReason::Breakpoint);
        s->clear_breakpoints();
    }
    void pend(std::uint32_t sources) { s->chip().aic().write(sim::aic_reg::AIC_ISCR, sources); }
};

TEST(CpuInterrupt, IrqDuringStraightLineCodeIsTakenAtTheNextBoundary)
{
    // Each ADD from the flash without wait states takes one cycle: the event k cycles on
    // falls on the boundary after k of them. From Thumb state the handler runs in ARM
    // state all the same, and SPSR_irq keeps T for the return.
    const struct {
        const char* state;
        const char* program;
        std::uint32_t width;  // bytes an instruction
        std::uint32_t t;  // CPSR.T of the interrupted code
    } states[] = {{"ARM", "t_line", 4, 0}, {"Thumb", "t_thumb_line", 2, 0x20}};
    for (const auto& st : states) {
        for (unsigned k : {0u, 1u, 57u, 199u}) {
            SCOPED_TRACE(std::string(st.state) + ", after " + std::to_string(k));
            LineRun run(st.program);
            run.s->chip().scheduler().after_cycles(k, [&] { run.pend(1u << 30); });
            ASSERT_EQ(run.s->run_cycles(BOUND), StopReason::ProgramExited);
            EXPECT_EQ(result(*run.s, 0), run.start + st.width * k + 4) << "LR_irq: the next instruction + 4";
            EXPECT_EQ(result(*run.s, 4) & 0xFFu, 0x1Fu | st.t) << "SPSR_irq: System, I and F clear, T as it was";
            EXPECT_EQ(result(*run.s, 8) & 0xFFu, 0x92u) << "the handler in IRQ mode, ARM state";
            EXPECT_EQ(run.s->reg(Reg::R5), 1u);
            EXPECT_EQ(run.s->reg(Reg::R4), 200u) << "every instruction ran exactly once";
        }
    }
}

TEST(CpuInterrupt, FiqFromThumbStateReturnsToTheNextInstruction)
{
    for (unsigned k : {0u, 57u}) {
        SCOPED_TRACE(k);
        LineRun run("t_thumb_line");
        run.s->chip().scheduler().after_cycles(k, [&] { run.pend(1u << 0); });
        ASSERT_EQ(run.s->run_cycles(BOUND), StopReason::ProgramExited);
        EXPECT_EQ(result(*run.s, 64), run.start + 2 * k + 4) << "LR_fiq: the next instruction + 4";
        EXPECT_EQ(result(*run.s, 68) & 0xFFu, 0xD1u) << "the handler in FIQ mode, ARM state, I and F set";
        EXPECT_EQ(result(*run.s, 72) & 0xFFu, 0x3Fu) << "SPSR_fiq: System in Thumb state";
        EXPECT_EQ(run.s->reg(Reg::R4), 200u) << "every instruction ran exactly once";
    }
}

TEST(CpuInterrupt, FiqPreemptsIrq)
{
    const std::uint32_t fiq_mode_masked = 0xD1;
    {
        SCOPED_TRACE("FIQ raised at the IRQ handler's first instruction");
        LineRun run;
        // The vectors branch relative to where they run: the handler runs in the alias at 0.
        const std::uint32_t handler = sym(*run.s, "irq_handler") - sim::FLASH_BASE;
        run.pend(1u << 30);
        run.s->add_breakpoint(handler);
        ASSERT_EQ(run.s->run_cycles(BOUND), StopReason::Breakpoint);
        EXPECT_EQ(run.s->mode(), Mode::Irq);
        run.pend(1u << 0);
        ASSERT_EQ(run.s->run_cycles(BOUND), StopReason::Breakpoint) << "the FIQ returns into the IRQ handler";
        run.s->clear_breakpoints();
        ASSERT_EQ(run.s->run_cycles(BOUND), StopReason::ProgramExited);
        EXPECT_EQ(result(*run.s, 64), handler + 4) << "LR_fiq: the IRQ handler's instruction + 4";
        EXPECT_EQ(result(*run.s, 68) & 0xFFu, fiq_mode_masked);
        EXPECT_EQ(result(*run.s, 72) & 0xFFu, 0x92u) << "SPSR_fiq: IRQ mode, F clear";
        EXPECT_EQ(result(*run.s, 0), run.start + 4) << "the IRQ handler then finished";
        EXPECT_EQ(run.s->reg(Reg::R4), 200u);
    }
    {
        SCOPED_TRACE("both pending at one boundary: FIQ first, IRQ after its return");
        LineRun run;
        run.pend((1u << 30) | (1u << 0));
        ASSERT_EQ(run.s->step(), StopReason::Stepped);
        EXPECT_EQ(run.s->mode(), Mode::Fiq);
        EXPECT_EQ(run.s->reg(Reg::PC), 0x1Cu) << "a step that enters an exception executes nothing";
        ASSERT_EQ(run.s->run_cycles(BOUND), StopReason::ProgramExited);
        EXPECT_EQ(result(*run.s, 64), run.start + 4);
        EXPECT_EQ(result(*run.s, 0), run.start + 4) << "the IRQ, taken where the FIQ returned";
        EXPECT_EQ(run.s->reg(Reg::R4), 200u);
    }
}

// ---------------------------------------------------------------- debugging

TEST(CpuDebug, BreakpointStopsBeforeAndResumingRunsIt)
{
    LineRun run;
    auto& s = run.s;
    const std::uint32_t start = run.start;
    s->add_breakpoint(start + 8);
    ASSERT_EQ(s->run_cycles(BOUND), StopReason::Breakpoint);
    EXPECT_EQ(s->reg(Reg::PC), start + 8);
    EXPECT_EQ(s->reg(Reg::R4), 2u) << "the instruction at the breakpoint has not run";
    s->add_breakpoint(start + 12);
    ASSERT_EQ(s->run_cycles(BOUND), StopReason::Breakpoint) << "resuming runs the stopped-at instruction";
    EXPECT_EQ(s->reg(Reg::R4), 3u);
    s->remove_breakpoint(start + 12);
    s->remove_breakpoint(start + 8);
    ASSERT_EQ(s->run_cycles(BOUND), StopReason::ProgramExited);
    EXPECT_EQ(s->reg(Reg::R4), 200u);
}

TEST(CpuDebug, OnlyResumingFromABreakpointStopRunsPastIt)
{
    // Each ADD takes one cycle: a run of two ends with the PC at the breakpoint, the
    // breakpoint not hit. The next run (a later slice of a long one) stops there at once.
    LineRun run;
    auto& s = run.s;
    s->add_breakpoint(run.start + 8);
    ASSERT_EQ(s->run_cycles(2), StopReason::CyclesDone);
    ASSERT_EQ(s->reg(Reg::PC), run.start + 8);
    ASSERT_EQ(s->run_cycles(BOUND), StopReason::Breakpoint);
    EXPECT_EQ(s->reg(Reg::R4), 2u) << "the instruction at the breakpoint has not run";
    ASSERT_EQ(s->run_cycles(0), StopReason::CyclesDone) << "a run that executes nothing";
    s->add_breakpoint(run.start + 12);
    ASSERT_EQ(s->run_cycles(BOUND), StopReason::Breakpoint) << "resuming from the stop runs its instruction";
    EXPECT_EQ(s->reg(Reg::PC), run.start + 12);
    // A PC set from outside to a breakpoint is not a stop at it.
    s->set_reg(Reg::PC, run.start + 8);
    ASSERT_EQ(s->run_cycles(BOUND), StopReason::Breakpoint);
    EXPECT_EQ(s->reg(Reg::PC), run.start + 8);
    EXPECT_EQ(s->reg(Reg::R4), 3u);
}

TEST(CpuDebug, RunUntilLooksAfterAJumpToTheNextInstruction)
{
    const struct {
        std::uint32_t r0;
        const char* at;
    } cases[] = {{1, "t_branch_next_b"}, {2, "t_branch_next_mov"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        auto s = load_programs();
        start_at(*s, "t_branch_next");
        ASSERT_EQ(s->run_until([&] { return s->reg(Reg::R0) == c.r0; }, BOUND), StopReason::Condition);
        EXPECT_EQ(s->reg(Reg::PC), sym(*s, c.at)) << "stopped right after the jump";
    }
}

TEST(CpuDebug, StepRunsOneInstructionAndEventsFallDue)
{
    LineRun run;
    auto& s = run.s;
    const std::uint32_t start = run.start;
    bool fired = false;
    s->chip().scheduler().after_cycles(2, [&] { fired = true; });
    for (unsigned k = 1; k <= 3; ++k) {
        ASSERT_EQ(s->step(), StopReason::Stepped);
        EXPECT_EQ(s->reg(Reg::PC), start + 4 * k);
        EXPECT_EQ(s->reg(Reg::R4), k);
        EXPECT_EQ(fired, k >= 2) << "an event runs once its cycle is reached";
    }
}

TEST(CpuDebug, StepIntoAPendingResetExecutesNothing)
{
    LineRun run;
    run.s->write32(0xFFFFFD00, 0xA5000001);  // RSTC_CR: PROCRST
    ASSERT_EQ(run.s->step(), StopReason::Stepped);
    EXPECT_EQ(run.s->reg(Reg::PC), 0u) << "at the reset vector";
    EXPECT_EQ(run.s->mode(), Mode::Svc);
    ASSERT_EQ(run.s->step(), StopReason::Stepped);
    EXPECT_EQ(run.s->reg(Reg::PC), sym(*run.s, "t_count_resets") - sim::FLASH_BASE) << "then the vector's branch";
}

TEST(CpuDebug, WatchpointsStopAfterTheAccessingInstruction)
{
    const struct {
        sim::WatchKind kind;
        std::uint32_t address;
        bool write;
    } cases[] = {
        {sim::WatchKind::Write, ABT_COUNT, true}, {sim::WatchKind::Read, ABT_COUNT, false},
        {sim::WatchKind::Access, ABT_COUNT + 2, false},  // overlapping, not equal
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        auto s = load_programs();
        s->write32(ABT_GOOD, 7);
        start_at(*s, "t_abt_mid");
        s->set_reg(Reg::R0, ABT_GOOD);
        s->add_watchpoint(c.address, 2, c.kind);
        ASSERT_EQ(s->run_cycles(BOUND), StopReason::Watchpoint);
        EXPECT_EQ(s->last_watch_hit().address, ABT_COUNT);
        EXPECT_EQ(s->last_watch_hit().write, c.write);
        EXPECT_EQ(s->reg(Reg::PC), s->last_watch_hit().pc + 4) << "stopped after the access completed";
        s->clear_watchpoints();
        ASSERT_EQ(s->run_cycles(BOUND), StopReason::ProgramExited);
        EXPECT_EQ(s->reg(Reg::R8), 8u);
    }
}

TEST(CpuDebug, ProfileCountsCyclesAndInstructionsPerPc)
{
    LineRun run;
    auto& s = run.s;
    const std::uint32_t start = run.start;
    s->enable_profile(true);
    const sim::Cycle c0 = s->cycles();
    ASSERT_EQ(s->run_cycles(BOUND), StopReason::ProgramExited);
    std::uint64_t cycles = 0, at_start = 0;
    s->for_each_profile_entry([&](std::uint32_t pc, std::uint64_t cyc, std::uint64_t n) {
        cycles += cyc;
        if (pc == start) at_start = n;
    });
    EXPECT_EQ(at_start, 1u);
    EXPECT_EQ(cycles, s->cycles() - c0) << "every cycle is charged to some PC";
}

}  // namespace
