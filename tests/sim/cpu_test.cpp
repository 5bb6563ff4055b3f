// The CPU engine runs ARM7TDMI code with the core's exception semantics.
#include "cpu_support.h"

using namespace cpu_test;
using sim::Mode;
using sim::Reg;
using sim::StopReason;

namespace {

constexpr sim::Cycle kBound = 100'000;

StopReason run_program(sim::Simulator& s, const std::string& label) {
    start_at(s, label);
    return s.run_cycles(kBound);
}

TEST(Cpu, BxSwitchesToThumbAndBack) {
    auto s = load_programs();
    ASSERT_EQ(run_program(*s, "t_bx"), StopReason::ProgramExited);
    EXPECT_EQ(s->reg(Reg::R2), 6u);
    EXPECT_EQ(s->reg(Reg::CPSR) & 0x20u, 0u) << "back in ARM state";
}

TEST(Cpu, MsrModeSwitchesKeepEachModesBankedRegisters) {
    auto s = load_programs();
    ASSERT_EQ(run_program(*s, "t_modes"), StopReason::ProgramExited);
    EXPECT_EQ(s->reg(Reg::R2), 0x0020F000u) << "SP_svc survives the other modes";
    EXPECT_EQ(s->reg(Reg::R3), 0x11u) << "LR_svc";
    EXPECT_EQ(s->reg(Reg::R4), 0x88u) << "R8_fiq";
    EXPECT_EQ(s->reg(Reg::R5), 0x08u) << "R8 outside FIQ mode";
    const struct { Mode mode; int which; std::uint32_t value; } banked[] = {
        {Mode::Svc, 13, 0x0020F000}, {Mode::Svc, 14, 0x11}, {Mode::Irq, 13, 0x0020E000},
        {Mode::Irq, 14, 0x22},       {Mode::Abt, 13, 0x0020D000}, {Mode::Und, 13, 0x0020C000},
        {Mode::Fiq, 13, 0x0020B000}, {Mode::Sys, 13, 0x0020A000}, {Mode::Usr, 14, 0x33},
    };
    for (const auto& b : banked)
        EXPECT_EQ(s->banked(b.mode, b.which), b.value) << "mode " << std::hex << static_cast<unsigned>(b.mode);
    EXPECT_EQ(s->mode(), Mode::Svc) << "reading banked registers leaves the mode alone";
}

TEST(Cpu, BankedRegistersCanBeWrittenFromOutside) {
    auto s = load_programs();
    s->set_banked(Mode::Irq, 13, 0x00201234);
    s->set_banked(Mode::Abt, -1, 0x600000D3);
    EXPECT_EQ(s->banked(Mode::Irq, 13), 0x00201234u);
    EXPECT_EQ(s->banked(Mode::Abt, -1), 0x600000D3u);
    EXPECT_NE(s->reg(Reg::SP), 0x00201234u) << "SP_svc untouched";
}

TEST(Cpu, LdmWithCaretReturnsWithTheSpsr) {
    auto s = load_programs();
    ASSERT_EQ(run_program(*s, "t_ldm_spsr"), StopReason::ProgramExited);
    EXPECT_EQ(s->reg(Reg::R2), 0x2000001Fu);
}

TEST(Cpu, IrqEntryAndReturnFromSystemAndUserMode) {
    for (std::uint32_t mode : {0x5Fu, 0x50u}) {
        SCOPED_TRACE(mode);
        auto s = load_programs();
        start_at(*s, "t_irq");
        s->set_reg(Reg::R9, mode);
        ASSERT_EQ(s->run_cycles(kBound), StopReason::ProgramExited);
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

TEST(Cpu, FiqEntryAndReturn) {
    auto s = load_programs();
    ASSERT_EQ(run_program(*s, "t_fiq"), StopReason::ProgramExited);
    EXPECT_GE(result(*s, 64) - 4, sym(*s, "t_fiq_loop")) << "LR_fiq = return address + 4";
    EXPECT_LE(result(*s, 64) - 4, sym(*s, "t_fiq_loop") + 8);
    EXPECT_EQ(result(*s, 68) & 0xFFu, 0xD1u) << "FIQ mode, I and F set";
    EXPECT_EQ(result(*s, 72) & 0xFFu, 0x9Fu);
    EXPECT_EQ(result(*s, 76), 0xC0DE0000u) << "AIC_FVR gave source 0's vector";
    EXPECT_FALSE(s->chip().aic().nfiq()) << "reading AIC_FVR took the edge";
}

TEST(Cpu, IrqIsNotTakenWhileMasked) {
    auto s = load_programs();
    start_at(*s, "t_irq");
    s->set_reg(Reg::R9, 0xDF);  // the loop runs with I set: the handler never runs
    EXPECT_EQ(s->run_cycles(20'000), StopReason::CyclesDone);
    EXPECT_TRUE(s->chip().aic().nirq());
    EXPECT_EQ(s->reg(Reg::R5), 0u);
}

TEST(Cpu, SwiAndUndefinedEnterTheirModes) {
    const struct {
        const char* program;
        const char* next;     // the instruction after the one that trapped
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
        EXPECT_EQ(result(*s, c.cpsr_at) & 0x9Fu, 0x80u | c.mode) << "the exception's mode, IRQ masked";
        EXPECT_EQ(result(*s, c.spsr_at) & 0xFFu, 0x1Fu);
        EXPECT_EQ(s->mode(), Mode::Sys) << "MOVS PC, LR returned";
    }
}

TEST(Cpu, AccessesToNothingAreAbortsTakenAndRecorded) {
    const struct {
        const char* program;
        const char* insn;
        std::uint32_t address;
        bool write;
    } cases[] = {
        {"t_dabt", "t_dabt_insn", 0x00400000, false},           // a hole in the memory map
        {"t_dabt", "t_dabt_insn", 0x00210000, false},  // just past the SRAM
        {"t_dabt_store", "t_dabt_store_insn", 0xFFFFF800, true},  // a hole in the system peripherals' page
        {"t_dabt_store", "t_dabt_store_insn", 0xFFFA4000, true},  // a reserved peripheral window
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " @ " + std::to_string(c.address));
        auto s = load_programs();
        start_at(*s, c.program);
        s->set_reg(Reg::R0, c.address);
        ASSERT_EQ(s->run_cycles(kBound), StopReason::ProgramExited);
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

TEST(Cpu, AnUnmodelledPeripheralIsReportedNotAborted) {
    auto s = load_programs();
    start_at(*s, "t_dabt_store");
    s->set_reg(Reg::R0, 0xFFFC0000);  // USART0
    ASSERT_EQ(s->run_cycles(kBound), StopReason::ProgramExited);
    EXPECT_TRUE(s->aborts().empty());
    ASSERT_EQ(s->faults().size(), 1u);
    EXPECT_NE(s->faults()[0].find("USART0 is not modelled"), std::string::npos) << s->faults()[0];
}

TEST(Cpu, JumpToNothingIsAPrefetchAbort) {
    auto s = load_programs();
    ASSERT_EQ(run_program(*s, "t_pabt"), StopReason::ProgramExited);
    EXPECT_EQ(result(*s, 56), 0x00400004u) << "LR_abt = the aborted fetch + 4";
    EXPECT_EQ(result(*s, 60) & 0x9Fu, 0x97u);
    ASSERT_EQ(s->aborts().size(), 1u);
    EXPECT_EQ(s->aborts()[0].kind, sim::AbortKind::Prefetch);
    EXPECT_EQ(s->aborts()[0].address, 0x00400000u);
}

TEST(Cpu, OnlyReportExceptionEndsTheRun) {
    auto s = load_programs();
    ASSERT_EQ(run_program(*s, "t_swi_other"), StopReason::ProgramExited);
    EXPECT_EQ(result(*s, 16), sym(*s, "t_swi_other_after")) << "taken through the SWI vector first";
    EXPECT_FALSE(s->faults().empty()) << "the unserved semihosting call is reported";
    EXPECT_EQ(s->stop_reason(), StopReason::ProgramExited);
}

TEST(Cpu, FlashIgnoresStoresAndRecordsThem) {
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

}  // namespace
