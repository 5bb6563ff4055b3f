// The core's cycle counts (the model in sim/cpu/timing.h) for a table of instruction
// sequences, from the flash without and with one wait state (MC_FMR FWS).
#include "cpu_support.h"

using namespace cpu_test;
using sim::Reg;
using sim::StopReason;

namespace {

constexpr std::uint32_t MC_FMR = 0xFFFFFF60, AIC_IPR = 0xFFFFF10C, WORD = 0x00200400;

struct Row {
    const char* program;  // runs from its label to <label>_end
    std::uint32_t rs;  // r2 (the multiplier operand of the multiplies)
    bool thumb;
    sim::Cycle fws0, fws1;
};

// F = 1 + FWS per fetch from the flash; SRAM and peripheral accesses 1; I cycles 1.
const Row ROWS[] = {
    {"t_time_dp", 0, false, 1, 2},  // F
    {"t_time_dp_regshift", 0, false, 2, 3},  // F + I
    {"t_time_ldr", 0, false, 3, 4},  // F + SRAM + I
    {"t_time_ldr_flash", 0, false, 3, 5},  // F + F + I
    {"t_time_ldr_periph", 0, false, 3, 4},  // F + peripheral + I
    {"t_time_str", 0, false, 2, 3},  // F + SRAM
    {"t_time_ldm", 0, false, 6, 7},  // F + 4 SRAM + I
    {"t_time_stm", 0, false, 5, 6},  // F + 4 SRAM
    {"t_time_swp", 0, false, 4, 5},  // F + 2 SRAM + I
    {"t_time_mul", 0x00000012, false, 2, 3},  // F + 1 I: early termination after 8 bits
    {"t_time_mul", 0x00001234, false, 3, 4},  // F + 2 I
    {"t_time_mul", 0x00123456, false, 4, 5},  // F + 3 I
    {"t_time_mul", 0x12345678, false, 5, 6},  // F + 4 I
    {"t_time_mul", 0xFFFFFF12, false, 2, 3},  // F + 1 I: the top bits all ones
    {"t_time_mul", 0xFFFF1234, false, 3, 4},  // F + 2 I
    {"t_time_mla", 0x00001234, false, 4, 5},  // F + 2 I + 1 I
    {"t_time_umull", 0xFFFFFF12, false, 6, 7},  // F + 4 I + 1 I: unsigned, ones do not end early
    {"t_time_umull", 0x00000012, false, 3, 4},  // F + 1 I + 1 I
    {"t_time_smlal", 0xFFFFFF12, false, 4, 5},  // F + 1 I + 2 I
    {"t_time_mrs", 0, false, 1, 2},  // F
    {"t_time_b", 0, false, 3, 6},  // F + the refill (2 F)
    {"t_time_beq_not_taken", 0, false, 2, 4},  // F + F: a failed condition is one fetch
    {"t_time_mov_pc", 0, false, 3, 6},  // F + 2 F
    {"t_time_ldr_pc", 0, false, 5, 8},  // F + SRAM + I + 2 F
    {"t_time_ldm_pc", 0, false, 6, 9},  // F + 2 SRAM + I + 2 F
    {"t_time_bl_bx", 0, false, 9, 18},  // BL, BX LR, B: 3 x (F + 2 F)
    {"t_time_thumb_alu", 0, true, 2, 3},  // F, then 1 from the prefetch buffer
    {"t_time_thumb_b", 0, true, 3, 5},  // F + refill to a word boundary: F + 1
    // BL: F, 1 (buffered), refill to a halfword boundary 2 F; BX LR: 1, refill F + 1;
    // B: F, refill F + 1.
    {"t_time_thumb_bl", 0, true, 10, 16},
};

TEST(CpuTiming, InstructionSequencesTakeTheirDocumentedCycles)
{
    for (unsigned fws : {0u, 1u}) {
        for (const Row& row : ROWS) {
            SCOPED_TRACE(std::string(row.program) + " rs " + std::to_string(row.rs) + " FWS " + std::to_string(fws));
            auto s = load_programs();
            s->write32(MC_FMR, fws << 8);
            const std::uint32_t end = sym(*s, std::string(row.program) + "_end");
            s->write32(WORD, end);
            s->write32(WORD + 4, end);
            start_at(*s, row.program);
            if (row.thumb) s->set_reg(Reg::CPSR, s->reg(Reg::CPSR) | 0x20);
            s->set_reg(Reg::R2, row.rs);
            s->set_reg(Reg::R4, WORD);
            s->set_reg(Reg::R5, sym(*s, "t_flash_word"));
            s->set_reg(Reg::R6, AIC_IPR);
            s->set_reg(Reg::R7, end);
            s->add_breakpoint(end);
            const sim::Cycle c0 = s->cycles();
            ASSERT_EQ(s->run_cycles(1000), StopReason::Breakpoint);
            EXPECT_EQ(s->cycles() - c0, fws ? row.fws1 : row.fws0);
        }
    }
}

// An IRQ entry: one fetch at the interrupted instruction and the refill at the vector.
TEST(CpuTiming, InterruptEntryIsAFetchAndTheRefillAtTheVector)
{
    for (unsigned fws : {0u, 1u}) {
        SCOPED_TRACE(fws);
        auto s = load_programs();
        start_at(*s, "t_line");
        s->add_breakpoint(sym(*s, "t_line_start"));
        ASSERT_EQ(s->run_cycles(100'000), StopReason::Breakpoint);
        s->write32(MC_FMR, fws << 8);
        s->chip().aic().write(sim::aic_reg::AIC_ISCR, 1u << 30);
        const sim::Cycle c0 = s->cycles();
        ASSERT_EQ(s->step(), StopReason::Stepped);  // the entry: F at the PC, 2 F at the vector
        EXPECT_EQ(s->reg(Reg::PC), 0x18u);
        EXPECT_EQ(s->cycles() - c0, 3 * (1 + fws));
        ASSERT_EQ(s->step(), StopReason::Stepped);  // the vector's branch: F + 2 F
        EXPECT_EQ(s->cycles() - c0, 6 * (1 + fws));
    }
}

}  // namespace
