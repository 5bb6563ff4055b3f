// Cycle model: a deterministic, ARM7TDMI-like estimate of master-clock cycles.
//
// The processor clock equals MCK. Costs are computed once per translated block
// (the CPU glue caches them by block address and size) and added when the block
// starts; nothing is counted per executed instruction.
//
//   every instruction        1 cycle + the fetch wait states of its region
//                            (flash, and the flash seen at 0: MC_FMR FWS; SRAM: 0)
//   LDR/LDRB/LDRH/LDRSx      +2 (address cycle and the internal write-back cycle)
//   STR/STRB/STRH            +1
//   LDM with n registers     +n+1;  STM with n registers: +n
//   SWP                      +3
//   MUL/MLA                  +2/+3;  UMULL/SMULL/UMLAL/SMLAL: +3/+4
//   MRS/MSR, data processing +0 (+1 with a register-specified shift)
//   Thumb                    the same classes, decoded from the 16-bit encodings
//
// Taken branches, loads of PC and exception entries are not charged here: the glue
// adds refill_cycles(ws) = 2 * (1 + ws) of the target region whenever a block does
// not start where the previous one ended. Conditional instructions are charged as
// if they executed. Data accesses are charged without wait states (the firmware's
// data lives in SRAM and in the peripherals, which answer without wait states).
#include "cycle_model.h"

#include <bit>
#include <cstring>

namespace sim {
namespace {

std::uint32_t arm_extra(std::uint32_t i) {
    const std::uint32_t cond = i >> 28;
    if (cond == 0xF) return 0;  // unconditional space (undefined on ARMv4T)
    const std::uint32_t op = (i >> 25) & 7;
    switch (op) {
    case 0: {
        if ((i & 0x0FC000F0) == 0x00000090) return (i & (1u << 21)) ? 3 : 2;  // MUL/MLA
        if ((i & 0x0F8000F0) == 0x00800090) return (i & (1u << 21)) ? 4 : 3;  // long multiplies
        if ((i & 0x0FB00FF0) == 0x01000090) return 3;                          // SWP
        if ((i & 0x0E000090) == 0x00000090 && (i & 0x60) != 0) return (i & (1u << 20)) ? 2 : 1;  // LDRH/STRH/LDRSx
        if ((i & 0x0FFFFFF0) == 0x012FFF10) return 0;  // BX: refill counted by the glue
        if ((i & 0x0FB00000) == 0x01000000 || (i & 0x0FB00000) == 0x01200000) return 0;  // MRS/MSR
        return (i & 0x10) ? 1 : 0;  // register-specified shift
    }
    case 1: return 0;
    case 2:
    case 3: return (i & (1u << 20)) ? 2 : 1;  // LDR/STR
    case 4: {
        const auto n = static_cast<std::uint32_t>(std::popcount(i & 0xFFFFu));
        return (i & (1u << 20)) ? n + 1 : n;
    }
    default: return 0;  // branches, coprocessor, SWI
    }
}

std::uint32_t thumb_extra(std::uint16_t i) {
    if ((i & 0xF800) == 0x4800) return 2;                                   // LDR literal
    if ((i & 0xF000) == 0x5000) return (i & 0x0800) ? 2 : 1;                // load/store register offset
    if ((i & 0xE000) == 0x6000 || (i & 0xF000) == 0x8000 || (i & 0xF000) == 0x9000)
        return (i & 0x0800) ? 2 : 1;                                        // immediate / SP-relative
    if ((i & 0xF000) == 0xC000) {                                           // LDMIA/STMIA
        const auto n = static_cast<std::uint32_t>(std::popcount(i & 0xFFu));
        return (i & 0x0800) ? n + 1 : n;
    }
    if ((i & 0xF600) == 0xB400) {                                           // PUSH/POP
        const auto n = static_cast<std::uint32_t>(std::popcount(i & 0x1FFu));
        return (i & 0x0800) ? n + 1 : n;
    }
    if ((i & 0xFFC0) == 0x4340) return 2;                                   // MUL
    return 0;
}

}  // namespace

std::uint32_t block_cycles(const std::uint8_t* code, std::uint32_t size, bool thumb, unsigned fetch_ws) {
    std::uint32_t total = 0;
    if (thumb) {
        for (std::uint32_t off = 0; off + 2 <= size; off += 2) {
            std::uint16_t i;
            std::memcpy(&i, code + off, 2);
            total += 1 + fetch_ws + thumb_extra(i);
        }
    } else {
        for (std::uint32_t off = 0; off + 4 <= size; off += 4) {
            std::uint32_t i;
            std::memcpy(&i, code + off, 4);
            total += 1 + fetch_ws + arm_extra(i);
        }
    }
    return total == 0 ? 1 : total;
}

bool block_changes_mode(const std::uint8_t* code, std::uint32_t size, bool thumb) {
    if (thumb) {
        for (std::uint32_t off = 0; off + 2 <= size; off += 2) {
            std::uint16_t i;
            std::memcpy(&i, code + off, 2);
            if ((i & 0xFF00) == 0xDF00) return true;  // SWI
        }
        return false;
    }
    for (std::uint32_t off = 0; off + 4 <= size; off += 4) {
        std::uint32_t i;
        std::memcpy(&i, code + off, 4);
        if ((i & 0x0FB0F000) == 0x0320F000 || (i & 0x0FB0FFF0) == 0x0120F000) return true;  // MSR
        if ((i & 0x0E400000) == 0x08400000) return true;                                       // LDM/STM with ^
        if ((i & 0x0C10F000) == 0x0010F000) return true;                                       // S-form writing PC
        if ((i & 0x0F000000) == 0x0F000000) return true;                                       // SWI
    }
    return false;
}

}  // namespace sim
