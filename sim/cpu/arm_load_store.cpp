// ARM single data transfers: LDR/STR (words and bytes), the halfword and signed forms,
// SWP.
#include "arm_exec.h"

#include "alu.h"

#include <utility>

namespace sim::cpu {

// Moves single values between registers and memory through the core's load and store. single and
// halfword share one scheme: the base moved by the offset is computed once, pre-indexed forms
// access that address and post-indexed forms the old base, which then takes the moved value. Their
// loads finish in load_done, which handles write-back, aborts and a jump through R15. swap has no
// write-back and sets its register only if both the read and the write succeed.
void ArmExec::swap(Arm7tdmi& c, std::uint32_t i)
{
    const unsigned rn = (i >> 16) & 15, rd = (i >> 12) & 15, rm = i & 15;
    const bool byte = (i >> 22) & 1;
    if (rn == 15 || rd == 15 || rm == 15 || rn == rd || rn == rm)
        report_unpredictable(c, "SWP with R15 or Rn = Rd/Rm (done as written)");
    const std::uint32_t a = c.r(rn);
    // Read before memory is touched and before Rd is written, so SWP r0, r0, [r1] exchanges r0
    // with the word in memory.
    const std::uint32_t src = c.r(rm);
    bool ok = true;
    std::uint32_t v = c.load(byte ? a : a, byte ? 1 : 4, ok);
    if (!ok) return;  // the write and the register write are suppressed
    // An unaligned word is rotated so that the addressed byte comes lowest: address 0x1002 rotates
    // by 16.
    if (!byte) v = ror(v, (a & 3) * 8);
    c.cycles += 1;
    if (!c.store(a, byte ? 1 : 4, src)) return;
    if (rd != 15) c.r_[rd] = v;
}

void ArmExec::halfword(Arm7tdmi& c, std::uint32_t i)
{
    const bool p = (i >> 24) & 1, u = (i >> 23) & 1, w = (i >> 21) & 1, l = (i >> 20) & 1;
    const unsigned rn = (i >> 16) & 15, rd = (i >> 12) & 15, sh = (i >> 5) & 3;
    if (!l && sh != 1) {
        undefined(c, i);  // LDRD/STRD do not exist before ARMv5TE
        return;
    }
    // The immediate offset is split in the word, its high half in bits 11 to 8 and its low half in
    // bits 3 to 0: 1 and 2 make 0x12.
    const std::uint32_t off = (i & (1u << 22)) ? (((i >> 4) & 0xF0) | (i & 0xF)) : c.r(i & 15);
    if (!(i & (1u << 22)) && (i & 15) == 15) report_unpredictable(c, "a halfword transfer offset of R15");
    const std::uint32_t base = reg_op(c, rn, c.cur_pc_ + 8);
    const std::uint32_t moved = u ? base + off : base - off;
    const std::uint32_t addr = p ? moved : base;
    const bool wb = !p || w;
    if (wb && rn == 15) report_unpredictable(c, "write-back to R15 (ignored)");
    if (!p && w) report_unpredictable(c, "a post-indexed halfword transfer with W set (done as post-indexed)");
    if (l) {
        bool ok = true;
        std::uint32_t v;
        if (sh == 1) {
            v = c.load(addr, 2, ok);
            if (addr & 1) v = ror(v, 8);
        } else if (sh == 2) {
            v = static_cast<std::uint32_t>(static_cast<std::int8_t>(c.load(addr, 1, ok)));
        } else if (addr & 1) {
            v = c.load(addr, 2, ok);  // the host let an odd halfword through
            // The byte at the odd address is the upper half of the halfword. If that is 0x80FF,
            // the result is 0xFFFFFF80.
            v = static_cast<std::uint32_t>(static_cast<std::int8_t>(v >> 8));
        } else {
            v = static_cast<std::uint32_t>(static_cast<std::int16_t>(c.load(addr, 2, ok)));
        }
        load_done(c, rd, rn, wb, moved, v, ok);
    } else {
        const std::uint32_t v = rd == 15 ? c.cur_pc_ + 12 : c.r(rd);
        c.store(addr, 2, v);
        if (wb && rn != 15) c.r_[rn] = moved;
    }
}

template <bool Reg, bool P, bool U, bool B, bool W, bool L> void ArmExec::single(Arm7tdmi& c, std::uint32_t i)
{
    constexpr bool reg = Reg, p = P, u = U, byte = B, w = W, l = L;
    const unsigned rn = (i >> 16) & 15, rd = (i >> 12) & 15;
    std::uint32_t off;
    if (reg) {
        if ((i & 15) == 15) report_unpredictable(c, "a transfer offset of R15");
        // Only the shifted value is used, so the flags do not change; C is passed in because a
        // rotate with amount 0 (RRX) shifts it into bit 31.
        off = shift_imm(reg_op(c, i & 15, c.cur_pc_ + 8), (i >> 5) & 3, (i >> 7) & 31, (c.cpsr_ >> 29) & 1).value;
    } else {
        off = i & 0xFFF;
    }
    const std::uint32_t base = reg_op(c, rn, c.cur_pc_ + 8);
    const std::uint32_t moved = u ? base + off : base - off;
    const std::uint32_t addr = p ? moved : base;
    constexpr bool wb = !p || w;  // post-indexed with W: the User-mode (T) form; no MMU here
    if (wb && rn == 15) report_unpredictable(c, "write-back to R15 (ignored)");
    if (l) {
        bool ok = true;
        std::uint32_t v = c.load(addr, byte ? 1 : 4, ok);
        // With the word 0x44332211 at 0x1000, a load from 0x1001 rotates by 8 and gives
        // 0x11443322.
        if (!byte) v = ror(v, (addr & 3) * 8);
        load_done(c, rd, rn, wb, moved, v, ok);
    } else {
        // Rd is read before write-back, so a store whose Rd is also its base stores the old base.
        const std::uint32_t v = rd == 15 ? c.cur_pc_ + 12 : c.r(rd);
        c.store(addr, byte ? 1 : 4, byte ? (v & 0xFF) : v);
        if (wb && rn != 15) c.r_[rn] = moved;
    }
}

namespace {

// decode uses the same six bits as its index. A set bit 25 means a register offset here, the
// reverse of data processing, where it marks an immediate. LDR r0, [r1, #4] has P, U and L set, so
// it is entry 25.
template <std::size_t... I> constexpr std::array<Handler, sizeof...(I)> single_table(std::index_sequence<I...>)
{
    // Index: bits 25..20 of the instruction (I, P, U, B, W, L).
    return {&ArmExec::single<((I >> 5) & 1) != 0, ((I >> 4) & 1) != 0, ((I >> 3) & 1) != 0, ((I >> 2) & 1) != 0,
        ((I >> 1) & 1) != 0, (I & 1) != 0>...};
}

}  // namespace

const std::array<Handler, 64> ArmExec::SINGLE = single_table(std::make_index_sequence<64>{});

}  // namespace sim::cpu
