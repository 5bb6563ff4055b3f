// The ARM instruction set: one handler per instruction form, each class in a file of its
// own (arm_data_processing, arm_load_store, arm_block_transfer, arm_control), and the
// decoder that picks them (arm_decode). Known only inside the core.
//
// Choices where the architecture leaves the result unpredictable (the host is told
// through Host::unpredictable, once per kind and place as the log decides):
// - condition NV (0b1111): never executed, as the ARM7TDMI's NV condition;
// - S-form data processing writing PC, LDM^ with PC and MRS/MSR of the SPSR in User or
//   System mode (no SPSR): CPSR is left as it is, MRS reads the CPSR;
// - TST/TEQ/CMP/CMN with Rd = R15: CPSR = SPSR, without a refill (the ARM7TDMI's old
//   PSR-transfer form); in User or System mode the flags are set as usual;
// - MSR writing the T bit: the bit is left as it is;
// - a mode field that names no mode: the mode bits are kept, the banks stay;
// - LDM/STM with an empty list: R15 alone is transferred and the base moves by 64
//   (what the ARM7TDMI does);
// - STR/STM of R15 store the instruction's address + 12 (the ARM7TDMI's value; + 6 for
//   the Thumb forms with an empty list, which store R15 too);
// - LDM with the base in the list and write-back: the loaded value wins; STM: the
//   original base when it is the lowest register in the list, else the written-back one;
// - LDR with write-back and Rd = Rn: the loaded value wins;
// - LDRH at an odd address (when the host lets it through): the aligned halfword
//   rotated by 8; LDRSH at an odd address: the byte, sign-extended;
// - MULS / MLAS / long multiplies with S: C and V are left as they are;
// - a register shift by R15, R15 as Rd/Rn of a multiply or SWP: the value read is the
//   instruction's address + 12 (+8 without a register shift), results written as told.
#pragma once

#include "arm7tdmi.h"

#include <array>
#include <cstdint>

namespace sim::cpu {

struct ArmExec {
    // Kind: 0 immediate, 1 register shifted by an immediate, 2 by a register.
    template <unsigned Op, bool S, unsigned Kind> static void data_processing(Arm7tdmi& c, std::uint32_t i);
    template <bool Link> static void branch(Arm7tdmi& c, std::uint32_t i);
    static void bx(Arm7tdmi& c, std::uint32_t i);
    static void swi(Arm7tdmi& c, std::uint32_t i);
    static Handler decode(std::uint32_t i);
    // The specialised forms, indexed as decode() picks them; each table is in its
    // class's file beside the template it instantiates.
    static const std::array<Handler, 128> DP;
    static const std::array<Handler, 64> SINGLE;
    static const std::array<Handler, 16> BLOCK_PLAIN;
    static void multiply(Arm7tdmi& c, std::uint32_t i);
    static void multiply_long(Arm7tdmi& c, std::uint32_t i);
    static void swap(Arm7tdmi& c, std::uint32_t i);
    static void halfword(Arm7tdmi& c, std::uint32_t i);
    // The end of a single load: the I cycle, write-back (done even after an abort), Rd.
    static void load_done(Arm7tdmi& c, unsigned rd, unsigned rn, bool wb, std::uint32_t moved, std::uint32_t v, bool ok)
    {
        c.cycles += 1;
        if (wb && rn != 15) c.r_[rn] = moved;
        if (!ok) return;
        if (rd == 15) {
            c.write_pc(v);
        } else {
            if (wb && rd == rn) report_unpredictable(c, "a load with write-back into its base (the loaded value kept)");
            c.r_[rd] = v;
        }
    }
    template <bool Reg, bool P, bool U, bool B, bool W, bool L> static void single(Arm7tdmi& c, std::uint32_t i);
    static void block(Arm7tdmi& c, std::uint32_t i);
    template <bool P, bool U, bool W, bool L> static void block_plain(Arm7tdmi& c, std::uint32_t i);
    static void psr(Arm7tdmi& c, std::uint32_t i);
    static void undefined(Arm7tdmi& c, std::uint32_t i);
};

// R15 as an operand: the instruction's address + 8 (+ 12 with a register-specified shift).
inline std::uint32_t reg_op(const Arm7tdmi& c, unsigned n, std::uint32_t pc_value)
{
    return n == 15 ? pc_value : c.r(n);
}

}  // namespace sim::cpu
