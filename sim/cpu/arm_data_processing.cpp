// ARM data processing (the sixteen opcodes, each operand form) and the multiplies.
#include "arm_exec.h"

#include "alu.h"
#include "timing.h"

#include <utility>

namespace sim::cpu {

// Computes the ALU and multiply instructions and their flags. data_processing is a template on
// opcode, S and operand kind, so each DP entry is a handler with those choices already made, and
// decode needs only an index. The operand is formed first, because its kind decides what R15 reads
// as, then data_processing_result gives the value and flags. The multiplies are ordinary functions
// that read their registers from the word and take their cycle count from the value of Rs.
template <unsigned Op, bool S, unsigned Kind> void ArmExec::data_processing(Arm7tdmi& c, std::uint32_t i)
{
    constexpr unsigned op = Op;
    constexpr bool s = S;
    const unsigned rn = (i >> 16) & 15, rd = (i >> 12) & 15;
    const std::uint32_t cflag = (c.cpsr_ >> 29) & 1;
    std::uint32_t pc_value = c.cur_pc_ + 8;
    Shifted op2;
    if constexpr (Kind == 0) {
        // The 8-bit value is rotated by an even amount. With no rotation C stays as it was;
        // otherwise it is bit 31 of the result, so 0xFF rotated by 8 gives 0xFF000000 and carry 1.
        const unsigned rot = ((i >> 8) & 15) * 2;
        const std::uint32_t v = ror(i & 0xFF, rot);
        op2 = {v, rot ? v >> 31 : cflag};
    } else if constexpr (Kind == 2) {
        // Register-specified shift: one I cycle, and PC reads 4 further on.
        c.cycles += 1;
        pc_value += 4;
        const unsigned rs = (i >> 8) & 15;
        if (rs == 15) report_unpredictable(c, "a shift by R15 (its value + 12 used)");
        // Only the low byte of Rs counts: 0x101 shifts by 1.
        const unsigned amount = reg_op(c, rs, pc_value) & 0xFF;
        op2 = shift_reg(reg_op(c, i & 15, pc_value), (i >> 5) & 3, amount, cflag);
    } else {
        op2 = shift_imm(reg_op(c, i & 15, pc_value), (i >> 5) & 3, (i >> 7) & 31, cflag);
    }
    const std::uint32_t a = reg_op(c, rn, pc_value), b = op2.value;
    // Logical opcodes take C from the shifter and leave V alone, so both start from those values;
    // arithmetic ones replace them.
    std::uint32_t carry = op2.carry, ov = (c.cpsr_ >> 28) & 1;
    // Opcodes 8 to 11 are TST, TEQ, CMP and CMN, which only set flags.
    constexpr bool write = op < 8 || op > 11;
    const std::uint32_t res = data_processing_result<op>(a, b, cflag, carry, ov);
    // A write to R15 returns before the flag update: with S, the CPSR comes from exception_return
    // and not from the result.
    if (write && rd == 15) {
        if (s) c.exception_return();
        c.write_pc(res);
        return;
    }
    if constexpr (write) c.r_[rd] = res;
    if constexpr (s) {
        if (!write && rd == 15) [[unlikely]] {
            // TSTP and friends (ARMv2's PSR transfer): the ARM7TDMI still copies the SPSR
            // into the CPSR, without refilling the pipeline.
            if (bank_of(c.cpsr_) != 0) {
                report_unpredictable(c, "a compare with Rd = R15 (CPSR = SPSR, no refill)");
                c.set_cpsr(c.spsr_[bank_of(c.cpsr_)]);
                return;
            }
            report_unpredictable(c, "a compare with Rd = R15 in User or System mode (flags set as usual)");
        }
        c.cpsr_ = (c.cpsr_ & 0x0FFFFFFFu) | nz(res) | (carry << 29) | (ov << 28);
    }
}

void ArmExec::multiply(Arm7tdmi& c, std::uint32_t i)
{
    const unsigned rd = (i >> 16) & 15, rn = (i >> 12) & 15, rs = (i >> 8) & 15, rm = i & 15;
    const bool acc = (i >> 21) & 1, s = (i >> 20) & 1;
    if (rd == 15 || rm == 15 || rs == 15 || (acc && rn == 15) || rd == rm)
        report_unpredictable(c, "MUL/MLA with R15 or Rd = Rm (computed as written)");
    const std::uint32_t vs = reg_op(c, rs, c.cur_pc_ + 8);
    std::uint32_t res = reg_op(c, rm, c.cur_pc_ + 8) * vs;
    if (acc) res += reg_op(c, rn, c.cur_pc_ + 8);
    c.cycles += multiply_cycles(vs, true) + (acc ? 1 : 0);
    if (rd != 15) c.r_[rd] = res;
    if (s) c.cpsr_ = (c.cpsr_ & 0x3FFFFFFFu) | nz(res);
}

void ArmExec::multiply_long(Arm7tdmi& c, std::uint32_t i)
{
    const unsigned hi = (i >> 16) & 15, lo = (i >> 12) & 15, rs = (i >> 8) & 15, rm = i & 15;
    const bool sign = (i >> 22) & 1, acc = (i >> 21) & 1, s = (i >> 20) & 1;
    if (hi == 15 || lo == 15 || rm == 15 || rs == 15 || hi == lo || hi == rm || lo == rm)
        report_unpredictable(c, "a long multiply with R15 or overlapping registers (computed as written)");
    const std::uint32_t a = c.r(rm), b = c.r(rs);
    // The operands are widened with their sign before multiplying, or the high word would be
    // wrong: 0xFFFFFFFF times 2 is 0xFFFFFFFFFFFFFFFE signed but 0x1FFFFFFFE unsigned.
    std::uint64_t res = sign ? static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(a)) *
                                   static_cast<std::int32_t>(b))
                             : std::uint64_t{a} * b;
    if (acc) res += (std::uint64_t{c.r(hi)} << 32) | c.r(lo);
    c.cycles += multiply_cycles(b, sign) + 1 + (acc ? 1 : 0);
    // The low word is written first, so when both halves name the same register it ends up with
    // the high word.
    if (lo != 15) c.r_[lo] = static_cast<std::uint32_t>(res);
    if (hi != 15) c.r_[hi] = static_cast<std::uint32_t>(res >> 32);
    if (s) {
        const auto h = static_cast<std::uint32_t>(res >> 32);
        // N is bit 63 and Z covers all 64 bits: a result of 0x100000000 has a zero low word but
        // leaves Z clear.
        c.cpsr_ = (c.cpsr_ & 0x3FFFFFFFu) | (h & FLAG_N) | (res == 0 ? FLAG_Z : 0);
    }
}

namespace {

// The layout must match the index dp_handler builds. ADDS with a plain register is opcode 4, S 1,
// kind 1, so entry 37. Kind 3 is mapped to 2 only to fill the table, as dp_handler does not
// produce it.
template <std::size_t... I> constexpr std::array<Handler, sizeof...(I)> dp_table(std::index_sequence<I...>)
{
    // Index: opcode (4 bits), S, kind (0..2; 3 unused).
    return {&ArmExec::data_processing<(I >> 3) & 15, ((I >> 2) & 1) != 0, ((I & 3) == 3 ? 2 : (I & 3))>...};
}

}  // namespace

const std::array<Handler, 128> ArmExec::DP = dp_table(std::make_index_sequence<128>{});

}  // namespace sim::cpu
