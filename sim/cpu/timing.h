// The cycle model of the core, from the ARM7TDMI TRM's instruction cycle counts.
//
// The processor clock is MCK. Each instruction is the TRM's sequence of S (sequential),
// N (non-sequential) and I (internal) cycles. A memory cycle costs 1 + the wait states
// of the page it goes to; an I cycle costs 1. This chip's memories make no difference
// between S and N cycles (the flash's wait states, MC_FMR FWS, apply to every read, the
// SRAM and the peripherals answer in one cycle), so only *where* a cycle goes matters:
//
//   every instruction       one fetch cycle at its own address (the prefetch of PC+2L)
//   data processing         + 1 I with a register-specified shift
//   PC written              + N and S fetch cycles at the new PC (the pipeline refill)
//   MUL / MLA               + m / m+1 I;  SMULL, UMULL: + m+1 I;  SMLAL, UMLAL: + m+2 I
//                           m = 1..4 by the significant bytes of Rs (early termination:
//                           the top 24, 16, 8 bits all zero or all one; unsigned forms
//                           all zero only)
//   LDR (all sizes)         + 1 data + 1 I;  STR: + 1 data
//   LDM with n registers    + n data + 1 I;  STM: + n data
//   SWP                     + 2 data + 1 I
//   B, BL, BX               the refill (2S + 1N)
//   SWI, exception entries  the refill at the vector (2S + 1N); undefined: + 1 I
//   MRS, MSR, a failed condition  the fetch alone (1S)
//   Thumb BL                first half 1S, second half 2S + 1N
//
// Thumb fetches from the flash go through its 32-bit prefetch buffer: a sequential fetch
// of the upper halfword of a word already read costs one cycle, without wait states.
// Interrupts are sampled at every instruction boundary; the entry costs one fetch at the
// interrupted PC and the refill at the vector.
#pragma once

#include <cstdint>

namespace sim::cpu {

// Internal cycles of the multiplier for the value in Rs (TRM: early termination).
constexpr unsigned multiply_cycles(std::uint32_t rs, bool is_signed)
{
    if ((rs >> 8) == 0 || (is_signed && (rs >> 8) == 0x00FFFFFF)) return 1;
    if ((rs >> 16) == 0 || (is_signed && (rs >> 16) == 0xFFFF)) return 2;
    if ((rs >> 24) == 0 || (is_signed && (rs >> 24) == 0xFF)) return 3;
    return 4;
}

// Registers in an LDM/STM list (without the libgcc call __builtin_popcount makes here).
constexpr unsigned register_count(std::uint32_t list)
{
    list = list - ((list >> 1) & 0x5555u);
    list = (list & 0x3333u) + ((list >> 2) & 0x3333u);
    list = (list + (list >> 4)) & 0x0F0Fu;
    return (list + (list >> 8)) & 0x1Fu;
}
static_assert(register_count(0xFFFF) == 16 && register_count(0x8001) == 2 && register_count(0) == 0);

}  // namespace sim::cpu
